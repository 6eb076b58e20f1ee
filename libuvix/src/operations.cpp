// The device operations. The protocol below throws DeviceErrors (uvix/error.h) that carry
// the user's text and a detail; each step on the way out names itself in the detail, and
// each operation catches them here (run_steps), logs the detail once and answers both.
#include <uvix/operations.h>

#include <array>
#include <chrono>
#include <exception>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <thread>
#include <type_traits>

#include <fmt/format.h>
#include <glib.h>

#include <uvix/backups.h>
#include <uvix/error.h>
#include <uvix/journal.h>
#include <uvix/journalling.h>
#include <uvix/lease.h>
#include <uvix/ok_device.h>
#include <uvix/records.h>
#include <uvix/stamps.h>
#include <uvix/tracker.h>
#include <uvix/uvix.h>

namespace uvix {

namespace {

// Opens the board, loads its FPGA and waits for its MCU to be idle. `on_step` hears the
// three steps as they begin. The UVIX carries the serial of the board that was opened.
UVIX open_board(std::string_view resource_path, std::string_view serial, const OperationOptions& options,
                const std::function<void(Step)>& on_step = {}) {
    const BoardLease::Place place{.folder = options.lock_folder, .wait = options.timing.board_wait};
    auto device =
        std::make_unique<OkDevice>(config_file_path(resource_path), std::string(serial), on_step, place, options.usb);
    std::string opened = device->serial();
    if (on_step) on_step(Step::waiting);
    return UVIX(std::move(device), std::move(opened), options.timing);
}

// A failure: the user's text and the detail beside it; an operation's journal entry
// keeps the text as its result.
template <typename Value>
void fail(Result<Value>& result, std::string message, std::string detail) {
    if constexpr (std::is_same_v<Value, Operation>) result.value.entry.result = message;
    result.error = Error{.message = std::move(message), .detail = std::move(detail)};
}

// Runs a call's steps; whatever they throw becomes its failure.
template <typename Value, typename Steps>
void run_steps(Result<Value>& result, Steps&& steps) {
    try {
        steps();
    } catch (const DeviceError& e) {
        fail(result, e.what(), e.detail());
    } catch (const std::exception& e) {
        fail(result, e.what(), e.what());
    } catch (...) {
        fail(result, "Unknown error", "an unknown exception");
    }
}

}  // namespace

Result<std::vector<UVIXInfo>> get_uvix_info(std::string_view resource_path, const OperationOptions& options) {
    Result<std::vector<UVIXInfo>> listing;
    std::this_thread::sleep_for(options.timing.listing_pause);  // resumes after a signal
    run_steps(listing, [&] {
        for (auto& serial : in_step("enumerate", [] { return OkDevice::list_devices(); })) {
            const auto name = valid_utf8(serial);
            try {
                auto board = open_board(resource_path, serial, options);
                listing.value.push_back(describe_board(board.identity, name));
                g_debug("listing: board %s is a %s", name.c_str(), listing.value.back().uvix_type.c_str());
            } catch (const std::exception& e) {
                g_info("listing: board %s is listed as Unknown: %s", name.c_str(), e.what());
                listing.value.push_back(unknown_board(name));
            }
        }
    });
    if (!listing.ok()) {
        listing.value.clear();  // a failed enumeration lists nothing
        g_info("listing failed: %s", listing.error->detail.c_str());
    }
    return listing;
}

std::string config_file_path(std::string_view resource_path) {
    std::string path(resource_path);
    if (!path.empty() && path.back() != '/') path += '/';
    return path + "zr7310a75.bit";
}

Result<std::vector<std::string>> list_serials() {
    Result<std::vector<std::string>> serials;
    run_steps(serials, [&] { serials.value = in_step("enumerate", [] { return OkDevice::list_devices(); }); });
    if (!serials.ok()) g_info("listing serials failed: %s", serials.error->detail.c_str());
    return serials;
}

namespace {

constexpr std::string_view backup_failed = "Could not back up the current license: ";

// The area as a backup keeps it, a copy that may later be written back. A transfer may
// deliver a damaged byte and still count whole, so the area is read twice and taken only
// when both reads agree. (A download is one read.)
std::vector<std::uint8_t> read_area(UVIX& board) {
    auto area = board.read_config();
    if (board.read_config() != area)
        throw DeviceError("Failed to read firmware", "read_area: two reads of the area differ");
    return area;
}

HistoryEntry new_entry(const char* action, std::string_view fpga_serial, std::optional<std::string> source) {
    HistoryEntry entry;
    entry.time = utc_timestamp();
    entry.action = action;
    entry.fpga_serial = valid_utf8(fpga_serial);
    entry.source = std::move(source);
    entry.author = journal_author();
    return entry;
}

void describe(HistoryEntry& entry, const UVIX& board) {
    const auto info = describe_board(board.identity, valid_utf8(board.serial));
    entry.fpga_serial = info.fpga_serial;
    entry.uvix_serial = info.uvix_serial;
    entry.uvix_type = info.uvix_type;
}

// After a failed write: reads the area again and, when it is not the backup, writes the
// backup back and reads it once more. Answers whether the board holds its previous
// record afterwards, which is also true when the area never changed (the write was
// refused or never reached the board); false when it could not be put back or read.
// When the backup written back does not read back as itself (a read path that damages
// every read damaged the backup too), the licence file's record, the one record whose
// content is known exactly, is written once more, and nothing after it: the board is
// never left holding a record that failed its own read-back.
bool roll_back(UVIX& board, const std::vector<std::uint8_t>& before, const std::vector<std::uint8_t>& record,
               HistoryEntry& entry, const std::string& board_name) {
    try {
        auto area = board.read_config();
        entry.after_sha256 = sha256_hex(area);
        if (area == before) {
            g_info("upload to %s: the area is unchanged", board_name.c_str());
            return true;
        }
    } catch (const std::exception& e) {
        g_info("upload to %s: the previous license could not be put back: %s", board_name.c_str(), e.what());
        return false;
    }
    try {
        entry.last_written = "backup";
        const bool accepted = board.write_config(before);  // the read below decides
        const auto area = board.read_config();
        entry.after_sha256 = sha256_hex(area);
        if (area == before) {
            g_info("upload to %s: the previous license was put back", board_name.c_str());
            return true;
        }
        g_info("upload to %s: the previous license could not be put back (write %s, area differs)", board_name.c_str(),
               accepted ? "accepted" : "refused");
    } catch (const std::exception& e) {
        g_info("upload to %s: the previous license could not be put back: %s", board_name.c_str(), e.what());
    }
    try {
        entry.last_written = "license";
        entry.after_sha256.reset();  // not read again
        const bool accepted = board.write_config(record);
        g_info("upload to %s: the license file's record was written again (%s)", board_name.c_str(),
               accepted ? "accepted" : "refused");
    } catch (const std::exception& e) {
        g_info("upload to %s: the license file's record could not be written again: %s", board_name.c_str(), e.what());
    }
    return false;
}

// The steps of a Program or a Restore, each named in the detail of a failure that leaves
// it. From the write on, a failure puts the backup back before it goes on out.
void write_steps(Operation& op, Tracker& progress, std::string_view resource_path, std::string_view license_hex,
                 std::string_view fpga_serial, const OperationOptions& options, const std::string& board_name) {
    HistoryEntry& entry = op.entry;
    const auto record = decode_license(license_hex);
    if (!record) throw DeviceError("Invalid File Content", "decode: not a license text");

    // The backup's folder first: without it no board is opened. Its failures, and those
    // of the backup's read and save, are told as a backup that could not be made.
    const auto backing_up = [](auto&& body) {
        try {
            return in_step("backup", body);
        } catch (const DeviceError& e) {
            throw DeviceError(std::string(backup_failed) + e.what(), e.detail());
        }
    };
    const auto state = backing_up([&] { return ensure_state_directory(options.state_folder); });

    auto board = in_step("open", [&] { return open_board(resource_path, fpga_serial, options, progress.hook()); });
    describe(entry, board);

    // Only whole 4-byte words can be written: such a record is refused before anything is
    // read, kept or written.
    if (record->size() % 4 != 0)
        throw DeviceError("Failed to write firmware", "write_config: the record is not whole 4-byte words");

    progress.begin(Step::backing_up);
    const auto before = backing_up([&] {
        auto area = read_area(board);
        entry.before_sha256 = entry.after_sha256 = sha256_hex(area);
        // What the board holds already is not written again: no backup, no write, no
        // restart.
        if (options.skip_if_same && verify_license(license_hex, format_record(area))) {
            op.unchanged = true;
            return area;
        }
        entry.backup = keep_backup(state, op, area);
        return area;
    });
    if (op.unchanged) {
        g_debug("upload to %s: the board already holds this licence; nothing written", board_name.c_str());
        return;
    }
    g_debug("upload to %s: backup %s kept", board_name.c_str(), entry.backup->c_str());

    try {
        in_step("write", [&] {
            progress.begin(Step::writing);
            if (!board.write_config(*record))
                throw DeviceError("Failed to write license", "write_config: the write result word is not 0");
        });
        in_step("verify", [&] {
            progress.begin(Step::verifying);
            const auto readback = board.read_config();
            entry.after_sha256 = sha256_hex(readback);
            if (!verify_license(license_hex, format_record(readback)))
                throw DeviceError("Failed to verify license", "the area read back is not the license");
        });
    } catch (const DeviceError&) {
        entry.rolled_back = roll_back(board, before, *record, entry, board_name);
        throw;
    }

    // A verified licence stays, also when the MCU does not restart cleanly.
    progress.begin(Step::restarting);
    if (!board.reset_mcu()) throw DeviceError("Failed to reset MCU", "restart: the MCU reports an error");
}

// A Program or a Restore: the licence text written through the safety net. A failure is
// logged once, with the step it happened in and its cause.
Result<Operation> write_license(std::string_view resource_path, std::string_view license_hex,
                                std::string_view fpga_serial, const char* action, std::optional<std::string> source,
                                const OperationOptions& options) {
    Result<Operation> op;
    op.value.entry = new_entry(action, fpga_serial, std::move(source));
    // A Program of a file that names another board, or a Restore of another board's
    // backup, done all the same.
    if (options.forced_over) op.value.entry.forced_over = valid_utf8(*options.forced_over);
    Tracker progress(options.observer, {Step::opening, Step::loading, Step::waiting, Step::backing_up, Step::writing,
                                        Step::verifying, Step::restarting});
    const auto board_name = shown_serial(fpga_serial);
    run_steps(op, [&] {
        write_steps(op.value, progress, resource_path, license_hex, fpga_serial, options, board_name);
        g_debug("upload to %s: done", board_name.c_str());
    });
    if (!op.ok()) g_info("%s of %s failed: %s", action, board_name.c_str(), op.error->detail.c_str());
    if (op.ok() && op.value.unchanged) op.value.entry.result = unchanged_result;
    journal(op.value, options.state_folder);
    progress.end(op.ok());
    return op;
}

}  // namespace

bool is_license_text(std::string_view text) { return decode_license(text).has_value(); }

Result<UVIXInfo> identify_board(std::string_view resource_path, std::string_view fpga_serial,
                                const OperationOptions& options) {
    Result<UVIXInfo> found;
    run_steps(found, [&] {
        auto board = in_step("open", [&] { return open_board(resource_path, fpga_serial, options); });
        found.value = describe_board(board.identity, valid_utf8(board.serial));
    });
    if (!found.ok())
        g_info("identifying %s failed: %s", shown_serial(fpga_serial).c_str(), found.error->detail.c_str());
    return found;
}

Result<bool> holds_license(std::string_view resource_path, std::string_view license_hex, std::string_view fpga_serial,
                           const OperationOptions& options) {
    Result<bool> held;
    run_steps(held, [&] {
        if (!decode_license(license_hex)) throw DeviceError("Invalid File Content", "decode: not a licence text");
        auto board = in_step("open", [&] { return open_board(resource_path, fpga_serial, options); });
        const auto area = in_step("read", [&] { return board.read_config(); });
        held.value = verify_license(license_hex, format_record(area));
    });
    if (!held.ok())
        g_info("comparing the licence of %s failed: %s", shown_serial(fpga_serial).c_str(), held.error->detail.c_str());
    return held;
}

Result<Operation> upload_license(std::string_view resource_path, std::string_view license_hex,
                                 std::string_view fpga_serial, const OperationOptions& options) {
    std::optional<std::string> source;
    if (!options.source.empty()) source = valid_utf8(options.source);
    return write_license(resource_path, license_hex, fpga_serial, "program", std::move(source), options);
}

Result<Operation> restore_license(std::string_view resource_path, std::string_view fpga_serial, std::string_view backup,
                                  const OperationOptions& options) {
    std::string name(backup);
    std::string record, error;
    if (name.empty()) {
        const auto history = license_history(fpga_serial, options);
        for (const auto& entry : history.value.entries)
            if (entry.backup) {
                name = *entry.backup;
                break;
            }
        if (!history.ok())
            error = history.error->message;
        else if (name.empty())
            error = fmt::format("No backup of the board {} was found", shown_serial(fpga_serial));
    }
    if (error.empty()) {
        try {
            record = load_backup(options.state_folder, name);
        } catch (const std::exception& e) {
            error = e.what();
        }
    }
    if (error.empty()) return write_license(resource_path, record, fpga_serial, "restore", name, options);

    g_info("restore of %s failed: backup: %s", shown_serial(fpga_serial).c_str(), error.c_str());
    Result<Operation> op;
    op.value.entry =
        new_entry("restore", fpga_serial, name.empty() ? std::nullopt : std::optional<std::string>(valid_utf8(name)));
    fail(op, error, "backup: " + error);
    journal(op.value, options.state_folder);
    Tracker(options.observer, {}).end(false);
    return op;
}

Result<Operation> read_license(std::string_view resource_path, std::string_view fpga_serial,
                               const OperationOptions& options) {
    Result<Operation> op;
    HistoryEntry& entry = op.value.entry;
    entry = new_entry("download", fpga_serial, std::nullopt);
    Tracker progress(options.observer, {Step::opening, Step::loading, Step::waiting, Step::reading});
    const auto board_name = shown_serial(fpga_serial);
    run_steps(op, [&] {
        auto board = in_step("open", [&] { return open_board(resource_path, fpga_serial, options, progress.hook()); });
        describe(entry, board);
        progress.begin(Step::reading);
        const auto area = in_step("read", [&] { return board.read_config(); });  // one read, as a download is
        entry.before_sha256 = entry.after_sha256 = sha256_hex(area);
        op.value.record = format_record(area);
    });
    if (!op.ok()) g_info("download of %s failed: %s", board_name.c_str(), op.error->detail.c_str());
    journal(op.value, options.state_folder);
    progress.end(op.ok());
    return op;
}

Result<History> license_history(std::optional<std::string_view> fpga_serial, const OperationOptions& options) {
    Result<History> history;
    if (options.state_folder.empty()) return history;  // nowhere to journal: nothing was journalled
    run_steps(history, [&] {
        auto journal = in_step("history", [&] { return read_history(options.state_folder); });
        history.value.skipped = journal.skipped;
        history.value.folded = journal.folded;
        for (auto it = journal.entries.rbegin(); it != journal.entries.rend(); ++it)
            if (!fpga_serial || it->fpga_serial == *fpga_serial) history.value.entries.push_back(std::move(*it));
    });
    if (!history.ok()) g_info("reading the history failed: %s", history.error->detail.c_str());
    return history;
}

Result<std::vector<HistoryEntry>> unfinished_operations(const OperationOptions& options) {
    Result<std::vector<HistoryEntry>> unfinished;
    const auto history = license_history({}, options);
    if (!history.ok()) {
        unfinished.error = history.error;
        return unfinished;
    }
    for (const auto& entry : interrupted_operations(history.value.entries)) {
        try {
            const BoardLease held(entry.fpga_serial,
                                  {.folder = options.lock_folder, .wait = std::chrono::milliseconds(0)});
            const auto again = license_history(entry.fpga_serial, options);
            if (!again.ok()) continue;
            const auto now = interrupted_operations(again.value.entries);
            if (!now.empty() && now.front().time == entry.time) unfinished.value.push_back(entry);
        } catch (const DeviceError&) {
            // The board is in use: its operation may be the one still running.
        }
    }
    return unfinished;
}

}  // namespace uvix
