#include "host/host.h"

#include <gtk/gtk.h>

#include "commands.h"
#include "host/os_version.h"
#include "host/xdg.h"

namespace velkor::host {

namespace {

constexpr std::string_view operations[] = {
    "host.app_version",  "host.os_arch",         "host.os_platform", "host.os_version",
    "host.download_dir", "host.write_text_file", "host.message",
};

constexpr const char* build_arch() {
#if defined(__x86_64__)
    return "x86_64";
#elif defined(__aarch64__)
    return "aarch64";
#elif defined(__i386__)
    return "x86";
#elif defined(__arm__)
    return "arm";
#elif defined(__riscv) && __riscv_xlen == 64
    return "riscv64";
#else
    return "unknown";
#endif
}

std::string json_string(std::string_view text) { return nlohmann::json(text).dump(); }

// The box belongs to no window and runs without a nested loop: the call is answered
// from its response.
void show_message(const shell::App& app, const std::string& text, shell::Reply reply) {
    GtkWidget* dialog = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_INFO, GTK_BUTTONS_OK, "%s",
                                               app.product_name.c_str());
    gtk_window_set_title(GTK_WINDOW(dialog), app.product_name.c_str());
    gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", text.c_str());
    auto* pending = new shell::Reply(std::move(reply));
    g_signal_connect_data(
        dialog, "response", G_CALLBACK(+[](GtkDialog* d, gint, gpointer data) {
            static_cast<shell::Reply*>(data)->resolve("null");
            gtk_widget_destroy(GTK_WIDGET(d));
        }),
        pending, [](gpointer data, GClosure*) { delete static_cast<shell::Reply*>(data); }, GConnectFlags(0));
    gtk_widget_show(dialog);
}

}  // namespace

bool is_host_operation(std::string_view name) {
    for (auto op : operations)
        if (op == name) return true;
    return false;
}

void handle(const shell::App& app, const Scope& scope, shell::Call call) {
    std::string rejection;
    if (call.name == "host.message") {
        if (auto text = string_arg(call.args, "message", call.name, rejection))
            show_message(app, *text, std::move(call.reply));
        else
            call.reply.reject(rejection);
        return;
    }
    shell::spawn([&app, &scope, call = std::move(call)]() mutable {
        std::string rejection;
        const std::string& name = call.name;
        if (name == "host.app_version") return call.reply.resolve(json_string(app.version));
        if (name == "host.os_arch") return call.reply.resolve(json_string(build_arch()));
        if (name == "host.os_platform") return call.reply.resolve(json_string("linux"));
        if (name == "host.os_version") return call.reply.resolve(json_string(os_version()));
        if (name == "host.download_dir") {
            if (auto dir = download_dir()) return call.reply.resolve(json_string(*dir == "/" ? *dir : *dir + "/"));
            return call.reply.reject("Path Error: unable to determine base dir path");
        }
        // host.write_text_file
        auto path = string_arg(call.args, "path", name, rejection);
        auto contents = path ? string_arg(call.args, "contents", name, rejection) : std::nullopt;
        if (!contents) return call.reply.reject(rejection);
        if (auto error = write_text_file(scope, *path, *contents)) return call.reply.reject(*error);
        call.reply.resolve("null");
    });
}

}  // namespace velkor::host
