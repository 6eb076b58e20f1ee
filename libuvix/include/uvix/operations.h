// The device operations: what the command layer and the CLI call. None of them throws.
// The public forms answer the system's texts (a failure as its message, a failed listing
// as no records). Program, Restore and Download also come as operations that back up the
// board's record before writing, roll a failed write back, journal what they did and
// report their steps to an observer; the public forms are these without an observer.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <uvix/history.h>
#include <uvix/progress.h>
#include <uvix/result.h>
#include <uvix/timing.h>

namespace uvix {

// One detected board.
struct UVIXInfo {
    std::string uvix_type;    // "UVIX One", "UVIX Core" or "Unknown"
    std::string fpga_serial;  // FrontPanel's serial, at most 10 characters
    std::string uvix_serial;  // device serial, upper-case hex; empty when Unknown
    std::int32_t rhd = 0;
    std::int32_t rhs = 0;
    std::int32_t max_rhd = 0;
    std::int32_t max_rhs = 0;

    bool operator==(const UVIXInfo&) const = default;
};

// What an operation is given besides its board: a listing uses only the timing.
struct OperationOptions {
    std::string source = {};  // the licence file's name for the journal; "" = unknown (null)
    Observer observer = {};   // may be empty: then no cost and no change
    Timing timing = {};       // the protocol's waits; the defaults are the board's
};

// Every attached board of the supported model, one record per board, after a 1 s pause
// (options.timing.listing_pause).
// A board that fails to open or answer is listed as "Unknown"; the listing fails only
// when the boards cannot be enumerated.
Result<std::vector<UVIXInfo>> try_get_uvix_info(std::string_view resource_path, const OperationOptions& options = {});
std::vector<UVIXInfo> get_uvix_info(std::string_view resource_path, const OperationOptions& options = {});

// The FPGA serials of the attached boards of the supported model, in FrontPanel's list
// order: its device list alone, at once, with no board opened (so no FPGA is reset). The
// listing fails only when the boards cannot be enumerated.
Result<std::vector<std::string>> try_list_serials();

// Writes, verifies and activates a licence: program_license without a source or an
// observer. upload_license answers "" on success, otherwise the message.
Result<void> try_upload_license(std::string_view resource_path, std::string_view license_hex,
                                std::string_view fpga_serial, const OperationOptions& options = {});
std::string upload_license(std::string_view resource_path, std::string_view license_hex, std::string_view fpga_serial,
                           const OperationOptions& options = {});

// The board's 528-byte record as 1056 lower-case hex digits: download_license without an
// observer. read_license answers the record or the message.
Result<std::string> try_read_license(std::string_view resource_path, std::string_view fpga_serial,
                                     const OperationOptions& options = {});
std::string read_license(std::string_view resource_path, std::string_view fpga_serial,
                         const OperationOptions& options = {});

// What one Program, Restore or Download did: the journal entry it wrote (its `result` is
// "" on success, else exactly the message the public form answers).
struct Operation {
    HistoryEntry entry;
    std::string record;                        // a download's record, on success
    std::optional<std::string> journal_error;  // the journal could not be written
};

// Backs up the board's record, writes the licence, verifies it and restarts the MCU; a
// failed write is rolled back to the backup. upload_license(...) answers
// program_license(...).entry.result.
Operation program_license(std::string_view resource_path, std::string_view license_hex, std::string_view fpga_serial,
                          const OperationOptions& options = {});

// Writes a backup (by its name in the state folder's backups/; "" = the newest backup
// that the journal names for that board) back into the board, as a Program writes a
// licence: itself backed up, verified, rolled back on failure, restarted.
Operation restore_license(std::string_view resource_path, std::string_view fpga_serial, std::string_view backup,
                          const OperationOptions& options = {});

// Reads the board's record. read_license(...) answers its record or its entry.result.
Operation download_license(std::string_view resource_path, std::string_view fpga_serial,
                           const OperationOptions& options = {});

// The journal's entries, newest first; of one board when fpga_serial is given.
std::vector<HistoryEntry> license_history(std::optional<std::string_view> fpga_serial = {});

}  // namespace uvix
