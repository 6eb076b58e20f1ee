// uvix-license program-all: the licence files of some paths matched to the attached
// boards by their names, and every matched board programmed, side by side: one thread
// and one FrontPanel handle per board.
#pragma once

#include <array>
#include <cstddef>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <uvix/operations.h>

namespace uvix_cli {

// A PATH that is neither a file nor a folder; the message is one line.
struct PathError {
    std::string message;
};

struct LicenseFiles {
    std::vector<std::string> files;
    std::vector<std::string> dangling;  // links in the folders that lead to no file, left out
};

// The licence files that the paths give: a file as it is named, a folder's regular files
// whose names end in ".hex" (any case), one level deep, by name; a folder's link that
// leads nowhere is left out and named in `dangling`. A file given twice (by itself and
// through its folder) counts once. Throws PathError.
LicenseFiles collect_license_files(std::span<const std::string> paths);

struct BoardOutcome {
    // unchanged: the board already held its licence, so nothing was written (in a dry
    // run: would not be written).
    enum class Status { programmed, failed, planned, no_file, several_files, unreadable, unchanged };
    uvix::UVIXInfo info;
    Status status = Status::no_file;
    std::vector<std::string> files;          // the file used, or the files that name it
    std::optional<uvix::Operation> program;  // the Program, when one ran
    std::string message;                     // why it failed, or could not be opened or read
};

// The record of a board that could not be opened or read.
uvix::UVIXInfo unknown_board(const std::string& fpga_serial);

// A board's name as the reports give it: "UVIX 1A2B (2140000A1B)", or "Board 2140000A1B"
// for one that could not be read.
std::string board_name(const uvix::UVIXInfo& info);

// The report's line of one board, without its end of line; what came from a board or a
// file escaped for the terminal.
std::string outcome_line(const BoardOutcome& outcome, bool dry_run);

// A folder's link to no file as the reports tell it: its line ("PATH: a link to no
// file, left out", escaped for the terminal) and its part of the summary ("2 links to no
// file left out").
std::string dangling_line(const std::string& link);
std::string dangling_summary(std::size_t links);

// The JSON of one board's outcome.
nlohmann::json outcome_json(const BoardOutcome& outcome);

// How many of some outcomes have each status.
class StatusCounts {
public:
    explicit StatusCounts(std::span<const BoardOutcome> boards);
    std::size_t operator[](BoardOutcome::Status status) const { return counts_[static_cast<std::size_t>(status)]; }

private:
    std::array<std::size_t, static_cast<std::size_t>(BoardOutcome::Status::unchanged) + 1> counts_{};
};

// The summary's parts for the boards that were not licensed, those of them there are:
// "1 failed", "2 without a file", "1 with more than one file", "1 could not be read".
std::vector<std::string> unlicensed_parts(const StatusCounts& counts);

// The observer of one board's Program (may answer an empty one), asked on the board's
// thread before it begins.
using BoardObserver = std::function<uvix::Observer(const uvix::UVIXInfo&)>;

// The licence file of one board through the compared, backed-up, verified Program (or,
// in a dry run, only compared with the board's area): its outcome. `files` holds the one
// file that names the board.
struct ProgramOneOptions {
    bool dry_run = false;
    bool rewrite = false;  // write also when the board already holds the licence
    uvix::Timing timing = {};
    std::filesystem::path state_folder = {};
    std::filesystem::path lock_folder = {};
    uvix::Observer observer = {};
    uvix::UsbPlaces usb = {};  // where a board that another process holds open is seen
};
BoardOutcome program_one(std::string_view resource_path, const uvix::UVIXInfo& info, const std::string& file,
                         const ProgramOneOptions& options);

// A listed board with the files that name it: programmed through program_one when one
// file names it (with the observer that `observer` gives, when set), else left alone as
// no_file or several_files.
BoardOutcome license_board(std::string_view resource_path, const uvix::UVIXInfo& info, std::vector<std::string> files,
                           ProgramOneOptions one, const BoardObserver& observer);

struct ProgramAllReport {
    bool dry_run = false;
    std::vector<BoardOutcome> boards;        // the listing's order, "Unknown" records last
    std::vector<std::string> unmatched;      // files that name no listed board
    std::vector<std::string> names_several;  // files that name more than one listed board
    std::vector<std::string> dangling;       // links in the folders that lead to no file

    // 0 when at least one board was matched, every matched board was programmed (or, in a
    // dry run, would be) and no board is named by more than one file; 1 otherwise.
    int exit_status() const;
    // One line per board, one per file left out, then the summary.
    std::string text() const;
    // The lines after the boards': one per file left out, then the summary.
    std::string tail() const;
    nlohmann::json as_json() const;
};

struct ProgramAllOptions {
    bool dry_run = false;
    bool rewrite = false;                     // write also a board that already holds its licence
    std::size_t jobs = 0;                     // at most this many boards at once; 0: all of them
    uvix::Timing timing = {};                 // the protocol's waits, of the listing and of every Program
    std::filesystem::path state_folder = {};  // where every Program keeps its backup and journals
    std::filesystem::path lock_folder = {};   // the boards' lock files
    std::vector<std::string> dangling = {};   // the folders' links to nothing, for the report
    uvix::UsbPlaces usb = {};                 // where a board that another process holds open is seen
    BoardObserver observer = {};              // not asked in a dry run
    // Each matched board's outcome as soon as it is known, one call at a time.
    std::function<void(const BoardOutcome&)> on_board = {};
};

// work(0) to work(count - 1), each once, on at most `jobs` threads at a time (0: one
// thread each); returns when all have returned.
void side_by_side(std::size_t count, std::size_t jobs, const std::function<void(std::size_t)>& work);

// The listing of program-all and watch: FrontPanel's device list after the listing's
// pause, each board then opened and read on a thread of its own (at most `jobs` at once),
// in the device list's order; a board that cannot be opened or read is "Unknown" (and
// `why`, when given, holds its message by FPGA serial). A device list that cannot be read
// lists nothing.
std::vector<uvix::UVIXInfo> list_boards(std::string_view resource_path, const uvix::OperationOptions& options,
                                        std::size_t jobs = 0, std::map<std::string, std::string>* why = nullptr);

// One listing (the boards opened side by side), then each matched board compared with
// its licence and, unless it holds it already, programmed through the backed-up,
// verified path, `jobs` boards at a time. The journal gets whole lines whatever the order.
ProgramAllReport program_all(std::string_view resource_path, std::span<const std::string> files,
                             const ProgramAllOptions& options = {});

}  // namespace uvix_cli
