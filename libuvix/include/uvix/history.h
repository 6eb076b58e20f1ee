// The history journal's entries: history.jsonl in the state folder holds one JSON object
// per line. Every Program, Download and Restore ends with one closing line; a Program or
// Restore also writes a start line ("phase": "start") just before its first write, naming
// its backup. A
// start line that no closing line of the same operation follows is an interrupted
// operation. license_history (uvix/operations.h) reads them.
#pragma once

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

namespace uvix {

// Who wrote a journal line: the user and the computer, the program and its front end.
// In the line as "user", "uid", "host", "program", "version" and "front_end"; lines
// written before these keys existed have none of them.
struct Author {
    std::string user;       // the login name, or the uid as text when the user has none
    std::uint32_t uid = 0;  // the real user id
    std::string host;       // the computer's host name
    std::string program;    // "uvix-license", "velkor-license-updater"
    std::string version;    // the program's version, "0.1.3"
    std::string front_end;  // "cli" or "app"

    bool operator==(const Author&) const = default;
};

// This process's user and computer, with the program named.
Author this_process(std::string program, std::string version, std::string front_end);

// From now on every line this process journals names `author` (none: nothing). Each
// front end says so once at start-up, before any operation runs; until then lines name
// no author.
void set_journal_author(std::optional<Author> author);
// The author set_journal_author() gave last; every new entry of an operation names it.
std::optional<Author> journal_author();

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
    // A Program whose licence file's name named another board, or a Restore of another
    // board's backup, that was forced: the UVIX serial the name named (the backup's
    // board). In the journal as "forced": true and "named_board"; neither key is written
    // otherwise.
    std::optional<std::string> forced_over;
    // After a failed roll-back: the record the board was given last ("license", the licence
    // file's own, or "backup"); unset when the roll-back wrote nothing.
    std::optional<std::string> last_written;
    // Read from a start line that no closing line followed: the operation never ended
    // (killed, power lost). Its result is unknown; as JSON it is null.
    bool interrupted = false;
    // Who wrote the line, as read from the journal (see Author). A line written without
    // one names the author set_journal_author() gave.
    std::optional<Author> author;

    bool operator==(const HistoryEntry&) const = default;
};

// An interrupted entry has "result": null and "interrupted": true; "last_written" is
// there only when set. That is also the closing line's form.
void to_json(nlohmann::json& j, const HistoryEntry& entry);

inline constexpr std::string_view history_file_name = "history.jsonl";

struct History {
    // In the order they were written, an operation where it ended (license_history: newest
    // first).
    std::vector<HistoryEntry> entries;
    std::size_t skipped = 0;  // lines that are not whole entries
    std::size_t folded = 0;   // start lines folded into their closing line (or a later start of the same backup)
};

// Of each board whose last operation that kept a backup (a Program or Restore that got as
// far as writing) was interrupted, that entry, in the order given (newest first). Its
// backup is the record the board held before it.
std::vector<HistoryEntry> interrupted_operations(const std::vector<HistoryEntry>& newest_first);

// The entries as CSV (RFC 4180: a header row, then one row an entry, CRLF line ends,
// fields with a comma, quote or line end quoted): for a spreadsheet. A field that begins
// as a spreadsheet formula does ('=', '+', '-', '@', a tab or a carriage return: a file
// name or a message can) gets a leading "'", so that opening the file runs nothing.
std::string history_csv(const std::vector<HistoryEntry>& entries);

}  // namespace uvix
