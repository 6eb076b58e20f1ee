// What the shell's parts share: one Shell, made when the application starts
// (shell.cpp) and alive for the whole process, handed to each of their callbacks as its
// user data; and each part's callbacks and hooks, which shell.cpp connects.
#pragma once

#include <chrono>
#include <deque>
#include <memory>

#include <gtk/gtk.h>
#include <nlohmann/json.hpp>
#include <webkit2/webkit2.h>

#include "app_config.h"
#include "shell/assets.h"
#include "shell/call_table.h"
#include "shell/events.h"

namespace velkor::shell {

inline constexpr const char* scheme = "velkor";
inline constexpr const char* origin = "velkor://localhost";

struct Shell {
    App app;
    const AppConfig* config = nullptr;
    const AssetTable* assets = nullptr;
    CallTable calls;
    GtkWidget* window = nullptr;
    WebKitWebView* view = nullptr;
    GdkPixbuf* (*icon)() = nullptr;
    gulong icon_handler = 0;  // until the page has loaded once
    // End-to-end tests of the origin lock: under automation only, the main frame may be
    // sent to a data: page, and a data: frame may be shown inside the page; either counts
    // as another origin everywhere else.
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

// Calls `function(data)` once, from an idle source of the default main context: what
// g_idle_add_once does, for GLib older than 2.74.
inline void idle_once(void (*function)(gpointer), gpointer data) {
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

// page_script.cpp: the scripts that run before any script of each frame: one in the
// page's world, one in the bridge world, the script world of the velkor handler.
extern const char* const document_start_script;
extern const char* const bridge_world;
extern const char* const bridge_script;

// The page's Content-Security-Policy: its own origin and nothing else. The end-to-end
// tests that let foreign pages in send none, so that a foreign frame runs its script and
// the bridge alone must keep it out.
inline constexpr const char* page_policy = "default-src 'self'";

// bridge.cpp: a page call, looked up in the call table and answered ("script-message-with-
// reply-received"; `shell` is the Shell).
gboolean on_call(WebKitUserContentManager*, JSCValue* value, WebKitScriptMessageReply* reply, gpointer shell);

// page_events.cpp: App::emit's way to the page, from any thread; and "window-focused" to
// the page each time the main window has the keyboard focus back ("focus-in-event"),
// once AT-SPI has heard that the view has it.
void post_event(Shell& shell, nlohmann::json event);
gboolean on_window_focus_in(GtkWidget*, GdkEvent*, gpointer shell);

// asset_scheme.cpp: the page's files under the velkor: scheme (`shell` is the Shell).
void on_asset_request(WebKitURISchemeRequest* request, gpointer shell);

// navigation.cpp: what the view may show, and automation for the end-to-end tests.
gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer shell);
bool automation_requested(int argc, char** argv);
void allow_automation(WebKitWebContext* context, Shell& shell);

// web_process.cpp: the page loaded again after its web process ended.
void on_web_process_terminated(WebKitWebView* view, WebKitWebProcessTerminationReason reason, gpointer shell);

}  // namespace velkor::shell
