// The licence safety net over simulated boards: the backup taken before every write, the
// roll-back of a failed write, the journal line of every operation, and restore.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <uvix/backups.h>
#include <uvix/journal.h>
#include <uvix/stamps.h>
#include <uvix/operations.h>
#include <uvix/records.h>

#include "output.h"
#include "answers.h"
#include "quick_timing.h"
#include "sim_fixture.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string sha_of(const std::string& hex) { return uvix::sha256_hex(*uvix::decode_license(hex)); }

std::vector<std::string> backup_files(const SimBoards& sim) {
    std::vector<std::string> names;
    if (!fs::exists(sim.state_folder() / "backups")) return names;
    for (const auto& e : fs::directory_iterator(sim.state_folder() / "backups")) names.push_back(e.path().filename());
    std::sort(names.begin(), names.end());
    return names;
}

bool wrote(const std::vector<std::string>& calls) {
    return std::any_of(calls.begin(), calls.end(), [](const std::string& c) { return c.starts_with("WriteToPipeIn"); });
}

// A board whose area holds a licence of its own before the test writes.
json licensed_board(const std::string& serial, const std::string& area, json faults = json::object()) {
    return board(serial, {{"device_serial", 0x1A2B}, {"config_area", area}, {"faults", std::move(faults)}});
}

}  // namespace

TEST(Backup, HoldsTheAreaAsItWasBeforeTheWrite) {
    const auto old_area = record_text(1), licence = record_text(2);
    SimBoards sim(json::array({licensed_board("A", old_area)}));
    const auto op = uvix::upload_license(
        sim.resources(), licence, "A",
        {.source = "license_1A2B.hex", .timing = quick_timing, .state_folder = sim.state_folder()});
    ASSERT_EQ(op.value.entry.result, "");
    EXPECT_EQ(sim.area("A"), licence);

    ASSERT_TRUE(op.value.entry.backup);
    EXPECT_EQ(backup_files(sim), std::vector<std::string>{*op.value.entry.backup});
    EXPECT_TRUE(op.value.entry.backup->starts_with("1A2B-")) << *op.value.entry.backup;
    EXPECT_EQ(slurp(sim.state_folder() / "backups" / *op.value.entry.backup), old_area);
    EXPECT_EQ(uvix::load_backup(sim.state_folder(), *op.value.entry.backup), old_area);

    EXPECT_EQ(op.value.entry.action, "program");
    EXPECT_EQ(op.value.entry.fpga_serial, "A");
    EXPECT_EQ(op.value.entry.uvix_serial, "1A2B");
    EXPECT_EQ(op.value.entry.uvix_type, "UVIX One");
    EXPECT_EQ(op.value.entry.source, "license_1A2B.hex");
    EXPECT_EQ(op.value.entry.before_sha256, sha_of(old_area));
    EXPECT_EQ(op.value.entry.after_sha256, sha_of(licence));
    EXPECT_EQ(op.value.entry.rolled_back, std::nullopt);
    EXPECT_FALSE(op.value.journal_error);
    EXPECT_EQ(uvix::read_history(sim.state_folder()).entries, std::vector{op.value.entry}) << "the journal holds it";

    // The public form journals the same, with no source; a second backup never replaces
    // the first.
    ASSERT_EQ(uvix::upload_license(sim.resources(), record_text(3), "A", sim.quick()).message(), "");
    const auto entries = uvix::read_history(sim.state_folder()).entries;
    ASSERT_EQ(entries.size(), 2u);
    EXPECT_EQ(entries[1].source, std::nullopt);
    EXPECT_EQ(uvix::load_backup(sim.state_folder(), *entries[1].backup), licence);
    EXPECT_EQ(backup_files(sim).size(), 2u);
}

