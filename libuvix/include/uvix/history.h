// The history journal: history.jsonl in the state folder, one JSON object per line. Every
// Program, Download and Restore ends with one closing line; a Program or Restore also
// writes a start line ("phase": "start") just before its first write, naming its backup.
// A start line that no closing line of the same operation follows is an interrupted
// operation. Appends from any number of processes at once never interleave: each line is
// one write() under an exclusive flock, then fsync.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace uvix {

struct HistoryEntry {
    std::string time;    // UTC, ISO 8601 with milliseconds: 2026-12-16T13:45:01.123Z
    std::string action;  // "program", "download" or "restore"
    std::string fpga_serial;
    std::string uvix_serial;  // empty when the board was never read
    std::string uvix_type;
    std::optional<std::string> source;                       // the licence file's name, or the backup's for a restore
    std::string result;                                      // "" for success, else the message
    std::optional<std::string> backup;                       // the backup taken before writing
    std::optional<std::string> before_sha256, after_sha256;  // of the config area, where read
    std::optional<bool> rolled_back;  // after a failed write: whether the board holds its old record
    // A Program whose licence file's name named another board and that was forced: the
    // UVIX serial the name named. In the journal as "forced": true and "named_board";
    // neither key is written otherwise.
    std::optional<std::string> forced_over;
    // After a failed roll-back: the record the board was given last ("license", the licence
    // file's own, or "backup"); unset when the roll-back wrote nothing.
    std::optional<std::string> last_written;
    // Read from a start line that no closing line followed: the operation never ended
    // (killed, power lost). Its result is unknown; as JSON it is null.
    bool interrupted = false;

    bool operator==(const HistoryEntry&) const = default;
};

// An interrupted entry has "result": null and "interrupted": true; "last_written" is
// there only when set. That is also the closing line's form.
void to_json(nlohmann::json& j, const HistoryEntry& entry);
// Reads a closing line. Throws nlohmann::json::exception for an object that is not one.
void from_json(const nlohmann::json& j, HistoryEntry& entry);

// The journal's line for an entry, without its end of line: the closing line, or for an
// interrupted entry its start line (time, board, action, source, backup, before_sha256).
std::string journal_line(const HistoryEntry& entry);
// The start line of the operation `entry` describes so far (it must name its backup).
std::string start_line(const HistoryEntry& entry);

inline constexpr std::string_view history_file_name = "history.jsonl";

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

struct History {
    // In the order they were written, an operation where it ended (license_history: newest
    // first).
    std::vector<HistoryEntry> entries;
    std::size_t skipped = 0;  // lines that are not whole entries
    std::size_t folded = 0;   // start lines folded into their closing line (or a later start of the same backup)
};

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

// Of each board whose last operation that kept a backup (a Program or Restore that got as
// far as writing) was interrupted, that entry, in the order given (newest first). Its
// backup is the record the board held before it.
std::vector<HistoryEntry> interrupted_operations(const std::vector<HistoryEntry>& newest_first);

std::string utc_timestamp(std::chrono::system_clock::time_point time = std::chrono::system_clock::now());
std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace uvix
