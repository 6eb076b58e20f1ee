// uvix-license and the board a licence file's name names: program's guard and choice of
// board, program-all over files and folders, and what the journal keeps of a forced write.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <uvix/history.h>
#include <uvix/operations.h>

#include "cli_run.h"
#include "records.h"
#include "sim_fixture.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Three boards: UVIX 1A2B, 3C4D and 5E6F; `faulty` refuses every write.
json three_boards(const std::string& faulty = "") {
    json boards = json::array();
    for (const auto& [fpga, device] : std::vector<std::pair<std::string, int>>{
             {"2140000A1B", 0x1A2B}, {"2140000C2D", 0x3C4D}, {"2140000E3F", 0x5E6F}}) {
        json extra{{"capability_word", "0x08080000"}, {"device_serial", device}, {"config_area", record_text(0)}};
        if (fpga == faulty) extra["faults"] = {{"write_result", 3}};
        boards.push_back(board(fpga, extra));
    }
    return boards;
}

// What a board holds: the state file has only the areas written since the start.
std::string held(const SimBoards& sim, const std::string& serial) {
    const auto area = sim.area(serial);
    return area.empty() ? record_text(0) : area;
}

std::size_t opens(const SimBoards& sim) {
    const auto calls = sim.calls();
    return std::count_if(calls.begin(), calls.end(),
                         [](const std::string& c) { return c.starts_with("OpenBySerial"); });
}

}  // namespace

TEST(CliMatch, ProgramRefusesAFileThatNamesAnotherBoardUnlessForced) {
    SimBoards sim(three_boards());
    const auto file = write(sim, "license_1A2B.hex", record_text(1)).string();

    auto run = cli_on_boards(sim, "program " + file + " 2140000C2D");
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err,
              "uvix-license: license_1A2B.hex is for UVIX 1A2B (2140000A1B), not for UVIX 3C4D (2140000C2D); "
              "--force programs it anyway\n");
    EXPECT_EQ(held(sim, "2140000C2D"), record_text(0));
    EXPECT_TRUE(uvix::license_history(std::nullopt, sim.quick()).value.entries.empty())
        << "a refused program is no operation";

    run = cli_on_boards(sim, "program " + file + " 2140000C2D --force --json");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(lines(run.err).front(),
              "license_1A2B.hex is for UVIX 1A2B (2140000A1B); programming UVIX 3C4D (2140000C2D) as --force asks");
    EXPECT_EQ(held(sim, "2140000C2D"), record_text(1));
    const auto entry = json::parse(run.out);
    EXPECT_EQ(entry["forced"], true);
    EXPECT_EQ(entry["named_board"], "1A2B");

    // The board it names takes it without a word.
    run = cli_on_boards(sim, "program " + file + " 2140000A1B --json");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_FALSE(json::parse(run.out).contains("forced"));

    const auto history = json::parse(cli_on_boards(sim, "history --json").out);
    ASSERT_EQ(history.size(), 2u);
    EXPECT_FALSE(history[0].contains("forced"));
    EXPECT_EQ(history[1]["forced"], true);
    EXPECT_EQ(history[1]["named_board"], "1A2B");
    EXPECT_EQ(history[1]["fpga_serial"], "2140000C2D");

    // A serial that is not listed is "another board" too.
    run = cli_on_boards(sim, "program " + file + " NOPE");
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err,
              "uvix-license: license_1A2B.hex is for UVIX 1A2B (2140000A1B), not for board NOPE; --force programs it "
              "anyway\n");
}

