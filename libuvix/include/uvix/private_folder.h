// The state folder and its backups/ hold what may later be written into a board, so they
// are used only when nobody but the user can change them: owned by the user, not
// writable by group or others.
#pragma once

#include <filesystem>
#include <optional>
#include <string>

namespace uvix {

// Why the existing folder `dir` is not the user's alone ("it belongs to another user
// (uid 1001)", "it can be written by others (mode 0777)", "it is not a folder"), or
// nothing when it is. A missing folder, or one that cannot be looked at, has the
// system's description of the error.
std::optional<std::string> private_folder_problem(const std::filesystem::path& dir);

// Throws std::runtime_error "Refusing the folder DIR: " with the problem and why, for a
// folder that private_folder_problem() finds fault with.
void require_private_folder(const std::filesystem::path& dir);

}  // namespace uvix
