// The window: the web context, the view showing the page and the window around it, put
// together from the shell's parts (the page bridge, the asset scheme, page events,
// navigation policy) by Builder::run.
#include "shell/shell.h"

#include <cstdio>
#include <cstdlib>
#include <string>
#include <utility>

#include <velkor/appimage.h>
#include <velkor/resource_dir.h>
#include <velkor/folders.h>
#include <velkor/xdg.h>

#include "host/scope.h"
#include "shell/parts.h"

namespace velkor::shell {

namespace {

// Handing GTK a 512 x 512 icon costs the window thread some 70 ms, so it waits until
// the page has loaded and its first calls have been taken; windows made later get it too.
gboolean set_icon(gpointer data) {
    const auto& shell = *static_cast<const Shell*>(data);
    if (g_autoptr(GdkPixbuf) pixbuf = shell.icon()) {
        gtk_window_set_default_icon(pixbuf);
        // GTK passes a new default on only to windows that had one.
        if (!gtk_window_get_icon(GTK_WINDOW(shell.window))) gtk_window_set_icon(GTK_WINDOW(shell.window), pixbuf);
    }
    return G_SOURCE_REMOVE;
}

// The view's other handlers have the same user data: this one goes by its own id.
void set_icon_when_loaded(Shell& shell) {
    if (!shell.icon) return;
    shell.icon_handler = g_signal_connect(shell.view, "load-changed",
                                          G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
                                              if (event != WEBKIT_LOAD_FINISHED) return;
                                              auto& shell = *static_cast<Shell*>(data);
                                              g_signal_handler_disconnect(v, std::exchange(shell.icon_handler, 0));
                                              g_timeout_add_full(G_PRIORITY_LOW, 200, set_icon, data, nullptr);
                                          }),
                                          &shell);
}

// Ephemeral: the program keeps no state of its own between runs.
//
// By default WebKit lets a web process keep its caches, detached render trees and free
// allocator pages until it nears the machine's memory, up to 3 GB. Left so, this page's
// process grows by some 14 KB for every Program, Download and Refresh, for as long as
// the window is open, and dropping only its caches now and then holds back part of that.
// With a limit of 40 MB and its strict mark at half of it, below the process's own memory
// (some 30 to 55 MB), WebKit releases all it can at every check, every 5 s, and in the
// soak the process held level where dropping caches alone did not. It is never ended
// for its size.
WebKitWebContext* new_web_context() {
    g_autoptr(WebKitMemoryPressureSettings) pressure = webkit_memory_pressure_settings_new();
    webkit_memory_pressure_settings_set_memory_limit(pressure, 40);
    webkit_memory_pressure_settings_set_conservative_threshold(pressure, 0.3);
    webkit_memory_pressure_settings_set_strict_threshold(pressure, 0.5);
    webkit_memory_pressure_settings_set_poll_interval(pressure, 5);
    g_autoptr(WebKitWebsiteDataManager) data = webkit_website_data_manager_new_ephemeral();
    return WEBKIT_WEB_CONTEXT(g_object_new(WEBKIT_TYPE_WEB_CONTEXT, "website-data-manager", data,
                                           "memory-pressure-settings", pressure, nullptr));
}

}  // namespace

Builder& Builder::calls(std::function<CallTable(const App&)> make) {
    make_calls_ = std::move(make);
    return *this;
}

Builder& Builder::setup(std::function<bool(const App&)> hook) {
    setup_ = std::move(hook);
    return *this;
}

