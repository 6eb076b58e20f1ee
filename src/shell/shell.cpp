#include "shell/shell.h"

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <memory>

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <velkor/appimage.h>
#include <velkor/resource_dir.h>
#include "shell/call.h"
#include "shell/events.h"

namespace velkor::shell {

namespace {

constexpr const char* scheme = "velkor";
constexpr const char* origin = "velkor://localhost";

// Runs before any script of the page. Messages are passed through JSON first: WebKit
// never answers a message it cannot copy (a function, a symbol), and every call must be
// answered. alert() shows its text through the message box and returns at once.
// The host hands each event to __velkor_event as JSON text, an argument of the call; the
// page's listeners get it as the detail of a "velkor-event" on the window.
constexpr const char* document_start_script = R"JS((() => {
  Object.defineProperty(window, "__velkor_event", {
    value: function __velkor_event(text) {
      window.dispatchEvent(new CustomEvent("velkor-event", { detail: JSON.parse(text) }));
    },
  });
  const handler = window.webkit.messageHandlers.velkor;
  const post = handler.postMessage;
  Object.defineProperty(handler, "postMessage", {
    value: function postMessage(message) {
      let copy;
      try {
        copy = JSON.parse(JSON.stringify(message) ?? "null");
      } catch (e) {
        return Promise.reject(new Error("invalid call: " + e.message));
      }
      return post.call(handler, copy);
    },
  });
  window.alert = function alert(message) {
    const text = arguments.length ? String(message) : "";
    window.webkit.messageHandlers.velkor
      .postMessage({ call: "host.message", args: { message: text } })
      .catch(() => {});
  };
})();)JS";

// Everything the window's callbacks need, alive for the whole process.
struct Shell {
    App app;
    const AssetTable* assets = nullptr;
    CallTable calls;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    // End-to-end tests of the origin lock: under automation only, the main frame may be
    // sent to a data: page, which counts as another origin everywhere else.
    bool foreign_pages_for_tests = false;
    // Window thread only.
    EventThrottle events;
    guint events_timer = 0;
    EventThrottle::Clock::time_point events_timer_due;
    // Counts the pages shown: one more each time the page is loaded again after its web
    // process ended. An answer is delivered only to the page that made the call.
    unsigned page = 0;
    // When the page was last loaded again, within the last minute.
    std::deque<std::chrono::steady_clock::time_point> reloads;
};

Shell* the_shell = nullptr;

// Owns one reference where g_autoptr cannot: in a member.
template <auto unref>
struct Unref {
    template <typename T>
    void operator()(T* p) const {
        unref(p);
    }
};
template <typename T, auto unref>
using Owned = std::unique_ptr<T, Unref<unref>>;

}  // namespace

struct Reply::Pending {
    // Both references are taken here and dropped on the window thread.
    Pending(WebKitScriptMessageReply* r, JSCValue* message)
        : reply(webkit_script_message_reply_ref(r)),
          context(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))) {}
    Owned<WebKitScriptMessageReply, webkit_script_message_reply_unref> reply;
    Owned<JSCContext, g_object_unref> context;
    Answer answer{false, {}};
    unsigned page = the_shell->page;
};

namespace {

// Calls `function(data)` once, from an idle source of the default main context: what
// g_idle_add_once does, for GLib older than 2.74.
void idle_once(void (*function)(gpointer), gpointer data) {
    struct Once {
        void (*function)(gpointer);
        gpointer data;
    };
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer once) -> gboolean {
            static_cast<Once*>(once)->function(static_cast<Once*>(once)->data);
            return G_SOURCE_REMOVE;
        },
        new Once{function, data}, [](gpointer once) { delete static_cast<Once*>(once); });
}

void deliver(gpointer data) {
    std::unique_ptr<Reply::Pending> pending(static_cast<Reply::Pending*>(data));
    // The page that made the call went with its web process: the answer has nowhere to go.
    if (pending->page != the_shell->page) {
        g_debug("an answer for the page before the reload is dropped");
        return;
    }
    auto& [resolved, text] = pending->answer;
    if (resolved) {
        if (g_autoptr(JSCValue) value = jsc_value_new_from_json(pending->context.get(), text.c_str())) {
            webkit_script_message_reply_return_value(pending->reply.get(), value);
            return;
        }
        jsc_context_clear_exception(pending->context.get());
        text = "the answer could not be read as JSON";
    }
    webkit_script_message_reply_return_error_message(pending->reply.get(), text.c_str());
}

}  // namespace

