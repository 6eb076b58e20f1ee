// The campaign's checks on small traces and answers: each fault they exist for is
// reported, and a sound run passes.
#include "campaign.h"

#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <unistd.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <uvix/journal.h>
#include <uvix/stamps.h>
#include <uvix/records.h>

using namespace chaos;
using testing::HasSubstr;

namespace {

const std::string A = boards()[0].serial, B = boards()[1].serial;

std::vector<std::string> violations_of_trace(const std::vector<std::string>& lines) {
    Figures f;
    check_trace(lines, f);
    return f.violations;
}

// One handle's whole life on a board, as the device layer leads it.
std::vector<std::string> session(const std::string& h, const std::string& serial) {
    return {h + " Construct",
            h + " OpenBySerial \"" + serial + "\" -> 0",
            h + " ResetFPGA -> 0",
            h + " ConfigureFPGA \"/r/zr7310a75.bit\" -> 0",
            h + " IsFrontPanelEnabled -> 1",
            h + " ResetFPGA -> 0",
            h + " Destruct"};
}

}  // namespace

TEST(ChaosCheck, TraceOfSoundSessionsPasses) {
    auto lines = session("h1", A);
    for (auto& l : session("h2", A)) lines.push_back(l);  // the same board after the first let it go
    // Another process's handle of the same number, on another board, at the same time.
    auto other = session("77/h1", B);
    lines.insert(lines.begin() + 2, other.begin(), other.end());
    // A configuration refused by a fault needs no reset; a refused reset still counts.
    for (const std::string& l :
         std::vector<std::string>{"h3 Construct", "h3 OpenBySerial \"" + A + "\" -> 0",
                                  "h3 ConfigureFPGA \"/r/zr7310a75.bit\" -> -1 [chaos]", "h3 Destruct", "h4 Construct",
                                  "h4 OpenBySerial \"" + B + "\" -> 0", "h4 ConfigureFPGA \"/r/zr7310a75.bit\" -> 0",
                                  "h4 ResetFPGA -> -1 [chaos]", "h4 Destruct"})
        lines.push_back(l);
    Figures f;
    check_trace(lines, f);
    EXPECT_THAT(f.violations, testing::IsEmpty());
    EXPECT_EQ(f.handles, 5);
    EXPECT_EQ(f.destructed, 5);
    EXPECT_EQ(f.opens, 5);
    EXPECT_EQ(f.configured, 4);
    EXPECT_EQ(f.reset, 4);
    EXPECT_EQ(f.failed_resets, 1);
    EXPECT_EQ(f.faults, 2);
}

