#include <velkor/state_folder.h>

#include <cstdlib>

#include <glib.h>

namespace velkor {

std::filesystem::path state_folder() {
    constexpr const char* app_folder = "velkor-license-updater";
    // From the environment itself: GLib's g_get_user_state_dir() keeps the first answer.
    const char* state = std::getenv("XDG_STATE_HOME");
    if (state && state[0] == '/') return std::filesystem::path(state) / app_folder;
    const char* home = std::getenv("HOME");
    return std::filesystem::path(home && home[0] ? home : g_get_home_dir()) / ".local" / "state" / app_folder;
}

}  // namespace velkor
