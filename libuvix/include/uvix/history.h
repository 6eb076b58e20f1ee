// The history journal: history.jsonl in the state folder, one JSON object per line, one
// line for every Program, Download and Restore. Appends from any number of processes at
// once never interleave: each line is one write() under an exclusive flock, then fsync.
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

    bool operator==(const HistoryEntry&) const = default;
};

void to_json(nlohmann::json& j, const HistoryEntry& entry);
// Throws nlohmann::json::exception for an object that is not an entry.
void from_json(const nlohmann::json& j, HistoryEntry& entry);

inline constexpr std::string_view history_file_name = "history.jsonl";

// Appends one line to the journal of `state_dir`. Throws std::runtime_error.
void append_history(const std::filesystem::path& state_dir, const HistoryEntry& entry);

struct History {
    std::vector<HistoryEntry> entries;  // in the order they were written
    std::size_t skipped = 0;            // lines that are not whole entries
};

// Every whole entry of the journal (none when there is no journal yet). Lines that are
// not valid JSON or not an entry (a torn last line, a foreign line) are skipped and
// counted, and said once on standard error.
History read_history(const std::filesystem::path& state_dir);

// The parsing half of read_history, for a journal's text.
History parse_history(std::string_view text);

std::string utc_timestamp(std::chrono::system_clock::time_point time = std::chrono::system_clock::now());
std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace uvix