TEST(ChaosCheck, TraceFaultsAreEachReported) {
    const struct {
        const char* name;
        std::vector<std::string> lines;
        std::string reported;
    } cases[] = {
        {"no Destruct", {"h1 Construct", "h1 GetDeviceCount -> 3"}, "h1 was never destructed"},
        {"configured, destructed without a reset",
         {"h1 Construct", "h1 OpenBySerial \"" + A + "\" -> 0", "h1 ResetFPGA -> 0",
          "h1 ConfigureFPGA \"/r/zr7310a75.bit\" -> 0", "h1 IsFrontPanelEnabled -> 1", "h1 Destruct"},
         "h1 was destructed with its FPGA configured and never reset"},
        {"two holders of one board",
         {"h1 Construct", "h2 Construct", "h1 OpenBySerial \"" + A + "\" -> 0", "h2 OpenBySerial \"" + A + "\" -> 0",
          "h1 Destruct", "h2 Destruct"},
         "h2 opened " + A + " while h1 held it"},
        {"two processes on one board",
         {"10/h1 Construct", "11/h1 Construct", "10/h1 OpenBySerial \"" + A + "\" -> 0",
          "11/h1 OpenBySerial \"" + A + "\" -> 0", "10/h1 Destruct", "11/h1 Destruct"},
         "11/h1 opened " + A + " while 10/h1 held it"},
        {"a call after Destruct", {"h1 Construct", "h1 Destruct", "h1 GetDeviceCount -> 3"}, "not live"},
        {"a handle constructed twice", {"h1 Construct", "h1 Construct", "h1 Destruct"}, "constructed twice"},
    };
    for (const auto& c : cases) {
        Figures f;
        check_trace(c.lines, f);
        EXPECT_EQ(f.overlaps, c.reported.find(" while ") != std::string::npos ? 1 : 0) << c.name;
        const auto v = violations_of_trace(c.lines);
        ASSERT_EQ(v.size(), 1u) << c.name << ": " << testing::PrintToString(v);
        EXPECT_THAT(v[0], HasSubstr(c.reported)) << c.name;
    }
    // A construction that fails once the design is loaded releases the handle with
    // Destruct alone: sound, and counted.
    Figures released;
    check_trace({"h1 Construct", "h1 OpenBySerial \"" + A + "\" -> 0", "h1 ResetFPGA -> 0",
                 "h1 ConfigureFPGA \"/r/zr7310a75.bit\" -> 0", "h1 IsFrontPanelEnabled -> 0 [chaos]", "h1 Destruct"},
                released);
    EXPECT_THAT(released.violations, testing::IsEmpty());
    EXPECT_EQ(released.configured, 1);
    EXPECT_EQ(released.reset, 0);
    EXPECT_EQ(released.released, 1);
    // A refused open holds nothing, and an open closes the handle's earlier board.
    EXPECT_THAT(violations_of_trace({"h1 Construct", "h2 Construct", "h1 OpenBySerial \"" + A + "\" -> 0",
                                     "h2 OpenBySerial \"" + A + "\" -> -1", "h1 OpenBySerial \"" + B + "\" -> 0",
                                     "h2 OpenBySerial \"" + A + "\" -> 0", "h1 Destruct", "h2 Destruct"}),
                testing::IsEmpty());
}

