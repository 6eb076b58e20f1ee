#include <velkor/folders.h>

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

std::filesystem::path lock_folder() {
    const char* folder = std::getenv("VELKOR_LOCK_FOLDER");
    return folder && folder[0] == '/' ? std::filesystem::path(folder) : std::filesystem::path("/run/lock");
}

}  // namespace velkor