// Always from an idle source on the window's loop, also on the window thread: never from
// a worker that happens to acquire the default context (as g_main_context_invoke would).
void Reply::send(Answer answer) {
    Pending* pending = std::exchange(pending_, nullptr);
    if (!pending) return;
    pending->answer = std::move(answer);
    idle_once(deliver, pending);
}

Reply::~Reply() { reject("the call was dropped without an answer"); }

namespace {

// A worker row's call on the shared pool of GTask threads.
struct Job {
    const WorkerHandler& handler;
    nlohmann::json args;
    Reply reply;
};

void run_on_worker(const WorkerHandler& handler, nlohmann::json args, Reply reply) {
    g_autoptr(GTask) task = g_task_new(nullptr, nullptr, nullptr, nullptr);
    g_task_set_task_data(task, new Job{handler, std::move(args), std::move(reply)},
                         [](gpointer job) { delete static_cast<Job*>(job); });
    g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer data, GCancellable*) {
        auto* job = static_cast<Job*>(data);
        try {
            job->reply.send(job->handler(the_shell->app, job->args));
        } catch (...) {
            // Unanswered, the Reply rejects when the task data goes.
        }
        g_task_return_boolean(t, TRUE);
    });
}

// One event into the page's __velkor_event, as an argument: never as script text. Only
// the page origin hears the host; while the view shows anything else the event is dropped.
void deliver_event(const nlohmann::json& event) {
    if (!the_shell->view) return;
    const char* uri = webkit_web_view_get_uri(the_shell->view);
    if (!uri || !is_page_address(uri, origin)) return;
    const std::string text = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert_value(&arguments, "event", g_variant_new_string(text.c_str()));
    constexpr const char* body = "window.__velkor_event(event);";
    webkit_web_view_call_async_javascript_function(
        the_shell->view, body, -1, g_variant_dict_end(&arguments), nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer) {
            // A page that is still loading has no listener yet: the event is simply gone.
            g_autoptr(GError) error = nullptr;
            g_autoptr(JSCValue) value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
        },
        nullptr);
}

void arm_events_timer();

gboolean on_events_due(gpointer) {
    the_shell->events_timer = 0;
    for (const auto& event : the_shell->events.take_due(EventThrottle::Clock::now())) deliver_event(event);
    arm_events_timer();
    return G_SOURCE_REMOVE;
}

// One timer for the earliest kept event.
void arm_events_timer() {
    const auto due = the_shell->events.next_due();
    if (!due || (the_shell->events_timer && the_shell->events_timer_due <= *due)) return;
    if (the_shell->events_timer) g_source_remove(the_shell->events_timer);
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - EventThrottle::Clock::now());
    the_shell->events_timer_due = *due;
    the_shell->events_timer = g_timeout_add(
        static_cast<guint>(std::max<std::chrono::milliseconds::rep>(wait.count(), 0)), on_events_due, nullptr);
}

// App::emit: from any thread, on to the window thread through an idle source.
void post_event(nlohmann::json event) {
    idle_once(
        [](gpointer data) {
            std::unique_ptr<nlohmann::json> event(static_cast<nlohmann::json*>(data));
            if (auto now = the_shell->events.offer(std::move(*event), EventThrottle::Clock::now())) deliver_event(*now);
            arm_events_timer();
        },
        new nlohmann::json(std::move(event)));
}

