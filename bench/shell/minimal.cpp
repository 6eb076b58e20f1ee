// The yardstick for the shell's benchmark: the least a hand-written GTK + WebKitGTK
// program needs to do the same job. One window and web view, the page's files served
// from a folder on a custom scheme, one message handler with reply; device_list runs the
// device layer on a GTask thread, every other call is answered at once.
#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>
#include <uvix/operations.h>

#include <velkor/info_json.h>

namespace {

std::string page_dir, resource_path;
WebKitWebView* view;

void serve(WebKitURISchemeRequest* request, gpointer) {
    std::string path = webkit_uri_scheme_request_get_path(request);
    if (path.empty() || path == "/") path = "/index.html";
    gchar* data = nullptr;
    gsize size = 0;
    if (!g_file_get_contents((page_dir + path).c_str(), &data, &size, nullptr)) {
        GError* error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "not found");
        webkit_uri_scheme_request_finish_error(request, error);
        g_error_free(error);
        return;
    }
    GInputStream* stream = g_memory_input_stream_new_from_data(data, size, g_free);
    const char* type = path.ends_with(".js") ? "text/javascript" : "text/html";
    webkit_uri_scheme_request_finish(request, stream, size, type);
    g_object_unref(stream);
}

struct Pending {
    WebKitScriptMessageReply* reply;
    JSCContext* context;
    std::string json;
};

gboolean answer(gpointer data) {
    auto* p = static_cast<Pending*>(data);
    JSCValue* value = jsc_value_new_from_json(p->context, p->json.c_str());
    webkit_script_message_reply_return_value(p->reply, value);
    g_object_unref(value);
    webkit_script_message_reply_unref(p->reply);
    g_object_unref(p->context);
    delete p;
    return G_SOURCE_REMOVE;
}

gboolean on_message(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer) {
    gchar* text = jsc_value_to_json(value, 0);
    const auto message = nlohmann::json::parse(text ? text : "null", nullptr, false);
    g_free(text);
    const std::string name = message.is_object() ? message.value("call", "") : "";
    if (name == "device_list") {
        auto* p = new Pending{
            webkit_script_message_reply_ref(reply), JSC_CONTEXT(g_object_ref(jsc_value_get_context(value))), {}};
        GTask* task = g_task_new(nullptr, nullptr, nullptr, nullptr);
        g_task_set_task_data(task, p, nullptr);
        g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer data, GCancellable*) {
            auto* p = static_cast<Pending*>(data);
            p->json = nlohmann::json(uvix::get_uvix_info(resource_path).value).dump();
            g_main_context_invoke(nullptr, answer, p);
            g_task_return_boolean(t, TRUE);
        });
        g_object_unref(task);
    } else if (name == "host.app_version") {
        JSCValue* result = jsc_value_new_string(jsc_value_get_context(value), "0.1.3");
        webkit_script_message_reply_return_value(reply, result);
        g_object_unref(result);
    } else {
        webkit_script_message_reply_return_error_message(reply, ("command " + name + " not found").c_str());
    }
    return TRUE;
}

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer) { return view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer) {
    WebKitApplicationInfo* info = webkit_application_info_new();
    webkit_application_info_set_name(info, "minimal");
    webkit_automation_session_set_application_info(session, info);
    webkit_application_info_unref(info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), nullptr);
}

}  // namespace

int main(int argc, char** argv) {
    const char* page = std::getenv("BENCH_PAGE_DIR");
    if (!page) {
        g_printerr("%s: set BENCH_PAGE_DIR to the page's folder\n", argv[0]);
        return 2;
    }
    page_dir = page;
    gchar* exe = g_file_read_link("/proc/self/exe", nullptr);
    gchar* dir = g_path_get_dirname(exe);
    resource_path = std::string(dir) + "/resources";
    g_free(dir);
    g_free(exe);
    const bool automation = argc > 1 && std::string(argv[1]) == "--automation";
    gtk_init(nullptr, nullptr);

    WebKitWebContext* context = webkit_web_context_new_ephemeral();
    webkit_web_context_register_uri_scheme(context, "velkor", serve, nullptr, nullptr);
    if (automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), nullptr);
    }
    WebKitUserContentManager* content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "velkor", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::velkor", G_CALLBACK(on_message), nullptr);
    WebKitSettings* settings = webkit_settings_new_with_settings("hardware-acceleration-policy",
                                                                 WEBKIT_HARDWARE_ACCELERATION_POLICY_NEVER, nullptr);

    GtkWidget* window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
    gtk_window_set_title(GTK_WINDOW(window), "minimal");
    gtk_window_set_default_size(GTK_WINDOW(window), 1000, 800);
    g_signal_connect(window, "destroy", G_CALLBACK(gtk_main_quit), nullptr);
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                        "settings", settings, "is-controlled-by-automation", automation, nullptr));
    g_signal_connect_swapped(view, "close", G_CALLBACK(gtk_widget_destroy), window);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    webkit_web_view_load_uri(view, "velkor://localhost/");
    gtk_widget_show_all(window);
    gtk_main();
    return 0;
}
