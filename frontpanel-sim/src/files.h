// What the simulator reads and writes on disk: the config, the trace and the state file.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace fpsim {

// The whole file; throws std::system_error naming the path.
std::string read_file(const std::string& path);

// The first `limit` bytes of a file (fewer when it is shorter), or nothing when it does
// not open and read, as a bitfile must.
std::optional<std::string> read_head(const char* path, std::size_t limit);

// Appends whole lines, each with one write(2) on an O_APPEND descriptor, so lines from
// several threads or processes never interleave.
class TraceFile {
public:
    explicit TraceFile(const std::string& path);  // empty path: writes nothing
    ~TraceFile();
    TraceFile(const TraceFile&) = delete;
    TraceFile& operator=(const TraceFile&) = delete;

    bool enabled() const { return fd_ >= 0; }
    void write_line(std::string line) const;

private:
    int fd_ = -1;
};

// Config areas by board serial, as a JSON object of hex texts, shared by every process
// that names the same file. Readers and writers take an advisory lock on "<path>.lock";
// writers replace the file by rename, so a reader sees either the old or the new text.
class StateFile {
public:
    explicit StateFile(std::string path) : path_(std::move(path)) {}

    // Claims the board for this open, as a USB claim excludes every other process: an
    // exclusive flock on "<path>.claim-<serial in hex>", held by the descriptor answered.
    // claim_held when another open holds the claim; claim_unavailable when the claim
    // file cannot be used (said on standard error; the board then opens unclaimed, as it
    // did before there were claims). Closing the descriptor gives the claim back.
    static constexpr int claim_held = -1, claim_unavailable = -2;
    int claim(const std::string& serial) const;

    // The saved area of that board, or nothing when none is saved.
    std::optional<std::vector<std::uint8_t>> load(const std::string& serial) const;
    // False when the file could not be written (the reason goes to standard error).
    bool save(const std::string& serial, const std::vector<std::uint8_t>& area) const;

private:
    std::string path_;
};

}  // namespace fpsim
