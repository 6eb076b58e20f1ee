// The page bridge: each page call checked, looked up once in the call table and run (a
// worker row on the shared pool of GTask threads, a window row at once); its one answer
// goes back through Reply.
#include <memory>
#include <string>
#include <utility>
#include <variant>

#include "shell/call.h"
#include "shell/parts.h"

namespace velkor::shell {

struct Reply::Pending {
    // Both references are taken here and dropped on the window thread.
    Pending(WebKitScriptMessageReply* r, JSCValue* message, const Shell& s)
        : reply(webkit_script_message_reply_ref(r)),
          context(JSC_CONTEXT(g_object_ref(jsc_value_get_context(message)))),
          shell(s),
          page(s.page) {}
    Owned<WebKitScriptMessageReply, webkit_script_message_reply_unref> reply;
    Owned<JSCContext, g_object_unref> context;
    Answer answer{false, {}};
    const Shell& shell;
    unsigned page;  // the page that made the call
};

namespace {

void deliver(gpointer data) {
    std::unique_ptr<Reply::Pending> pending(static_cast<Reply::Pending*>(data));
    // The page that made the call went with its web process: the answer has nowhere to go.
    if (pending->page != pending->shell.page) {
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
    const App& app;
    nlohmann::json args;
    Reply reply;
};

void run_on_worker(const WorkerHandler& handler, const App& app, nlohmann::json args, Reply reply) {
    g_autoptr(GTask) task = g_task_new(nullptr, nullptr, nullptr, nullptr);
    g_task_set_task_data(task, new Job{handler, app, std::move(args), std::move(reply)},
                         [](gpointer job) { delete static_cast<Job*>(job); });
    g_task_run_in_thread(task, [](GTask* t, gpointer, gpointer data, GCancellable*) {
        auto* job = static_cast<Job*>(data);
        try {
            job->reply.send(job->handler(job->app, job->args));
        } catch (...) {
            // Unanswered, the Reply rejects when the task data goes.
        }
        g_task_return_boolean(t, TRUE);
    });
}

}  // namespace

gboolean on_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* message_reply, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    auto* pending = new Reply::Pending(message_reply, value, shell);
    Reply reply(pending);

    // From the bridge script: { frame: the calling frame's address, message }. The frame
    // must show the page origin, as must the view.
    g_autoptr(JSCValue) frame = jsc_value_is_object(value) ? jsc_value_object_get_property(value, "frame") : nullptr;
    g_autofree char* frame_uri = frame && jsc_value_is_string(frame) ? jsc_value_to_string(frame) : nullptr;
    const char* uri = webkit_web_view_get_uri(shell.view);
    if (!frame_uri || !is_page_address(frame_uri, origin) || !uri || !is_page_address(uri, origin)) {
        reply.reject("calls are accepted only from the application's page");
        return TRUE;
    }
    g_autoptr(JSCValue) sent = jsc_value_object_get_property(value, "message");
    g_autofree char* json = jsc_value_to_json(sent, 0);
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
    const CallRow* row = shell.calls.find(message.name);
    if (!row) {
        reply.reject(not_found(message.name));
    } else if (const auto* worker = std::get_if<WorkerHandler>(&row->handler)) {
        run_on_worker(*worker, shell.app, std::move(message.args), std::move(reply));
    } else {
        std::get<WindowHandler>(row->handler)(shell.app, message.args, std::move(reply));
    }
    return TRUE;
}

}  // namespace velkor::shell
