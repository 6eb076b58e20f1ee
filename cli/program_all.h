// uvix-license program-all: the licence files of some paths matched to the attached
// boards by their names, and every matched board programmed, one after another.
#pragma once

#include <filesystem>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <uvix/operations.h>

namespace uvix_cli {

// A licence file whole, as bytes; nullopt when it cannot be read.
std::optional<std::string> read_license_file(const std::string& path);

// A PATH that is neither a file nor a folder; the message is one line.
struct PathError {
    std::string message;
};

// The licence files that the paths give: a file as it is named, a folder's files whose
// names end in ".hex" (any case), one level deep, by name. A file given twice (by itself
// and through its folder) counts once. Throws PathError.
std::vector<std::string> collect_license_files(std::span<const std::string> paths);

struct BoardOutcome {
    enum class Status { programmed, failed, planned, no_file, several_files, unreadable };
    uvix::UVIXInfo info;
    Status status = Status::no_file;
    std::vector<std::string> files;          // the file used, or the files that name it
    std::optional<uvix::Operation> program;  // the Program, when one ran
    std::string message;                     // why it failed
};

struct ProgramAllReport {
    bool dry_run = false;
    std::vector<BoardOutcome> boards;        // the listing's order, "Unknown" records last
    std::vector<std::string> unmatched;      // files that name no listed board
    std::vector<std::string> names_several;  // files that name more than one listed board

    // 0 when at least one board was matched, every matched board was programmed (or, in a
    // dry run, would be) and no board is named by more than one file; 1 otherwise.
    int exit_status() const;
    // One line per board, one per file left out, then the summary.
    std::string text() const;
    nlohmann::json as_json() const;
};

struct ProgramAllOptions {
    bool dry_run = false;
    uvix::Timing timing = {};                 // the protocol's waits, of the listing and of every Program
    std::filesystem::path state_folder = {};  // where every Program keeps its backup and journals
    // The observer of one board's Program (may answer an empty one); called before it,
    // and `done` after it.
    std::function<uvix::Observer(const uvix::UVIXInfo&)> observer = {};
    std::function<void()> done = {};
};

// One listing, then one Program per matched board through the backed-up, verified path.
ProgramAllReport program_all(std::string_view resource_path, std::span<const std::string> files,
                             const ProgramAllOptions& options = {});

}  // namespace uvix_cli
