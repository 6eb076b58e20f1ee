// The web process that showed the page has ended (a crash, an out-of-memory kill): the
// page starts again as at launch, at most three times a minute, then a message box
// says so and the window stays as it is. Calls of the old page still end in this
// process, but their answers are dropped (bridge.cpp).
#include <chrono>
#include <string>

#include "shell/parts.h"

namespace velkor::shell {

namespace {

constexpr std::size_t reloads_per_minute = 3;
constexpr const char* page_keeps_failing =
    "The page keeps failing: its web process ended three times within a minute, and it is not loaded again.";

const char* termination_reason(WebKitWebProcessTerminationReason reason) {
    switch (reason) {
        case WEBKIT_WEB_PROCESS_CRASHED:
            return "it crashed";
        case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
            return "it exceeded its memory limit";
        default:
            return "it was ended";
    }
}

}  // namespace

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    ++shell.page;
    const auto now = std::chrono::steady_clock::now();
    auto& reloads = shell.reloads;
    while (!reloads.empty() && now - reloads.front() >= std::chrono::minutes(1)) reloads.pop_front();
    if (reloads.size() >= reloads_per_minute) {
        g_warning(
            "The page's web process ended (%s); it ended %zu times within a minute, the page is not loaded "
            "again",
            termination_reason(reason), reloads.size() + 1);
        const AppConfig& config = *shell.config;
        GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(shell.window), GTK_DIALOG_DESTROY_WITH_PARENT,
                                                   GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", config.product_name);
        gtk_window_set_title(GTK_WINDOW(dialog), config.product_name);
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", page_keeps_failing);
        g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
        gtk_widget_show(dialog);
        return;
    }
    reloads.push_back(now);
    g_warning("The page's web process ended (%s); loading the page again", termination_reason(reason));
    webkit_web_view_load_uri(view, (std::string(origin) + "/").c_str());
}

}  // namespace velkor::shell