TEST(CliMatch, ProgramWithoutSerialTakesTheBoardTheFileNames) {
    SimBoards sim(three_boards());
    const struct {
        std::string file;
        int status;
        std::string board, said;
    } cases[] = {
        {"5e6f.hex", 0, "2140000E3F", "Board: UVIX 5E6F (2140000E3F), which 5e6f.hex names"},
        {"license_new.hex", 0, "2140000A1B", "Board: the first attached board, UVIX 1A2B (2140000A1B)"},
        {"license_9999.hex", 0, "2140000A1B", "Board: the first attached board, UVIX 1A2B (2140000A1B)"},
        {"1A2B_3C4D.hex", 2, "",
         "uvix-license: 1A2B_3C4D.hex names more than one attached board (UVIX 1A2B (2140000A1B), UVIX 3C4D "
         "(2140000C2D)); name the board to program with SERIAL"},
    };
    int seed = 10;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.file);
        const auto text = record_text(++seed);
        const auto run = cli_on_boards(sim, "program " + write(sim, c.file, text).string());
        EXPECT_EQ(run.status, c.status) << run.err;
        EXPECT_EQ(lines(run.err).front(), c.said);
        if (c.status == 0) {
            EXPECT_EQ(held(sim, c.board), text);
        }
    }
    EXPECT_EQ(held(sim, "2140000C2D"), record_text(0));
}

TEST(CliMatch, ProgramAllProgramsEveryMatchedBoardWithOneListing) {
    SimBoards sim(three_boards());
    const auto dir = fs::path(sim.resources()).parent_path();
    write(sim, "lab/license_1A2B.hex", record_text(1));
    write(sim, "lab/UVIX-3c4d_v2.HEX", record_text(2));
    write(sim, "lab/notes.hex", record_text(3));
    write(sim, "lab/license_5E6F.txt", record_text(4));
    write(sim, "lab/deeper/license_5E6F.hex", record_text(5));  // past one level: not looked at
    sim.clear_trace();

    // One board after another, in the listing's order.
    const auto run = cli_on_boards(
        sim, "program-all --jobs 1 " + (dir / "lab").string() + " " + (dir / "lab/license_1A2B.hex").string());
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const auto out = lines(run.out);
    ASSERT_EQ(out.size(), 5u) << run.out;
    EXPECT_TRUE(out[0].starts_with("UVIX 1A2B (2140000A1B): programmed with " +
                                   (dir / "lab/license_1A2B.hex").string() + "; backup kept: 1A2B-"))
        << out[0];
    EXPECT_TRUE(
        out[1].starts_with("UVIX 3C4D (2140000C2D): programmed with " + (dir / "lab/UVIX-3c4d_v2.HEX").string()))
        << out[1];
    EXPECT_EQ(out[2], "UVIX 5E6F (2140000E3F): no file");
    EXPECT_EQ(out[3], (dir / "lab/notes.hex").string() + ": names no listed board");
    EXPECT_EQ(out[4], "2 of 2 matched boards programmed, 1 without a file, 1 file names no listed board");
    EXPECT_EQ(held(sim, "2140000A1B"), record_text(1));
    EXPECT_EQ(held(sim, "2140000C2D"), record_text(2));
    EXPECT_EQ(held(sim, "2140000E3F"), record_text(0));
    // One listing (three opens) and one open per Program.
    EXPECT_EQ(opens(sim), 5u);
    const auto history = uvix::license_history(std::nullopt, sim.quick()).value.entries;
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].source, "UVIX-3c4d_v2.HEX");
    EXPECT_TRUE(history[0].backup);
}