TEST(ChaosCheck, AnswersOutsideTheKnownOnesAreReported) {
    const auto index = [](LicenceKind kind) {
        for (std::size_t i = 0; i < licences().size(); ++i)
            if (licences()[i].kind == kind) return static_cast<int>(i);
        return -1;
    };
    const int valid = index(LicenceKind::valid), bad_hex = index(LicenceKind::bad_hex),
              too_long = index(LicenceKind::long_record);
    const std::string written = licences()[valid].record;
    std::string damaged = written;
    damaged[10] = damaged[10] == '0' ? '1' : '0';
    // One byte inverted in transit, as a pipe-out fault delivers it.
    std::string inverted = written;
    inverted.replace(10, 2, fmt::format("{:02x}", 0xFF ^ std::stoi(written.substr(10, 2), nullptr, 16)));
    const struct {
        const char* name;
        Answer answer;
        bool sound;
    } cases[] = {
        {"upload done", {Op::upload, A, valid, ""}, true},
        {"upload failed", {Op::upload, A, valid, "Failed to verify license"}, true},
        {"upload with a text no operation answers", {Op::upload, A, valid, "Failed to frobnicate"}, false},
        {"not hex, refused", {Op::upload, A, bad_hex, "Invalid File Content"}, true},
        {"not hex, answered otherwise",
         {Op::upload, A, bad_hex, "Device could not be opened.  Is one connected?"},
         false},
        {"wrong length, refused by the board's pipe", {Op::upload, B, too_long, "Failed to write firmware"}, true},
        {"wrong length, refused by the MCU that never sees it",
         {Op::upload, B, too_long, "Failed to write license"},
         false},
        {"wrong length, reported written", {Op::upload, B, too_long, ""}, false},
        {"valid, refused as not hex", {Op::upload, A, valid, "Invalid File Content"}, false},
        {"restore done", {Op::restore, A, -1, ""}, true},
        {"restore without a backup", {Op::restore, A, -1, "No backup of the board " + A + " was found"}, true},
        {"restore whose backup read failed",
         {Op::restore, A, -1, "Could not back up the current license: Failed to read firmware"},
         true},
        {"restore with a text no operation answers", {Op::restore, A, -1, "Not available yet"}, false},
        {"read of the original", {Op::read, B, -1, boards()[1].original}, true},
        {"read of another board's original", {Op::read, A, -1, boards()[1].original}, false},
        {"read of the first board, any", {Op::read, "", -1, boards()[1].original}, true},
        {"read of a damaged record", {Op::read, A, -1, damaged}, false},
        {"read of a record with one byte inverted, counted apart", {Op::read, A, -1, inverted}, true},
        {"read of a message", {Op::read, A, -1, "Failed to read firmware"}, true},
        {"read answering an upload's message", {Op::read, A, -1, "Failed to verify license"}, false},
        {"read answering nothing", {Op::read, A, -1, ""}, false},
        {"listing of both records", {Op::list, "", -1, "", {boards()[0].record, boards()[2].record}}, true},
        {"listing with Unknown", {Op::list, "", -1, "", {uvix::unknown_board(A), boards()[1].record}}, true},
        {"listing out of order", {Op::list, "", -1, "", {boards()[1].record, boards()[0].record}}, false},
        {"listing a board twice", {Op::list, "", -1, "", {boards()[0].record, boards()[0].record}}, false},
        {"listing a misread record, counted apart",
         {Op::list, "", -1, "", {uvix::UVIXInfo{"UVIX One", A, "0", 0, 0, 1024, 128}}},
         true},
        {"listing a type that is none",
         {Op::list, "", -1, "", {uvix::UVIXInfo{"UVIX Two", A, "1A2B", 256, 128, 1024, 128}}},
         false},
    };
    for (const auto& c : cases) {
        // The upload in front makes the licence one that board A may hold.
        Figures f;
        check_answers({Answer{Op::upload, A, valid, ""}, c.answer}, f);
        EXPECT_EQ(f.violations.empty(), c.sound) << c.name << ": " << testing::PrintToString(f.violations);
        EXPECT_EQ(f.answers, 2) << c.name;
        const bool apart = std::string(c.name).ends_with("counted apart");
        EXPECT_EQ(f.listed_misread, apart && c.answer.op == Op::list ? 1 : 0) << c.name;
        EXPECT_EQ(f.read_damaged, apart && c.answer.op == Op::read ? 1 : 0) << c.name;
    }
    // The upload is what makes that record possible on that board.
    Figures f;
    check_answers({Answer{Op::read, A, -1, written}}, f);
    EXPECT_EQ(f.violations.size(), 1u);
}

TEST(ChaosCheck, AreaIsTheOriginalOrAWrittenRecord) {
    const int valid = 0;
    ASSERT_EQ(licences()[valid].kind, LicenceKind::valid);
    const std::vector<Answer> uploads{{Op::upload, A, valid, "Failed to verify license"}};
    const auto violations = [&](const nlohmann::json& state) {
        Figures f;
        check_areas(state, uploads, f);
        return f.violations;
    };
    EXPECT_THAT(violations(nlohmann::json::object()), testing::IsEmpty());
    EXPECT_THAT(violations({{A, licences()[valid].record}, {B, boards()[1].original}}), testing::IsEmpty());
    // Never uploaded to B.
    EXPECT_THAT(violations({{B, licences()[valid].record}}), testing::ElementsAre(HasSubstr("board " + B)));
    // Half one record, half another.
    std::string mix = licences()[valid].record.substr(0, 528) + boards()[0].original.substr(528);
    EXPECT_THAT(violations({{A, mix}}), testing::ElementsAre(HasSubstr("board " + A)));
}