int Builder::run(int argc, char** argv, const AppConfig& config, const AssetTable& assets, GdkPixbuf* (*icon)()) {
    // The toolkit sees no arguments: command-line options make no difference.
    g_autoptr(GError) error = nullptr;
    if (!gtk_init_with_args(nullptr, nullptr, nullptr, nullptr, nullptr, &error)) {
        std::fprintf(stderr, "Failed to initialize gtk backend!: %s\n",
                     error ? error->message : "the display could not be opened");
        return 1;
    }
    // Outside a mounted AppImage, APPDIR and APPIMAGE would let the environment choose
    // the resource directory.
    if (!velkor::appimage_environment_ok()) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(appimage_refusal.size()), appimage_refusal.data());
        return 1;
    }
    const bool automation = automation_requested(argc, argv);

    // Alive for the whole process: every callback is handed it as its user data.
    static Shell shell;
    // The folders are worked out here, once; the calls are handed them.
    shell.app = App{.product_name = config.product_name,
                    .version = config.version,
                    .resource_dir = current_resource_directory(),
                    .events = [](nlohmann::json event) { post_event(shell, std::move(event)); },
                    // With the event that closed the box as its time: a window manager lets
                    // an activation that the user's own key or click asked for through.
                    .return_focus =
                        [] {
                            if (!shell.window) return;
                            gtk_window_present_with_time(GTK_WINDOW(shell.window), gtk_get_current_event_time());
                            gtk_widget_grab_focus(GTK_WIDGET(shell.view));
                        },
                    .state_folder = velkor::state_folder(),
                    .lock_folder = velkor::lock_folder(),
                    .download_dir = host::canonical_folder(velkor::download_dir())};
    shell.config = &config;
    shell.assets = &assets;
    shell.icon = icon;
    shell.foreign_pages_for_tests = automation && g_strcmp0(g_getenv("VELKOR_E2E_FOREIGN_PAGES"), "1") == 0;
    if (make_calls_) shell.calls = make_calls_(shell.app);

    g_autoptr(WebKitWebContext) context = new_web_context();
    webkit_web_context_register_uri_scheme(context, scheme, on_asset_request, &shell, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    if (automation) allow_automation(context, shell);

    g_autoptr(WebKitUserContentManager) content = webkit_user_content_manager_new();
    // The handler is in a world of its own: no script of any frame can post to it but
    // the bridge script, which says which frame the call came from.
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "velkor", bridge_world);
    g_signal_connect(content, "script-message-with-reply-received::velkor", G_CALLBACK(on_call), &shell);
    g_autoptr(WebKitUserScript) script =
        webkit_user_script_new(document_start_script, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);
    g_autoptr(WebKitUserScript) bridge =
        webkit_user_script_new_for_world(bridge_script, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                                         WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, bridge_world, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, bridge);

    // Software rendering draws this page the same and saves the GPU process's memory.
    g_autoptr(WebKitSettings) settings = webkit_settings_new_with_settings(
        "hardware-acceleration-policy", WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);

    shell.window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    GtkWindow* window = GTK_WINDOW(shell.window);
    gtk_window_set_title(window, config.window.title);
    gtk_window_set_role(window, config.window.label);
    gtk_window_set_default_size(window, config.window.width, config.window.height);
    gtk_window_set_resizable(window, config.window.resizable);
    gtk_window_set_decorated(window, config.window.decorated);
    g_signal_connect(shell.window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    g_signal_connect(shell.window, "focus-in-event", G_CALLBACK(on_window_focus_in), &shell);

    shell.view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                     "settings", settings, "is-controlled-by-automation", automation, nullptr));
    g_signal_connect(shell.view, "decide-policy", G_CALLBACK(on_decide_policy), &shell);
    g_signal_connect(shell.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated), &shell);
    set_icon_when_loaded(shell);
    g_signal_connect_swapped(shell.view, "close", G_CALLBACK(gtk_widget_destroy), shell.window);
    gtk_container_add(GTK_CONTAINER(shell.window), GTK_WIDGET(shell.view));
    webkit_web_view_load_uri(shell.view, (std::string(origin) + "/").c_str());
    gtk_widget_show_all(shell.window);
    gtk_widget_grab_focus(GTK_WIDGET(shell.view));

    if (setup_ && !setup_(shell.app)) {
        std::fprintf(stderr, "Failed to run the application: the start-up hook failed\n");
        return 1;
    }
    gtk_main();
    // Work still running on the pool is abandoned with the process.
    std::fflush(nullptr);
    std::_Exit(0);
}

}  // namespace velkor::shell