TEST(CliMatch, ProgramAllLeavesAloneWhatItCannotDecideAndSaysWhy) {
    SimBoards sim(three_boards("2140000E3F"));
    const auto a = write(sim, "a_1A2B.hex", record_text(1)).string(),
               b = write(sim, "b_1A2B.hex", record_text(2)).string();
    const auto both = write(sim, "3C4D+5E6F.hex", record_text(3)).string();
    const auto e = write(sim, "5E6F.hex", record_text(4)).string(), c = write(sim, "3C4D.hex", record_text(5)).string();

    // The plan alone writes nothing.
    // One board after another: the lines in the listing's order.
    auto run =
        cli_on_boards(sim, "program-all " + a + " " + b + " " + both + " " + e + " " + c + " --dry-run --jobs 1");
    EXPECT_EQ(run.status, 1) << "a board with two files";
    EXPECT_EQ(lines(run.out),
              (std::vector<std::string>{
                  "UVIX 1A2B (2140000A1B): more than one file, left alone: " + a + ", " + b,
                  "UVIX 3C4D (2140000C2D): would be programmed with " + c,
                  "UVIX 5E6F (2140000E3F): would be programmed with " + e,
                  both + ": names more than one listed board, not used",
                  "2 boards would be programmed, 1 with more than one file, 1 file names more than one board",
              }));
    EXPECT_TRUE(uvix::license_history(std::nullopt, sim.quick()).value.entries.empty());
    EXPECT_EQ(held(sim, "2140000C2D"), record_text(0));

    run = cli_on_boards(sim, "program-all " + a + " " + b + " " + both + " " + e + " " + c + " --json");
    EXPECT_EQ(run.status, 1);
    const auto report = json::parse(run.out);
    EXPECT_EQ(report["dry_run"], false);
    EXPECT_EQ(report["ok"], false);
    ASSERT_EQ(report["boards"].size(), 3u);
    EXPECT_EQ(report["boards"][0]["status"], "several_files");
    EXPECT_EQ(report["boards"][0]["files"], json({a, b}));
    EXPECT_EQ(report["boards"][1]["status"], "programmed");
    EXPECT_EQ(report["boards"][1]["entry"]["source"], "3C4D.hex");
    EXPECT_EQ(report["boards"][2]["status"], "failed");
    EXPECT_EQ(report["boards"][2]["result"], "Failed to write license");
    EXPECT_EQ(report["boards"][2]["entry"]["rolled_back"], true);
    EXPECT_EQ(report["names_several"], json({both}));
    EXPECT_EQ(report["summary"]["programmed"], 1);
    EXPECT_EQ(report["summary"]["failed"], 1);
    EXPECT_EQ(held(sim, "2140000A1B"), record_text(0));
    EXPECT_EQ(held(sim, "2140000C2D"), record_text(5));
    EXPECT_EQ(held(sim, "2140000E3F"), record_text(0));

    // Nothing matched at all is no success; a path that is not there is a usage error.
    run = cli_on_boards(sim, "program-all " + write(sim, "old.hex", record_text(6)).string());
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(lines(run.out).back(),
              "0 of 0 matched boards programmed, 3 without a file, 1 file names no listed board");
    run = cli_on_boards(sim, "program-all /nonexistent/folder");
    EXPECT_EQ(run.status, 2);
    EXPECT_EQ(run.err, "uvix-license: no such file or folder: /nonexistent/folder\n");
}

// A folder's link that leads to no file (or a loop of links) is left out and named, as a
// FIFO or a folder inside it is left out; the rest of the folder is programmed.
TEST(CliMatch, ProgramAllLeavesOutAFoldersLinkToNoFile) {
    SimBoards sim(three_boards());
    const auto lab = fs::path(sim.resources()).parent_path() / "lab";
    write(sim, "lab/license_1A2B.hex", record_text(1));
    fs::create_symlink(lab / "gone.hex", lab / "license_3C4D.hex");
    fs::create_symlink(lab / "loop.hex", lab / "loop.hex");
    // A link to a file is that file.
    fs::create_symlink(write(sim, "elsewhere/new.hex", record_text(3)), lab / "link_5E6F.hex");
    ASSERT_EQ(::mkfifo((lab / "pipe_5E6F.hex").c_str(), 0600), 0);

    auto run = cli_on_boards(sim, "program-all --jobs 1 " + lab.string());
    EXPECT_EQ(run.status, 0) << run.out << run.err;
    const auto out = lines(run.out);
    ASSERT_EQ(out.size(), 6u) << run.out;
    EXPECT_TRUE(out[0].starts_with("UVIX 1A2B (2140000A1B): programmed with " + (lab / "license_1A2B.hex").string()))
        << out[0];
    EXPECT_EQ(out[1], "UVIX 3C4D (2140000C2D): no file");
    EXPECT_TRUE(out[2].starts_with("UVIX 5E6F (2140000E3F): programmed with " + (lab / "link_5E6F.hex").string()))
        << out[2];
    EXPECT_EQ(out[3], (lab / "license_3C4D.hex").string() + ": a link to no file, left out");
    EXPECT_EQ(out[4], (lab / "loop.hex").string() + ": a link to no file, left out");
    EXPECT_EQ(out[5], "2 of 2 matched boards programmed, 1 without a file, 2 links to no file left out");
    EXPECT_EQ(held(sim, "2140000E3F"), record_text(3));

    run = cli_on_boards(sim, "program-all " + lab.string() + " --dry-run --json");
    EXPECT_EQ(run.status, 0) << run.err;
    const auto report = json::parse(run.out);
    EXPECT_EQ(report["dangling"], json({(lab / "license_3C4D.hex").string(), (lab / "loop.hex").string()}));
    EXPECT_EQ(report["summary"]["dangling"], 2);
    // A folder of nothing but a link to no file is taken, not refused: no board is
    // matched (exit 1), and the report names the link.
    const auto only = fs::path(sim.resources()).parent_path() / "only";
    fs::create_directory(only);
    fs::create_symlink(only / "gone.hex", only / "license_1A2B.hex");
    run = cli_on_boards(sim, "program-all --jobs 1 " + only.string());
    EXPECT_EQ(run.status, 1) << run.out << run.err;
    EXPECT_EQ(run.err, "");
    EXPECT_EQ(lines(run.out), (std::vector<std::string>{
                                  "UVIX 1A2B (2140000A1B): no file",
                                  "UVIX 3C4D (2140000C2D): no file",
                                  "UVIX 5E6F (2140000E3F): no file",
                                  (only / "license_1A2B.hex").string() + ": a link to no file, left out",
                                  "0 of 0 matched boards programmed, 3 without a file, 1 link to no file left out",
                              }));
}

