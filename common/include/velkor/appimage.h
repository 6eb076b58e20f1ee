// APPDIR and APPIMAGE name the folder a mounted AppImage runs from, and with it where the
// resources (the FPGA design loaded into every board) are taken from. Every program
// honours them only when it really runs from such a mount: <temporary folder>/.mount_*.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velkor {

// What a program prints, on a line of its own, when it refuses to start.
inline constexpr std::string_view appimage_refusal =
    "`APPDIR` or `APPIMAGE` environment variable found but this application was not detected as an AppImage; "
    "this might be a security issue.";

// True when neither variable is set, when `exe` (the running executable's path) lies in
// `tmp_dir`'s ".mount_" folders, or when the executable's path is not known.
bool appimage_environment_ok(const char* appimage, const char* appdir, const std::optional<std::string>& exe,
                             std::string_view tmp_dir);

// The same for this process: its environment, /proc/self/exe and the system's temporary
// folder.
bool appimage_environment_ok();

}  // namespace velkor
