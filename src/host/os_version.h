// The running distribution's version, as the page's "Version" line shows it.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velkor::host {

// "22.04" -> "22.4.0", "12" -> "12.0.0", "rolling" -> "Rolling Release", other texts as
// found; nothing for an empty or "n/a" version.
std::optional<std::string> normalize_version(std::string_view raw);

// The "Release:" line of `lsb_release -a`.
std::optional<std::string> version_from_lsb_release(std::string_view output);

// VERSION_ID of an os-release file (BUILD_ID=rolling for rolling distributions).
std::optional<std::string> version_from_os_release(std::string_view text);

// lsb_release -a, else the release files, else "Unknown".
std::string os_version();

}  // namespace velkor::host
