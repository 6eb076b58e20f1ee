// The user's state folder and the backups of licence records kept in it. A backup is a
// licence file (1056 lower-case hex digits) named by the board's UVIX serial and the UTC
// time it was taken; none is ever overwritten and nothing here deletes one.
#pragma once

#include <filesystem>
#include <functional>
#include <string>
#include <string_view>

namespace uvix {

// The state folder `dir` (the caller's, see velkor::state_folder()) with its backups/
// folder, created with mode 0700 where missing; answers `dir`. Throws std::runtime_error
// naming the folder and the reason, or for an empty `dir`.
std::filesystem::path ensure_state_directory(const std::filesystem::path& dir);

// Saves `record_hex` durably (temporary file, fsync, rename that never replaces, fsync of
// the folder) under backups/ and answers the new file's name. With `announce`, the name
// is chosen first and handed to it before the file gets it (the journal's start line is
// written there, under the journal's lock); a failure it throws saves nothing. Throws
// std::runtime_error.
std::string save_backup(const std::filesystem::path& state_dir, std::string_view uvix_serial,
                        std::string_view record_hex, const std::function<void(const std::string& name)>& announce = {});

// The record kept in backups/`name`: 1056 hex digits, lower case. Throws
// std::runtime_error for a name that is not a backup name, a missing or unreadable file,
// or one that does not hold a whole record.
std::string load_backup(const std::filesystem::path& state_dir, std::string_view name);

}  // namespace uvix