void on_asset_request(WebKitURISchemeRequest* request, gpointer) {
    auto asset = serve(*the_shell->assets, webkit_uri_scheme_request_get_uri(request), origin, stderr);
    if (!asset) {
        g_autoptr(GError) error = g_error_new_literal(G_IO_ERROR, G_IO_ERROR_NOT_FOUND, "asset not found");
        webkit_uri_scheme_request_finish_error(request, error);
        return;
    }
    const auto size = static_cast<gint64>(asset->bytes.size());
    auto* bytes = new std::string(std::move(asset->bytes));
    g_autoptr(GBytes) data = g_bytes_new_with_free_func(
        bytes->data(), bytes->size(), [](gpointer p) { delete static_cast<std::string*>(p); }, bytes);
    g_autoptr(GInputStream) stream = g_memory_input_stream_new_from_bytes(data);
    g_autoptr(WebKitURISchemeResponse) response = webkit_uri_scheme_response_new(stream, size);
    webkit_uri_scheme_response_set_status(response, 200, "OK");
    webkit_uri_scheme_response_set_content_type(response, asset->content_type.c_str());
    // The response takes the headers over.
    SoupMessageHeaders* headers = soup_message_headers_new(SOUP_MESSAGE_HEADERS_RESPONSE);
    soup_message_headers_append(headers, "Content-Type", asset->content_type.c_str());
    soup_message_headers_append(headers, "Access-Control-Allow-Origin", origin);
    webkit_uri_scheme_response_set_http_headers(response, headers);
    webkit_uri_scheme_request_finish_with_response(request, response);
}

gboolean on_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* message_reply, gpointer) {
    auto* pending = new Reply::Pending(message_reply, value);
    Reply reply(pending);

    const char* uri = webkit_web_view_get_uri(the_shell->view);
    if (!uri || !is_page_address(uri, origin)) {
        reply.reject("calls are accepted only from the application's page");
        return TRUE;
    }
    g_autofree char* json = jsc_value_to_json(value, 0);
    if (!json) {
        jsc_context_clear_exception(pending->context.get());
        reply.reject("invalid call: the message must be an object");
        return TRUE;
    }
    auto parsed = parse_call(json);
    if (auto* error = std::get_if<std::string>(&parsed)) {
        reply.reject(*error);
        return TRUE;
    }
    auto& message = std::get<CallMessage>(parsed);
    const CallRow* row = the_shell->calls.find(message.name);
    if (!row) {
        reply.reject(not_found(message.name));
    } else if (const auto* worker = std::get_if<WorkerHandler>(&row->handler)) {
        run_on_worker(*worker, std::move(message.args), std::move(reply));
    } else {
        std::get<WindowHandler>(row->handler)(the_shell->app, message.args, std::move(reply));
    }
    return TRUE;
}

// The page origin is all the view ever shows; links to the web, mail and phone go to the
// desktop instead.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type, gpointer) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri) uri = "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_address(uri, origin)) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && the_shell->foreign_pages_for_tests &&
        g_str_has_prefix(uri, "data:"))
        return FALSE;
    if (opens_externally(uri) && webkit_navigation_action_is_user_gesture(action))
        g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, nullptr, nullptr);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// The web process that showed the page has ended (a crash, an out-of-memory kill): the
// page starts again as at launch, at most three times a minute, then a message box
// says so and the window stays as it is. Calls of the old page still end in this
// process, but their answers are dropped.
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

void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer data) {
    ++the_shell->page;
    const auto now = std::chrono::steady_clock::now();
    auto& reloads = the_shell->reloads;
    while (!reloads.empty() && now - reloads.front() >= std::chrono::minutes(1)) reloads.pop_front();
    if (reloads.size() >= reloads_per_minute) {
        g_warning(
            "The page's web process ended (%s); it ended %zu times within a minute, the page is not loaded "
            "again",
            termination_reason(reason), reloads.size() + 1);
        const auto* config = static_cast<const AppConfig*>(data);
        GtkWidget* dialog = gtk_message_dialog_new(GTK_WINDOW(the_shell->window), GTK_DIALOG_DESTROY_WITH_PARENT,
                                                   GTK_MESSAGE_ERROR, GTK_BUTTONS_OK, "%s", config->product_name);
        gtk_window_set_title(GTK_WINDOW(dialog), config->product_name);
        gtk_message_dialog_format_secondary_text(GTK_MESSAGE_DIALOG(dialog), "%s", page_keeps_failing);
        g_signal_connect(dialog, "response", G_CALLBACK(gtk_widget_destroy), nullptr);
        gtk_widget_show(dialog);
        return;
    }
    reloads.push_back(now);
    g_warning("The page's web process ended (%s); loading the page again", termination_reason(reason));
    webkit_web_view_load_uri(view, (std::string(origin) + "/").c_str());
}

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer) { return the_shell->view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    const auto* config = static_cast<const AppConfig*>(data);
    g_autoptr(WebKitApplicationInfo) info = webkit_application_info_new();
    webkit_application_info_set_name(info, config->product_name);
    webkit_application_info_set_version(info, config->version_major, config->version_minor, config->version_patch);
    webkit_automation_session_set_application_info(session, info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), nullptr);
}