// Without a backup nothing is written: an area that cannot be read, or a state folder
// that cannot be made (then not even FrontPanel is touched).
TEST(Backup, WithoutABackupNothingIsWritten) {
    const auto old_area = record_text(1);
    const struct {
        const char* name;
        json faults;
        std::string answer;
    } cases[] = {
        {"short filler", {{"block_pipe_in_short", true}}, "Failed to read firmware 0"},
        {"short pipe-out", {{"pipe_out_short", true}}, "Failed to read firmware"},
    };
    for (const auto& c : cases) {
        SimBoards sim(json::array({licensed_board("A", old_area, c.faults)}));
        const auto op = uvix::upload_license(sim.resources(), record_text(2), "A", sim.quick());
        EXPECT_EQ(op.value.entry.result, "Could not back up the current license: " + c.answer) << c.name;
        const auto calls = sim.calls();
        EXPECT_FALSE(wrote(calls)) << c.name;
        EXPECT_EQ(calls.back(), "Destruct") << c.name;
        EXPECT_EQ(sim.area("A"), "") << c.name << ": never committed";
        EXPECT_EQ(backup_files(sim), std::vector<std::string>{}) << c.name;
        EXPECT_EQ(op.value.entry.backup, std::nullopt) << c.name;
        EXPECT_EQ(op.value.entry.before_sha256, std::nullopt) << c.name;
        EXPECT_EQ(op.value.entry.rolled_back, std::nullopt) << c.name;
        EXPECT_EQ(uvix::read_history(sim.state_folder()).entries.size(), 1u) << c.name << ": journalled";
    }

    SimBoards sim(json::array({licensed_board("A", old_area)}));
    std::ofstream(sim.state_home() / "not-a-folder") << "a file";
    auto options = sim.quick();
    options.state_folder = sim.state_home() / "not-a-folder" / "velkor-license-updater";
    const auto op = uvix::upload_license(sim.resources(), record_text(2), "A", options);
    EXPECT_TRUE(
        op.value.entry.result.starts_with("Could not back up the current license: Could not create the folder " +
                                          (sim.state_home() / "not-a-folder").string()))
        << op.value.entry.result;
    EXPECT_TRUE(sim.calls().empty()) << "no FrontPanel call at all";
    EXPECT_TRUE(op.value.journal_error) << "nowhere to journal either";
    EXPECT_EQ(uvix::upload_license(sim.resources(), record_text(2), "A", options).message(), op.value.entry.result);
}

// A write that the board reports as good but stores damaged fails verification; the old
// record is written back and verified. When that write is damaged too, the board is not
// left holding it: the licence file's record is written once more (and not read again),
// the journal says so and the backup stays.
TEST(RollBack, AFailedVerificationPutsTheOldRecordBack) {
    const auto old_area = record_text(1), licence = record_text(2);
    auto damaged = *uvix::decode_license(licence);
    damaged[0] ^= 0x01;
    const struct {
        int corrupt_writes;
        bool rolled_back;
        std::string area_after;
        std::optional<std::string> after_sha256;
        const char* last_written;
        int writes;
    } cases[] = {{1, true, old_area, sha_of(old_area), "backup", 2},
                 {2, false, licence, std::nullopt, "license", 3},
                 // the third write is damaged as well: it is the last one all the same
                 {3, false, uvix::format_record(damaged), std::nullopt, "license", 3}};
    for (const auto& c : cases) {
        SimBoards sim(json::array({licensed_board("A", old_area, {{"corrupt_writes", c.corrupt_writes}})}));
        const auto op = uvix::upload_license(sim.resources(), licence, "A", sim.quick());
        EXPECT_EQ(op.value.entry.result, "Failed to verify license") << "the first failure's text, unchanged";
        EXPECT_EQ(op.value.entry.rolled_back, c.rolled_back) << c.corrupt_writes;
        EXPECT_EQ(sim.area("A"), c.area_after) << c.corrupt_writes;
        EXPECT_EQ(op.value.entry.before_sha256, sha_of(old_area));
        EXPECT_EQ(op.value.entry.after_sha256, c.after_sha256)
            << "the area as last read, if it was read after the last write";
        EXPECT_EQ(op.value.entry.last_written, c.last_written) << c.corrupt_writes;
        const auto calls = sim.calls();
        EXPECT_EQ(std::count_if(calls.begin(), calls.end(),
                                [](const std::string& l) { return l.starts_with("WriteToPipeIn 0x88 528"); }),
                  c.writes)
            << "the licence, the backup, then the licence again when the backup did not read back";
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "ActivateTriggerIn 0x48 3 -> 0"), 0)
            << "no MCU restart after a roll-back";

        const auto journal = uvix::read_history(sim.state_folder()).entries;
        ASSERT_EQ(journal.size(), 1u);
        EXPECT_EQ(journal[0].rolled_back, c.rolled_back);
        EXPECT_EQ(journal[0].last_written, c.last_written);
        ASSERT_TRUE(op.value.entry.backup);
        EXPECT_EQ(uvix::load_backup(sim.state_folder(), *op.value.entry.backup), old_area) << "the backup stays";
    }
}