// restore SERIAL BACKUP writes only a backup that this board's history took, as the
// window's Restore does; --force writes another board's all the same, and the journal
// says so as it does for a forced Program.
TEST(CliMatch, RestoreRefusesAnotherBoardsBackupUnlessForced) {
    SimBoards sim(three_boards());
    ASSERT_EQ(cli_on_boards(sim, "program " + write(sim, "first.hex", record_text(1)).string() + " 2140000A1B").status,
              0);
    ASSERT_EQ(cli_on_boards(sim, "program " + write(sim, "second.hex", record_text(2)).string() + " 2140000C2D").status,
              0);
    const auto history = uvix::license_history(std::nullopt, sim.quick()).value.entries;
    ASSERT_EQ(history.size(), 2u);
    const auto of_1a2b = history[1].backup.value(), of_3c4d = history[0].backup.value();

    sim.clear_trace();
    for (const auto& name : {of_1a2b, std::string("3C4D-20260101T000000.000Z.hex")}) {
        const auto run = cli_on_boards(sim, "restore 2140000C2D " + name);
        EXPECT_EQ(run.status, 2) << name;
        EXPECT_EQ(run.err, "uvix-license: no such backup of this board: " + name +
                               " ('uvix-license history 2140000C2D' names its backups); --force restores it anyway\n");
    }
    EXPECT_EQ(opens(sim), 0u);
    EXPECT_EQ(held(sim, "2140000C2D"), record_text(2));
    EXPECT_EQ(uvix::license_history(std::nullopt, sim.quick()).value.entries.size(), 2u)
        << "a refused restore is no operation";

    auto run = cli_on_boards(sim, "restore 2140000C2D " + of_1a2b + " --force --json");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(lines(run.err).front(), of_1a2b + " is not a backup of board 2140000C2D; restoring it as --force asks");
    EXPECT_EQ(held(sim, "2140000C2D"), record_text(0)) << "what 1A2B held before its Program";
    auto entry = json::parse(run.out);
    EXPECT_EQ(entry["action"], "restore");
    EXPECT_EQ(entry["forced"], true);
    EXPECT_EQ(entry["named_board"], "1A2B");

    // Its own backup needs no --force, and is not journalled as forced.
    run = cli_on_boards(sim, "restore 2140000C2D " + of_3c4d + " --json");
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(held(sim, "2140000C2D"), record_text(0));
    EXPECT_FALSE(json::parse(run.out).contains("forced"));
}