// End-to-end tests drive the real application through WebDriver. Both the argument and
// the environment are needed, so a user's command line alone never opens it.
bool automation_requested(int argc, char** argv) {
    if (g_strcmp0(g_getenv("VELKOR_ALLOW_AUTOMATION"), "1") != 0) return false;
    return std::any_of(argv + std::min(argc, 1), argv + argc,
                       [](const char* arg) { return g_strcmp0(arg, "--automation") == 0; });
}

// Handing GTK a 512 x 512 icon costs the window thread some 70 ms, so it waits until
// the page has loaded and its first calls have been taken; windows made later get it too.
gboolean set_icon(gpointer data) {
    if (g_autoptr(GdkPixbuf) pixbuf = reinterpret_cast<GdkPixbuf* (*)()>(data)()) {
        gtk_window_set_default_icon(pixbuf);
        // GTK passes a new default on only to windows that had one.
        if (!gtk_window_get_icon(GTK_WINDOW(the_shell->window)))
            gtk_window_set_icon(GTK_WINDOW(the_shell->window), pixbuf);
    }
    return G_SOURCE_REMOVE;
}

void set_icon_when_loaded(WebKitWebView* view, GdkPixbuf* (*icon)()) {
    if (!icon) return;
    g_signal_connect(view, "load-changed", G_CALLBACK(+[](WebKitWebView* v, WebKitLoadEvent event, gpointer data) {
                         if (event != WEBKIT_LOAD_FINISHED) return;
                         g_signal_handlers_disconnect_by_data(v, data);
                         g_timeout_add_full(G_PRIORITY_LOW, 200, set_icon, data, nullptr);
                     }),
                     reinterpret_cast<gpointer>(icon));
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
    if (!appimage_environment_ok()) {
        std::fprintf(stderr, "%.*s\n", static_cast<int>(appimage_refusal.size()), appimage_refusal.data());
        return 1;
    }
    const bool automation = automation_requested(argc, argv);

    static Shell shell;
    the_shell = &shell;
    shell.app = App{config.product_name, config.version, current_resource_directory(), post_event};
    shell.assets = &assets;
    shell.foreign_pages_for_tests = automation && g_strcmp0(g_getenv("VELKOR_E2E_FOREIGN_PAGES"), "1") == 0;
    if (make_calls_) shell.calls = make_calls_(shell.app);

    g_autoptr(WebKitWebContext) context = new_web_context();
    webkit_web_context_register_uri_scheme(context, scheme, on_asset_request, nullptr, nullptr);
    WebKitSecurityManager* security = webkit_web_context_get_security_manager(context);
    webkit_security_manager_register_uri_scheme_as_secure(security, scheme);
    webkit_security_manager_register_uri_scheme_as_cors_enabled(security, scheme);
    if (automation) {
        webkit_web_context_set_automation_allowed(context, TRUE);
        g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started),
                         const_cast<AppConfig*>(&config));
    }

    g_autoptr(WebKitUserContentManager) content = webkit_user_content_manager_new();
    webkit_user_content_manager_register_script_message_handler_with_reply(content, "velkor", nullptr);
    g_signal_connect(content, "script-message-with-reply-received::velkor", G_CALLBACK(on_call), nullptr);
    g_autoptr(WebKitUserScript) script =
        webkit_user_script_new(document_start_script, WEBKIT_USER_CONTENT_INJECT_ALL_FRAMES,
                               WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(content, script);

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

    shell.view =
        WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", content,
                                     "settings", settings, "is-controlled-by-automation", automation, nullptr));
    g_signal_connect(shell.view, "decide-policy", G_CALLBACK(on_decide_policy), nullptr);
    g_signal_connect(shell.view, "web-process-terminated", G_CALLBACK(on_web_process_terminated),
                     const_cast<AppConfig*>(&config));
    set_icon_when_loaded(shell.view, icon);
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