TEST(Restore, PutsTheBackupBackThroughTheSamePath) {
    const auto old_area = record_text(1), licence = record_text(2);
    SimBoards sim(json::array({licensed_board("A", old_area), licensed_board("B", record_text(7))}));
    const auto program =
        uvix::upload_license(sim.resources(), licence, "A",
                             {.source = "new.hex", .timing = quick_timing, .state_folder = sim.state_folder()});
    ASSERT_EQ(program.value.entry.result, "");
    ASSERT_EQ(uvix::upload_license(sim.resources(), record_text(8), "B", sim.quick()).message(), "")
        << "another board's backup";

    // The newest backup of the board, unless one is named.
    const auto restore = uvix::restore_license(sim.resources(), "A", "", sim.quick());
    ASSERT_EQ(restore.value.entry.result, "");
    EXPECT_EQ(sim.area("A"), old_area);
    EXPECT_EQ(restore.value.entry.action, "restore");
    EXPECT_EQ(restore.value.entry.source, program.value.entry.backup);
    EXPECT_EQ(restore.value.entry.before_sha256, sha_of(licence));
    EXPECT_EQ(restore.value.entry.after_sha256, sha_of(old_area));
    ASSERT_TRUE(restore.value.entry.backup) << "a restore is itself backed up";
    EXPECT_EQ(uvix::load_backup(sim.state_folder(), *restore.value.entry.backup), licence);
    const auto calls = sim.calls();
    EXPECT_GT(std::count(calls.begin(), calls.end(), "ActivateTriggerIn 0x48 3 -> 0"), 0) << "and restarted";

    const auto again = uvix::restore_license(sim.resources(), "A", *restore.value.entry.backup, sim.quick());
    ASSERT_EQ(again.value.entry.result, "");
    EXPECT_EQ(sim.area("A"), licence);
    EXPECT_EQ(sim.area("B"), record_text(8));

    // Newest first, of one board or of all.
    const auto history = uvix::license_history("A", sim.quick()).value.entries;
    ASSERT_EQ(history.size(), 3u);
    EXPECT_EQ(history[0], again.value.entry);
    EXPECT_EQ(history[1], restore.value.entry);
    EXPECT_EQ(history[2], program.value.entry);
    EXPECT_EQ(uvix::license_history(std::nullopt, sim.quick()).value.entries.size(), 4u);
    EXPECT_EQ(uvix::license_history("B", sim.quick()).value.entries.size(), 1u);
}

// An MCU that answers at once and one that takes each trigger 100 ms after it arrives, its
// status word still showing the step before meanwhile: a Program writes and verifies the
// record, a Download reads the area, a Restore puts the backup back, and a restart that
// ends in an error is told (the verified record stays).
TEST(LateMcu, ProgramDownloadAndRestoreAnswerWhatTheBoardDid) {
    const struct {
        int ack_ms, reset_status;
        const char* answer;
    } cases[] = {
        {0, 0, ""},
        {100, 0, ""},
        {0, 0x10, "Failed to reset MCU"},
        {100, 0x10, "Failed to reset MCU"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("ack_ms {}, reset_status {:#x}", c.ack_ms, c.reset_status));
        const auto old_area = record_text(1), licence = record_text(2);
        SimBoards sim(json::array({board("A", {{"config_area", old_area},
                                               {"timing", {{"ack_ms", c.ack_ms}, {"busy_ms", 30}}},
                                               {"faults", {{"reset_status", c.reset_status}}}})}));
        EXPECT_EQ(uvix::upload_license(sim.resources(), licence, "A", sim.quick()).message(), c.answer);
        EXPECT_EQ(sim.area("A"), licence);
        EXPECT_EQ(uvix::read_license(sim.resources(), "A", sim.quick()).value.record, licence);
        EXPECT_EQ(uvix::restore_license(sim.resources(), "A", "", sim.quick()).message(), c.answer);
        EXPECT_EQ(sim.area("A"), old_area);
        const auto calls = sim.calls();
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "ActivateTriggerIn 0x48 3 -> 0"), 2);
    }
}

