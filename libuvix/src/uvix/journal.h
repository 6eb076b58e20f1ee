// Writing and reading the history journal (uvix/history.h holds its entries). Appends
// from any number of processes at once never interleave: each line is one write() under
// an exclusive flock, then fsync.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>
#include <uvix/history.h>

namespace uvix {

// Reads a closing line. Throws nlohmann::json::exception for an object that is not one.
void from_json(const nlohmann::json& j, HistoryEntry& entry);

// The journal's line for an entry, without its end of line: the closing line, or for an
// interrupted entry its start line (time, board, action, source, backup, before_sha256).
std::string journal_line(const HistoryEntry& entry);
// The start line of the operation `entry` describes so far (it must name its backup).
std::string start_line(const HistoryEntry& entry);

// The journal of a state folder opened for appending and held under its exclusive lock
// until destroyed, so that what its holder does in between (naming a backup) and the
// lines it appends are one step to every other appender. Throws std::runtime_error.
class JournalWriter {
public:
    explicit JournalWriter(const std::filesystem::path& state_dir);
    ~JournalWriter();
    JournalWriter(const JournalWriter&) = delete;
    JournalWriter& operator=(const JournalWriter&) = delete;

    // One line (without its end of line), written whole and synced. Throws std::runtime_error.
    void append(std::string_view line);

private:
    std::filesystem::path path_;
    int fd_;
};

// Appends the entry's closing line to the journal of `state_dir`. Throws std::runtime_error.
void append_history(const std::filesystem::path& state_dir, const HistoryEntry& entry);

// Every whole entry of the journal (none when there is no journal yet); throws
// std::runtime_error when the journal is there but cannot be read. Lines that are not
// valid JSON or not an entry (a torn last line, a foreign line) are skipped and counted,
// and said once on standard error. An interrupted entry whose backup was never
// saved (killed between the start line and the backup's rename; the board was not
// written then) names no backup.
History read_history(const std::filesystem::path& state_dir);

// The parsing half of read_history, for a journal's text: a start line and the closing
// line of the same operation (board, action, time and backup alike) are one entry.
History parse_history(std::string_view text);

}  // namespace uvix
