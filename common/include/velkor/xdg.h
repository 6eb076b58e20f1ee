// The user's Downloads folder, as the XDG user-directories file names it: the
// application's host.download_dir and uvix-license doctor read it alike.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace velkor {

// The value of `key` (e.g. "XDG_DOWNLOAD_DIR") in the text of a user-dirs.dirs file,
// with a leading $HOME replaced by `home`; the last valid entry wins. Values must be
// "$HOME/..." or absolute; anything else is ignored, as xdg-user-dirs does.
std::optional<std::string> parse_user_dir(std::string_view text, std::string_view key, std::string_view home);

// The Downloads folder from $XDG_CONFIG_HOME/user-dirs.dirs (or ~/.config/...), without
// a closing "/"; nothing when no folder is configured or there is no home folder.
std::optional<std::string> download_dir();

}  // namespace velkor