TEST(Restore, ABackupThatCannotBeHadTouchesNoBoard) {
    SimBoards sim(json::array({licensed_board("A", record_text(1))}));
    fs::create_directories(sim.state_folder() / "backups");
    // The user's alone whatever the umask, as the programs make them.
    for (const auto& folder : {sim.state_folder(), sim.state_folder() / "backups"})
        fs::permissions(folder, fs::perms::owner_all);
    std::ofstream(sim.state_folder() / "backups" / "1A2B-short.hex") << "00ff";
    std::ofstream(sim.state_home() / "outside.hex") << record_text(3);
    const struct {
        std::string serial, backup, answer_starts;
    } cases[] = {
        {"A", "", "No backup of the board A was found"},
        {"A", "1A2B-missing.hex", "Could not read the backup "},
        {"A", "1A2B-short.hex", "The backup "},
        {"A", "../../outside.hex", "Not a backup name: \"../../outside.hex\""},
        {"A", "..", "Not a backup name"},
    };
    for (const auto& c : cases) {
        const auto op = uvix::restore_license(sim.resources(), c.serial, c.backup, sim.quick());
        EXPECT_TRUE(op.value.entry.result.starts_with(c.answer_starts)) << c.backup << ": " << op.value.entry.result;
        EXPECT_EQ(op.value.entry.action, "restore");
        EXPECT_TRUE(sim.calls().empty()) << c.backup;
    }
    EXPECT_EQ(uvix::license_history("A", sim.quick()).value.entries.size(), std::size(cases)) << "each is journalled";
}

// A journal that is there but cannot be read fails the history with its cause, where an
// empty history would hide it; a Restore of the newest backup then says that cause and
// touches no board.
TEST(Restore, AJournalThatCannotBeReadIsSaidAndTouchesNoBoard) {
    SimBoards sim(json::array({licensed_board("A", record_text(1))}));
    fs::create_directories(sim.state_folder() / uvix::history_file_name);  // a folder where the file belongs
    const auto history = uvix::license_history("A", sim.quick());
    EXPECT_FALSE(history.ok());
    EXPECT_TRUE(history.message().starts_with("Could not read the history ")) << history.message();
    EXPECT_TRUE(history.error->detail.starts_with("history: ")) << history.error->detail;
    EXPECT_TRUE(history.value.entries.empty());

    const auto restore = uvix::restore_license(sim.resources(), "A", "", sim.quick());
    EXPECT_EQ(restore.message(), history.message());
    EXPECT_EQ(restore.value.entry.result, history.message());
    EXPECT_TRUE(sim.calls().empty()) << "no board was opened";

    // Without a state folder nothing was ever journalled.
    const auto none = uvix::license_history(std::nullopt, {.timing = quick_timing});
    EXPECT_TRUE(none.ok()) << none.message();
    EXPECT_TRUE(none.value.entries.empty());
}

