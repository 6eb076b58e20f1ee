// The folders the application and uvix-license work out once at start-up and hand to
// every operation: the user's state folder, where the backups and the journal are kept,
// and the folder of the boards' lock files, which every program of every user shares.
#pragma once

#include <filesystem>

namespace velkor {

// $XDG_STATE_HOME/velkor-license-updater, or ~/.local/state/velkor-license-updater when
// XDG_STATE_HOME is unset, empty or relative ($HOME, else the password database's home).
std::filesystem::path state_folder();

// /run/lock, or the absolute folder VELKOR_LOCK_FOLDER names: a set of simulated boards
// is a machine of its own, so its programs share a lock folder that no other set sees.
std::filesystem::path lock_folder();

}  // namespace velkor
