// The user's state folder, where the backups and the journal are kept. The application
// and uvix-license work it out once at start-up and hand it to every operation.
#pragma once

#include <filesystem>

namespace velkor {

// $XDG_STATE_HOME/velkor-license-updater, or ~/.local/state/velkor-license-updater when
// XDG_STATE_HOME is unset, empty or relative ($HOME, else the password database's home).
std::filesystem::path state_folder();

}  // namespace velkor