// Every Program, Download and Restore adds exactly one line, whatever its outcome.
TEST(Journal, EveryOperationAddsOneLine) {
    SimBoards sim(json::array({licensed_board("A", record_text(1))}));
    const auto download = uvix::read_license(sim.resources(), "", sim.quick());
    ASSERT_EQ(download.value.entry.result, "");
    EXPECT_EQ(download.value.record, record_text(1));
    EXPECT_EQ(download.value.entry.fpga_serial, "A") << "the board the empty serial picked";
    EXPECT_EQ(download.value.entry.before_sha256, sha_of(record_text(1)));
    EXPECT_EQ(download.value.entry.after_sha256, download.value.entry.before_sha256);
    EXPECT_EQ(download.value.entry.backup, std::nullopt);
    EXPECT_EQ(record_or_message(uvix::read_license(sim.resources(), "NOPE", sim.quick())),
              "Device could not be opened.  Is one connected?");

    const auto invalid =
        uvix::upload_license(sim.resources(), "zz", "A",
                             {.source = "notes.hex", .timing = quick_timing, .state_folder = sim.state_folder()});
    EXPECT_EQ(invalid.value.entry.result, "Invalid File Content");
    EXPECT_EQ(invalid.value.entry.uvix_serial, "");
    EXPECT_EQ(invalid.value.entry.uvix_type, "");
    EXPECT_EQ(invalid.value.entry.before_sha256, std::nullopt);

    // None of them wrote the board: no start lines.
    const auto lines = slurp(sim.state_folder() / uvix::history_file_name);
    EXPECT_EQ(std::count(lines.begin(), lines.end(), '\n'), 3);
    const auto entries = uvix::license_history(std::nullopt, sim.quick()).value.entries;
    ASSERT_EQ(entries.size(), 3u);
    EXPECT_EQ(entries[0], invalid.value.entry);
    EXPECT_EQ(entries[1].action, "download");
    EXPECT_EQ(entries[1].fpga_serial, "NOPE");
    EXPECT_EQ(entries[1].result, "Device could not be opened.  Is one connected?");
    EXPECT_EQ(entries[1].after_sha256, std::nullopt);
    EXPECT_EQ(entries[2], download.value.entry);
}

// Just before its first write, a Program or Restore has a start line in the journal that
// names its backup, already saved: killed from there on, it reads as interrupted, and
// its backup is the record the board held before it. Its closing line folds it away.
TEST(Journal, AStartLineNamesTheBackupBeforeTheFirstWrite) {
    const auto old_area = record_text(1), licence = record_text(2);
    for (const char* action : {"program", "restore"}) {
        SimBoards sim(json::array({licensed_board("A", old_area)}));
        std::string backup_to_restore;
        if (action == std::string_view("restore")) {
            // A Program first, whose backup the Restore then writes back.
            const auto program = uvix::upload_license(sim.resources(), licence, "A", sim.quick());
            ASSERT_EQ(program.value.entry.result, "");
            backup_to_restore = *program.value.entry.backup;
            sim.clear_trace();
        }
        std::optional<std::vector<uvix::HistoryEntry>> seen;
        std::vector<std::string> calls_before;
        const auto observed = [&](std::string source) {
            auto options = sim.quick();
            options.source = std::move(source);
            options.observer = [&](const uvix::Progress& p) {
                if (p.step != uvix::Step::writing) return;
                seen = uvix::license_history("A", sim.quick()).value.entries;
                calls_before = sim.calls();
            };
            return options;
        };
        const auto op = action == std::string_view("program")
                            ? uvix::upload_license(sim.resources(), licence, "A", observed("new.hex"))
                            : uvix::restore_license(sim.resources(), "A", backup_to_restore, observed(""));
        ASSERT_EQ(op.value.entry.result, "") << action;
        ASSERT_TRUE(seen) << action;
        EXPECT_FALSE(std::any_of(calls_before.begin(), calls_before.end(),
                                 [](const std::string& c) { return c.starts_with("WriteToPipeIn 0x88 528"); }))
            << action << ": heard before the record's write";
        ASSERT_FALSE(seen->empty()) << action;
        const auto& started = seen->front();
        EXPECT_TRUE(started.interrupted) << action << ": no closing line yet";
        EXPECT_EQ(started.action, action);
        EXPECT_EQ(started.time, op.value.entry.time);
        EXPECT_EQ(started.fpga_serial, "A");
        EXPECT_EQ(started.uvix_serial, "1A2B");
        EXPECT_EQ(started.source, op.value.entry.source);
        EXPECT_EQ(started.backup, op.value.entry.backup);
        ASSERT_TRUE(started.backup);
        EXPECT_TRUE(fs::exists(sim.state_folder() / "backups" / *started.backup)) << "saved before the write";

        // Afterwards one entry per operation, none interrupted.
        const auto after = uvix::license_history("A", sim.quick()).value.entries;
        EXPECT_EQ(after.front(), op.value.entry) << action;
        EXPECT_EQ(after.size(), seen->size()) << action;
        EXPECT_TRUE(std::none_of(after.begin(), after.end(), [](const auto& e) { return e.interrupted; }));
    }
}

