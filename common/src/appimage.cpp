#include <velkor/appimage.h>

#include <cstdlib>

#include <glib.h>

namespace velkor {

bool appimage_environment_ok(const char* appimage, const char* appdir, const std::optional<std::string>& exe,
                             std::string_view tmp_dir) {
    if (!appimage && !appdir) return true;
    if (!exe) return true;
    std::string prefix(tmp_dir);
    if (prefix.empty() || prefix.back() != '/') prefix += '/';
    prefix += ".mount_";
    return exe->starts_with(prefix);
}

bool appimage_environment_ok() {
    g_autofree char* exe = g_file_read_link("/proc/self/exe", nullptr);
    return appimage_environment_ok(std::getenv("APPIMAGE"), std::getenv("APPDIR"),
                                   exe ? std::optional<std::string>(exe) : std::nullopt, g_get_tmp_dir());
}

}  // namespace velkor
