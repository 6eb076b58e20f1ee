// The device operations: what the command layer, the CLI, the bench and the chaos
// campaign call, one function each. None of them throws. Each takes its options (an
// observer of its steps, the licence file's name, the protocol's timing, the state
// folder) and answers a Result: its value, and when it failed, the system's text for the
// user and the detail for the log. An upload and a restore back up the board's record
// before writing and roll a failed write back; they and a read journal what they did.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <uvix/board_users.h>
#include <uvix/history.h>
#include <uvix/progress.h>
#include <uvix/timing.h>
#include <uvix/types.h>

namespace uvix {

// Why an operation failed.
struct Error {
    std::string message;  // what the user is told ("Failed to read firmware")
    // For the log: the step and the cause, each step on the way out naming itself
    // ("backup: read_config: pipe-out 527 of 528 bytes").
    std::string detail;
};

// What every operation answers: its value, and an error when it failed. A failure is
// logged once, at info level, by the operation itself.
template <typename Value>
struct Result {
    Value value = {};
    std::optional<Error> error = {};

    bool ok() const { return !error; }
    // The error's message, "" when it succeeded: how the page and the journal say it.
    std::string message() const { return error ? error->message : std::string(); }
};

// What an operation is given besides its board: a listing uses only the timing, the
// history only the state folder.
struct OperationOptions {
    std::string source = {};  // the licence file's name for the journal; "" = unknown (null)
    Observer observer = {};   // may be empty: then no cost and no change
    Timing timing = {};       // the protocol's waits; the defaults are the board's
    // The folder of the backups and the journal, as the program worked it out at start-up
    // (velkor::state_folder()). Empty: nothing can be backed up or journalled.
    std::filesystem::path state_folder = {};
    // A Program of a licence file whose name names another board, or a Restore of another
    // board's backup, done all the same: the UVIX serial the name names (the backup's
    // board), for the journal ("forced"). Ignored by the others.
    std::optional<std::string> forced_over = {};
    // A Program compares the board's record (the backup's read) with the licence first,
    // by the verification's rule, and when the board already holds it writes nothing,
    // restarts nothing and journals the result "unchanged". Ignored by the others.
    bool skip_if_same = false;
    // The folder of the boards' lock files, shared by every process of every user.
    std::filesystem::path lock_folder = "/run/lock";
    // Where a board's USB device node is found and who holds it open: a board that
    // another process holds open is not opened (a listing gives it its "Unknown" record,
    // an operation fails "The board is in use by PROGRAM (process PID).").
    UsbPlaces usb = {};
};

// Every attached board of the supported model, one record per board, after a 1 s pause
// (options.timing.listing_pause). A board that fails to open or answer is listed as
// "Unknown"; when the boards cannot be enumerated the list is empty and the message says
// why.
Result<std::vector<UVIXInfo>> get_uvix_info(std::string_view resource_path, const OperationOptions& options = {});

// The FPGA serials of the attached boards of the supported model, in FrontPanel's list
// order: its device list alone, at once, with no board opened (so no FPGA is reset).
Result<std::vector<std::string>> list_serials();

// The FPGA design file inside the resources folder.
std::string config_file_path(std::string_view resource_path);

// What an upload, a read or a restore did: the journal entry it wrote, whose `result` is
// the Result's message.
struct Operation {
    HistoryEntry entry;
    std::string record;                        // a read's record, on success
    std::optional<std::string> journal_error;  // the journal could not be written
    // A Program with skip_if_same whose board already held the licence: nothing was
    // written; the entry's result is "unchanged" and the Result's message "".
    bool unchanged = false;
};

// The journal's result of a Program that found the licence already on its board.
inline constexpr std::string_view unchanged_result = "unchanged";

// Backs up the board's record (the journal's start line naming the backup is written with
// it), writes the licence, verifies it and restarts the MCU; a failed write is rolled
// back to the backup, or, when the backup does not read back as itself, given the
// licence once more.
Result<Operation> upload_license(std::string_view resource_path, std::string_view license_hex,
                                 std::string_view fpga_serial, const OperationOptions& options = {});

// Whether the text decodes as a licence record (the decoding a Program does first).
bool is_license_text(std::string_view text);

// The board's identity, as a listing describes it, without the listing's pause and
// without looking at any other board. A board that cannot be opened or read is a failure.
Result<UVIXInfo> identify_board(std::string_view resource_path, std::string_view fpga_serial,
                                const OperationOptions& options = {});

// Whether the board already holds the licence, by the verification's rule, from one read
// of its area; nothing is written or journalled. A text that is not a licence fails with
// "Invalid File Content" before any board is opened.
Result<bool> holds_license(std::string_view resource_path, std::string_view license_hex, std::string_view fpga_serial,
                           const OperationOptions& options = {});

// Reads the board's 528-byte record: `record` holds it as 1056 lower-case hex digits.
Result<Operation> read_license(std::string_view resource_path, std::string_view fpga_serial,
                               const OperationOptions& options = {});

// Writes a backup (by its name in options.state_folder's backups/; "" = the newest backup
// that the journal names for that board, an interrupted operation's included) back into
// the board, as an upload writes a licence: itself backed up, verified, rolled back on
// failure, restarted.
Result<Operation> restore_license(std::string_view resource_path, std::string_view fpga_serial, std::string_view backup,
                                  const OperationOptions& options = {});

// The journal in options.state_folder: its entries newest first, of one board when
// fpga_serial is given, and the count of its lines that are not entries. No journal yet
// (or no state folder) is an empty history; a journal that cannot be read is a failure.
Result<History> license_history(std::optional<std::string_view> fpga_serial = {}, const OperationOptions& options = {});

// The journal's operations that began and never ended (interrupted_operations), less those
// whose board an operation holds at this moment: such an operation may still be under way
// in another process. Each one kept was read again while this held its board.
Result<std::vector<HistoryEntry>> unfinished_operations(const OperationOptions& options = {});

}  // namespace uvix