// A state folder with one program's journal line and backup, and each way it can be
// wrong.
TEST(ChaosCheck, JournalAndBackupsAgreeWithTheBoards) {
    const int valid = 0;
    const std::string written = licences()[valid].record;
    const nlohmann::json state{{A, written}};
    const auto hash = [](const std::string& hex) { return uvix::sha256_hex(uvix::decode_license(hex).value()); };
    const std::vector<Answer> answers{{Op::upload, A, valid, ""}};
    const struct {
        const char* name;
        std::string after_hash, backup_text, extra_line;
        bool named;
        std::string reported;  // "" when sound
    } cases[] = {
        {"sound", hash(written), boards()[0].original, "", true, ""},
        {"torn last line", hash(written), boards()[0].original, "{\"time\":\"2026-", true, "not whole entries"},
        {"hash of another record", hash(boards()[0].original), boards()[0].original, "", true, "the area's hash"},
        {"torn backup", hash(written), boards()[0].original.substr(0, 500), "", true, "does not hold a whole"},
        {"backup of a record never held", hash(written), boards()[1].original, "", true, "never held"},
        {"backup no entry names", hash(written), boards()[0].original, "", false, "no journal entry names"},
        {"start line folded", hash(written), boards()[0].original, "", true, ""},
        // the last entry did not read the area after its last write: no hash to compare
        {"licence written again, area not read", hash(boards()[0].original), boards()[0].original, "", true, ""},
        {"start line and no end", hash(written), boards()[0].original, "", true, "a start line and no end"},
    };
    for (const auto& c : cases) {
        const auto dir = std::filesystem::temp_directory_path() / ("velkor-chaos-check-" + std::to_string(::getpid()));
        std::filesystem::remove_all(dir);
        std::filesystem::create_directories(dir / "backups");
        // The user's alone whatever the umask, as the programs make them.
        for (const auto& folder : {dir, dir / "backups"})
            std::filesystem::permissions(folder, std::filesystem::perms::owner_all);
        std::ofstream(dir / "backups" / "1A2B-20261216T120000.000Z.hex") << c.backup_text;
        uvix::HistoryEntry e{.time = "2026-12-16T12:00:00.000Z",
                             .action = "program",
                             .fpga_serial = A,
                             .uvix_serial = "1A2B",
                             .uvix_type = "UVIX One",
                             .source = std::nullopt,
                             .result = "",
                             .backup = std::nullopt,
                             .before_sha256 = hash(boards()[0].original),
                             .after_sha256 = c.after_hash,
                             .rolled_back = std::nullopt,
                             .forced_over = std::nullopt,
                             .last_written = std::nullopt,
                             .interrupted = false};
        if (c.named) e.backup = "1A2B-20261216T120000.000Z.hex";
        if (c.name == std::string_view("start line folded")) {
            auto start = e;
            start.interrupted = true;
            uvix::append_history(dir, start);
        }
        if (c.name == std::string_view("licence written again, area not read")) {
            e.after_sha256.reset();
            e.last_written = "license";
            e.rolled_back = false;
        }
        if (c.name == std::string_view("start line and no end")) e.interrupted = true;
        uvix::append_history(dir, e);
        if (!c.extra_line.empty()) std::ofstream(dir / "history.jsonl", std::ios::app) << c.extra_line;
        testing::internal::CaptureStderr();  // the reader says a skipped line there
        Figures f;
        check_journal(dir, state, answers, f);
        testing::internal::GetCapturedStderr();
        if (c.reported.empty()) {
            EXPECT_THAT(f.violations, testing::IsEmpty()) << c.name;
            EXPECT_EQ(f.journal_entries, 1) << c.name;
            EXPECT_EQ(f.journal_folded, c.name == std::string_view("start line folded") ? 1 : 0) << c.name;
            EXPECT_EQ(f.journal_hashes, c.name == std::string_view("licence written again, area not read") ? 0 : 1)
                << c.name;
            EXPECT_EQ(f.backups, 1) << c.name;
        } else {
            EXPECT_THAT(f.violations, testing::ElementsAre(HasSubstr(c.reported))) << c.name;
        }
        std::filesystem::remove_all(dir);
    }
    // An operation without its journal line.
    Figures f;
    auto two = answers;
    two.push_back({Op::read, A, -1, written});
    const auto dir = std::filesystem::temp_directory_path() / ("velkor-chaos-check-" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    check_journal(dir, state, two, f);
    EXPECT_THAT(f.violations, testing::ElementsAre(HasSubstr("0 program entries for 1 operations"),
                                                   HasSubstr("0 download entries for 1 operations")));
    std::filesystem::remove_all(dir);
}