// A Program killed after its start line: the history shows it as interrupted, and a
// restore without a name takes its backup (the record before it), not an older one.
TEST(Restore, WithoutANameTakesTheInterruptedOperationsBackup) {
    const auto first = record_text(1), second = record_text(2), third = record_text(3);
    SimBoards sim(json::array({licensed_board("A", first)}));
    ASSERT_EQ(uvix::upload_license(sim.resources(), second, "A", sim.quick()).message(), "");
    // The next Program is killed during its write: its start line and backup are there,
    // the board holds whatever the write left; here the new record.
    const auto killed = uvix::upload_license(sim.resources(), third, "A", sim.quick());
    ASSERT_EQ(killed.value.entry.result, "");
    {
        // Take its closing line away, as the kill did.
        auto text = slurp(sim.state_folder() / uvix::history_file_name);
        text.pop_back();
        text.erase(text.rfind('\n') + 1);
        std::ofstream(sim.state_folder() / uvix::history_file_name, std::ios::trunc) << text;
    }
    const auto history = uvix::license_history("A", sim.quick()).value.entries;
    ASSERT_EQ(history.size(), 2u);
    EXPECT_TRUE(history[0].interrupted);
    EXPECT_EQ(history[0].backup, killed.value.entry.backup);
    EXPECT_EQ(json(history[0])["result"], nullptr);
    EXPECT_EQ(json(history[0])["interrupted"], true);
    EXPECT_EQ(uvix::interrupted_operations(uvix::license_history(std::nullopt, sim.quick()).value.entries),
              std::vector{history[0]});

    const auto restore = uvix::restore_license(sim.resources(), "A", "", sim.quick());
    ASSERT_EQ(restore.value.entry.result, "");
    EXPECT_EQ(restore.value.entry.source, killed.value.entry.backup);
    EXPECT_EQ(sim.area("A"), second) << "the record the board held before the killed Program";
    EXPECT_TRUE(uvix::interrupted_operations(uvix::license_history(std::nullopt, sim.quick()).value.entries).empty())
        << "the Restore ended it";
}

// Only a board's last operation that kept a backup counts: a later Download or a Program
// refused before its backup leaves the notice; a finished write ends it.
TEST(Journal, InterruptedOperationsAreEachBoardsLastWrite) {
    const auto entry = [](std::string serial, std::string action, std::optional<std::string> backup, bool interrupted) {
        uvix::HistoryEntry e;
        e.time = "2026-12-16T10:00:00.000Z";
        e.fpga_serial = std::move(serial);
        e.action = std::move(action);
        e.backup = std::move(backup);
        e.interrupted = interrupted;
        return e;
    };
    const std::vector<uvix::HistoryEntry> newest_first{
        entry("A", "download", std::nullopt, false),  // reads nothing into the board
        entry("A", "program", std::nullopt, false),   // refused before its backup
        entry("A", "program", "a2.hex", true),        // A: interrupted
        entry("A", "program", "a1.hex", true),
        entry("B", "restore", "b2.hex", false),  // B: finished after its interruption
        entry("B", "program", "b1.hex", true),
        entry("C", "restore", "c1.hex", true),  // C: an interrupted Restore
    };
    const auto found = uvix::interrupted_operations(newest_first);
    ASSERT_EQ(found.size(), 2u);
    EXPECT_EQ(found[0].backup, "a2.hex");
    EXPECT_EQ(found[1].backup, "c1.hex");
}
