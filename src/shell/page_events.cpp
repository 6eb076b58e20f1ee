// Page events: App::emit from any thread, on to the window thread, through the throttle
// (shell/events.h: each operation at most every 50 ms, its newest event kept), into the
// page's __velkor_event.
#include <algorithm>
#include <chrono>
#include <memory>
#include <string>
#include <utility>

#include "shell/call.h"
#include "shell/parts.h"

namespace velkor::shell {

namespace {

// One event into the page's __velkor_event, as an argument: never as script text. Only
// the page origin hears the host; while the view shows anything else the event is dropped.
void deliver_event(const Shell& shell, const nlohmann::json& event) {
    if (!shell.view) return;
    const char* uri = webkit_web_view_get_uri(shell.view);
    if (!uri || !is_page_address(uri, origin)) return;
    const std::string text = event.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    GVariantDict arguments;
    g_variant_dict_init(&arguments, nullptr);
    g_variant_dict_insert_value(&arguments, "event", g_variant_new_string(text.c_str()));
    constexpr const char* body = "window.__velkor_event(event);";
    webkit_web_view_call_async_javascript_function(
        shell.view, body, -1, g_variant_dict_end(&arguments), nullptr, nullptr, nullptr,
        [](GObject* view, GAsyncResult* result, gpointer) {
            // A page that is still loading has no listener yet: the event is simply gone.
            g_autoptr(GError) error = nullptr;
            g_autoptr(JSCValue) value =
                webkit_web_view_call_async_javascript_function_finish(WEBKIT_WEB_VIEW(view), result, &error);
        },
        nullptr);
}

void arm_events_timer(Shell& shell);

gboolean on_events_due(gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    shell.events_timer = 0;
    for (const auto& event : shell.events.take_due(EventThrottle::Clock::now())) deliver_event(shell, event);
    arm_events_timer(shell);
    return G_SOURCE_REMOVE;
}

// One timer for the earliest kept event.
void arm_events_timer(Shell& shell) {
    const auto due = shell.events.next_due();
    if (!due || (shell.events_timer && shell.events_timer_due <= *due)) return;
    if (shell.events_timer) g_source_remove(shell.events_timer);
    const auto wait = std::chrono::ceil<std::chrono::milliseconds>(*due - EventThrottle::Clock::now());
    shell.events_timer_due = *due;
    shell.events_timer = g_timeout_add(static_cast<guint>(std::max<std::chrono::milliseconds::rep>(wait.count(), 0)),
                                       on_events_due, &shell);
}

struct Posted {
    Shell& shell;
    nlohmann::json event;
};

}  // namespace

// After GTK's accessibility has told AT-SPI that the view has the focus: it does so from
// two idle callbacks of its own, one after the other, at the default idle priority.
gboolean on_window_focus_in(GtkWidget*, GdkEvent*, gpointer shell) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE + 10,
        [](gpointer shell) -> gboolean {
            post_event(*static_cast<Shell*>(shell), {{"type", "window-focused"}});
            return G_SOURCE_REMOVE;
        },
        shell, nullptr);
    return FALSE;
}

void post_event(Shell& shell, nlohmann::json event) {
    idle_once(
        [](gpointer data) {
            std::unique_ptr<Posted> posted(static_cast<Posted*>(data));
            Shell& shell = posted->shell;
            if (auto now = shell.events.offer(std::move(posted->event), EventThrottle::Clock::now()))
                deliver_event(shell, *now);
            arm_events_timer(shell);
        },
        new Posted{shell, std::move(event)});
}

}  // namespace velkor::shell
