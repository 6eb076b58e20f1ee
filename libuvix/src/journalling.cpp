#include <uvix/journalling.h>

#include <exception>
#include <optional>

#include <glib.h>

#include <uvix/backups.h>
#include <uvix/journal.h>
#include <uvix/records.h>

namespace uvix {

namespace {

void journal_failed(Operation& op, const std::exception& e) {
    op.journal_error = e.what();
    g_warning("%s of %s: the history could not be written: %s", op.entry.action.c_str(),
              shown_serial(op.entry.fpga_serial).c_str(), e.what());
}

}  // namespace

void journal(Operation& op, const std::filesystem::path& state_folder) {
    try {
        append_history(ensure_state_directory(state_folder), op.entry);
    } catch (const std::exception& e) {
        journal_failed(op, e);
    }
}

std::string keep_backup(const std::filesystem::path& state, Operation& op, const std::vector<std::uint8_t>& before) {
    HistoryEntry& entry = op.entry;
    std::optional<JournalWriter> writer;
    try {
        writer.emplace(state);
    } catch (const std::exception& e) {
        journal_failed(op, e);
        return save_backup(state, entry.uvix_serial, format_record(before));
    }
    std::optional<std::string> announced;
    try {
        return save_backup(state, entry.uvix_serial, format_record(before), [&](const std::string& name) {
            announced = name;
            HistoryEntry start = entry;
            start.backup = name;
            try {
                writer->append(start_line(start));
            } catch (const std::exception& e) {
                journal_failed(op, e);
            }
        });
    } catch (...) {
        // The closing line still closes the start line that named it.
        entry.backup = announced;
        throw;
    }
}

}  // namespace uvix
