// What an upload, a read or a restore keeps beside the board: its lines in the journal
// and the backup its start line names. A journal that cannot be written is said in the
// operation's journal_error and in the log, and changes nothing else.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <vector>

#include <uvix/operations.h>

namespace uvix {

// Appends the operation's closing line to the journal of `state_folder`.
void journal(Operation& op, const std::filesystem::path& state_folder);

// Saves the backup of `before` and, under the journal's lock before the backup gets its
// name, the operation's start line naming it: a run killed from here on leaves a start
// line with no closing line, and the backup it names is the board's record before it.
// The backup is kept also when the journal cannot be written. Throws what save_backup
// throws.
std::string keep_backup(const std::filesystem::path& state, Operation& op, const std::vector<std::uint8_t>& before);

}  // namespace uvix
