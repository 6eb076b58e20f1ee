// Navigation policy: the view shows the page origin and nothing else; links to the web,
// mail and phone go to the desktop. Automation for the end-to-end tests.
#include <algorithm>

#include "shell/call.h"
#include "shell/parts.h"

namespace velkor::shell {

namespace {

WebKitWebView* on_create_web_view(WebKitAutomationSession*, gpointer data) { return static_cast<Shell*>(data)->view; }

void on_automation_started(WebKitWebContext*, WebKitAutomationSession* session, gpointer data) {
    auto& shell = *static_cast<Shell*>(data);
    const AppConfig& config = *shell.config;
    g_autoptr(WebKitApplicationInfo) info = webkit_application_info_new();
    webkit_application_info_set_name(info, config.product_name);
    webkit_application_info_set_version(info, config.version_major, config.version_minor, config.version_patch);
    webkit_automation_session_set_application_info(session, info);
    g_signal_connect(session, "create-web-view", G_CALLBACK(on_create_web_view), &shell);
}

}  // namespace

gboolean on_decide_policy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                          gpointer data) {
    const auto& shell = *static_cast<const Shell*>(data);
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    if (!uri) uri = "";
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && is_page_address(uri, origin)) return FALSE;
    if (type == WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION && shell.foreign_pages_for_tests &&
        g_str_has_prefix(uri, "data:"))
        return FALSE;
    if (opens_externally(uri) && webkit_navigation_action_is_user_gesture(action))
        g_app_info_launch_default_for_uri_async(uri, nullptr, nullptr, nullptr, nullptr);
    webkit_policy_decision_ignore(decision);
    return TRUE;
}

// End-to-end tests drive the real application through WebDriver. Both the argument and
// the environment are needed, so a user's command line alone never opens it.
bool automation_requested(int argc, char** argv) {
    if (g_strcmp0(g_getenv("VELKOR_ALLOW_AUTOMATION"), "1") != 0) return false;
    return std::any_of(argv + std::min(argc, 1), argv + argc,
                       [](const char* arg) { return g_strcmp0(arg, "--automation") == 0; });
}

void allow_automation(WebKitWebContext* context, Shell& shell) {
    webkit_web_context_set_automation_allowed(context, TRUE);
    g_signal_connect(context, "automation-started", G_CALLBACK(on_automation_started), &shell);
}

}  // namespace velkor::shell
