// uvix-license as a user runs it: output, files and exit status.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <uvix/history.h>
#include <uvix/operations.h>

#include <velkor/info_json.h>
#include "answers.h"
#include "cli_run.h"
#include "quick_timing.h"
#include "sim_fixture.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Runs the CLI on a pseudo-terminal (script(1)): standard output and error both arrive
// in what it prints.
std::string on_terminal(const SimBoards& sim, const std::string& args) {
    const auto out = sim.resources() + "/../tty.txt";
    const auto command = "script -qec '" + std::string(UVIX_LICENSE_EXE) + " " + args + "' /dev/null >" + out;
    EXPECT_EQ(std::system(command.c_str()) != -1, true);
    return slurp(out);
}

json two_boards() {
    return json::array({board("2140000A1B", {{"capability_word", "0x08080000"}, {"device_serial", 0x1A2B}}),
                        board("2140000C3D", {{"capability_word", "0x10020100"}, {"device_serial", 0x77}}),
                        board("DEAD", {{"faults", {{"stuck_busy", true}}}})});
}

}  // namespace

TEST(Cli, ListJsonIsTheDeviceListArray) {
    SimBoards sim(two_boards());
    const auto run = cli(sim, "list --json --resources " + sim.resources());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(json::parse(run.out), json(uvix::get_uvix_info(sim.resources(), sim.quick()).value));
    EXPECT_EQ(json::parse(run.out)[2]["uvix_type"], "Unknown");
}

TEST(Cli, ListShowsEveryRecord) {
    SimBoards sim(two_boards());
    const auto run = cli(sim, "list --resources " + sim.resources());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_NE(run.out.find("UVIX One"), std::string::npos);
    EXPECT_NE(run.out.find("1A2B"), std::string::npos);
    EXPECT_NE(run.out.find("256/1024"), std::string::npos);
    EXPECT_NE(run.out.find("32/32"), std::string::npos);
    EXPECT_NE(run.out.find("Unknown"), std::string::npos);
    EXPECT_NE(run.out.find("DEAD"), std::string::npos);
}

TEST(Cli, ProgramThenReadRoundTrips) {
    SimBoards sim(two_boards());
    const auto licence = sim.resources() + "/../licence.hex";
    std::ofstream(licence) << record_text(5) << "\n";
    auto run = cli(sim, "program " + licence + " 2140000C3D --resources " + sim.resources());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(sim.area("2140000C3D"), record_text(5));

    run = cli(sim, "read 2140000C3D --resources " + sim.resources());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, record_text(5) + "\n");

    const auto saved = sim.resources() + "/../saved.hex";
    run = cli(sim, "read 2140000C3D --output " + saved + " --resources " + sim.resources());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(slurp(saved), record_text(5)) << "the file holds the record without a line feed";
}

TEST(Cli, ExitStatusAndMessages) {
    SimBoards sim(two_boards());
    const auto res = " --resources " + sim.resources();
    const auto bad = sim.resources() + "/../bad.hex";
    std::ofstream(bad) << "zzzzzzzz";
    const struct {
        std::string args;
        int status;
        std::string err;
    } cases[] = {
        {"read NOPE" + res, 1, "Device could not be opened.  Is one connected?\n"},
        {"program " + bad + " 2140000A1B" + res, 1, "Invalid File Content\n"},
        {"read DEAD" + res, 1, "MCU is not idle\n"},
        {"program /nonexistent/licence.hex" + res, 2,
         "uvix-license: cannot read license file /nonexistent/licence.hex: No such file or directory\n"},
        {"program " + sim.resources() + res, 2, ""},
        {"program", 2, ""},
        {"frobnicate", 2, ""},
        {"list extra", 2, ""},
        {"list --progress=json", 2, ""},
        {"history --progress=json", 2, ""},
        {"restore" + res, 2, ""},
        {"restore A B C" + res, 2, ""},
        {"history A B", 2, ""},
        {"history --output x", 2, ""},
        {"", 2, ""},
    };
    for (const auto& c : cases) {
        const auto run = cli(sim, c.args);
        EXPECT_EQ(run.status, c.status) << c.args << ": " << run.err;
        if (!c.err.empty()) {
            EXPECT_EQ(run.err, c.err) << c.args;
        } else {
            EXPECT_FALSE(run.err.empty()) << c.args << ": a clear message";
        }
    }
    EXPECT_EQ(cli(sim, "--version").out, "uvix-license " VELKOR_VERSION "\n");
    EXPECT_EQ(cli(sim, "--help").status, 0);
}

// A licence file is read with bounds, whole, before any board is opened: a regular file
// only (a FIFO or a device is neither waited on nor read), at most 1 MiB, holding a
// record that a board can take. Anything else is a file error, for program and
// program-all alike.
TEST(Cli, ALicenceFileOutOfBoundsIsRefusedBeforeAnyBoard) {
    SimBoards sim(two_boards());
    const auto dir = fs::path(sim.resources()).parent_path();
    const auto fifo = (dir / "waiting_1A2B.hex").string();
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    fs::create_directory(dir / "folder.hex");
    std::ofstream(dir / "large.hex") << std::string(1024 * 1024 + 8, '0');
    std::ofstream(dir / "whole.hex") << std::string(1024 * 1024, '0');  // at the cap: 131072 words
    std::ofstream(dir / "empty.hex");
    std::ofstream(dir / "newline.hex") << "\n";
    std::ofstream(dir / "ragged.hex") << record_text(5).substr(0, 1054) << "\n";
    fs::create_directory(dir / "lab");
    std::ofstream(dir / "lab/license_1A2B.hex") << record_text(5).substr(0, 1046);

    const std::string not_regular = "it is not a regular file (a FIFO, a socket or a device)";
    const struct {
        std::string path;
        std::string why;
        bool program_all;  // program-all takes a folder as a folder, and refuses a path not there itself
    } cases[] = {
        {fifo, not_regular, true},
        {"/dev/zero", not_regular, true},
        {"/dev/null", not_regular, true},
        {(dir / "folder.hex").string(), "it is a folder, not a file", false},
        {(dir / "large.hex").string(), "it is larger than 1024 KiB, far larger than a license file", true},
        {(dir / "empty.hex").string(), "it holds no license record", true},
        {(dir / "newline.hex").string(), "it holds no license record", true},
        {(dir / "ragged.hex").string(), "its record of 527 bytes is not whole 4-byte words, which no board can take",
         true},
        {(dir / "lab/license_1A2B.hex").string(),
         "its record of 523 bytes is not whole 4-byte words, which no board can take", true},
    };
    for (const auto& c : cases) {
        std::vector<std::string> commands{"program " + c.path + " 2140000A1B"};
        if (c.program_all) commands.push_back("program-all " + c.path);
        if (c.path.ends_with("lab/license_1A2B.hex")) commands.push_back("program-all " + (dir / "lab").string());
        for (const auto& command : commands) {
            sim.clear_trace();
            // Bounded, so that a read that waits for ever fails here instead of hanging.
            const auto run = run_shell(
                "timeout 60 " + std::string(UVIX_LICENSE_EXE) + " " + command + " --resources " + sim.resources(), dir);
            EXPECT_EQ(run.status, 2) << command << ": " << run.err;
            EXPECT_EQ(run.err, "uvix-license: cannot read license file " + c.path + ": " + c.why + "\n") << command;
            EXPECT_EQ(run.out, "") << command;
            for (const auto& call : sim.calls()) EXPECT_FALSE(call.starts_with("OpenBySerial")) << command;
        }
    }
    EXPECT_TRUE(uvix::license_history(std::nullopt, sim.quick()).value.entries.empty())
        << "a refused file is no operation";

    // A file of exactly 1 MiB is within the cap: no file error, the board is opened and
    // answers for itself (the Program is journalled).
    const auto run = cli(sim, "program " + (dir / "whole.hex").string() + " 2140000A1B --resources " + sim.resources());
    EXPECT_NE(run.status, 2) << run.err;
    EXPECT_EQ(uvix::license_history(std::nullopt, sim.quick()).value.entries.size(), 1u);
}

// A board's serial and a file's name may hold terminal controls: whatever uvix-license
// prints of them shows those bytes escaped, and list --serials leaves such a serial out.
TEST(Cli, ControlBytesFromABoardOrAFileAreShownEscaped) {
    const std::string serial =
                          "\x1b[2J\x07"
                          "AB",
                      shown = "\\x1b[2J\\x07AB";
    const std::string quoted = "\"$(printf '\\033[2J\\007AB')\"";  // the serial, as a shell word
    SimBoards sim(json::array({board(serial, {{"capability_word", "0x08080000"}, {"device_serial", 0x1A2B}})}));
    const auto dir = fs::path(sim.resources()).parent_path();
    const auto res = " --resources " + sim.resources();
    fs::create_directory(dir / "lab");
    const auto file = dir / "lab" / "license_1A2B\x1b]0;title\x07.hex";
    std::ofstream(file) << record_text(5);
    const auto shown_file = (dir / "lab").string() + "/license_1A2B\\x1b]0;title\\x07.hex";

    const struct {
        std::string args, expected;  // expected: a line of what it prints
    } cases[] = {
        {"list" + res, "UVIX One   1A2B         " + shown},
        {"read " + quoted + res, ""},
        {"history", "  " + shown + "     download"},
        {"program \"" + file.string() + "\"" + res,
         "Board: UVIX 1A2B (" + shown + "), which license_1A2B\\x1b]0;title\\x07.hex names"},
        {"program-all " + (dir / "lab").string() + " --dry-run" + res,
         "UVIX 1A2B (" + shown + "): already holds the license of " + shown_file},
        {"restore " + quoted + " \"$(printf 'no\\033.hex')\"", "no\\x1b.hex"},
    };
    for (const auto& c : cases) {
        const auto run = cli(sim, c.args);
        const auto printed = run.out + run.err;
        EXPECT_EQ(printed.find_first_of("\x1b\x07"), std::string::npos) << c.args << ":\n" << printed;
        EXPECT_NE(printed.find(c.expected), std::string::npos) << c.args << ":\n" << printed;
    }
    const auto run = cli(sim, "list --serials");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "") << "a serial that is not printable ASCII is no word to complete";
}

// APPDIR or APPIMAGE outside a mounted AppImage would choose the FPGA design loaded into
// the boards: every command is refused as the application refuses to start, before any
// board is touched.
TEST(Cli, AppDirOutsideAnAppImageIsRefusedBeforeAnyBoard) {
    SimBoards sim(two_boards());
    const auto license = sim.resources() + "/../license.hex";
    std::ofstream(license) << record_text(5);
    for (const std::string variable : {"APPDIR", "APPIMAGE"}) {
        for (const std::string& args :
             std::vector<std::string>{"program " + license + " 2140000A1B", "list", "read 2140000A1B", "list --serials",
                                      "doctor", "history"}) {
            const auto run = cli(sim, args, variable + "=/somewhere ");
            EXPECT_EQ(run.status, 2) << variable << " " << args;
            EXPECT_EQ(run.err,
                      "`APPDIR` or `APPIMAGE` environment variable found but this application was not detected as an "
                      "AppImage; this might be a security issue.\n")
                << variable << " " << args;
            EXPECT_EQ(run.out, "");
        }
    }
    EXPECT_EQ(sim.raw_trace(), std::vector<std::string>{});
    EXPECT_EQ(sim.area("2140000A1B"), "");
}

// --verbose shows the device layer's log; the message stays the last line of stderr.
TEST(Cli, VerboseShowsTheDeviceLog) {
    ::unsetenv("G_MESSAGES_DEBUG");
    SimBoards sim(two_boards());
    const auto res = " --resources " + sim.resources();

    auto run = cli(sim, "list" + res);
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.err, "");
    run = cli(sim, "list --json --verbose" + res);
    EXPECT_EQ(run.status, 0);
    EXPECT_NE(run.err.find("board DEAD is listed as Unknown: MCU is not idle"), std::string::npos) << run.err;
    EXPECT_EQ(json::parse(run.out).size(), 3u) << "standard output holds only the answer";

    run = cli(sim, "--verbose read DEAD" + res);
    EXPECT_EQ(run.status, 1);
    ASSERT_TRUE(run.err.ends_with("\nMCU is not idle\n")) << run.err;
    EXPECT_NE(run.err.find("DEAD"), run.err.rfind("MCU is not idle")) << "log lines come before the message";

    const auto licence = sim.resources() + "/../licence.hex";
    std::ofstream(licence) << record_text(5);
    run = cli(sim, "program " + licence + " NOPE --verbose" + res);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("program of NOPE failed: open: Device could not be opened."), std::string::npos) << run.err;
    EXPECT_TRUE(run.err.ends_with("\nDevice could not be opened.  Is one connected?\n")) << run.err;
    run = cli(sim, "program " + licence + " NOPE" + res);
    EXPECT_EQ(run.err, "Device could not be opened.  Is one connected?\n");

    EXPECT_NE(cli(sim, "--help").out.find("--verbose"), std::string::npos);
}

// Program keeps a backup and says which; history lists what was done, newest first;
// restore puts the backup back.
TEST(Cli, ProgramHistoryAndRestore) {
    SimBoards sim(two_boards());
    const auto res = " --resources " + sim.resources();
    const auto licence = sim.resources() + "/../licence.hex";
    std::ofstream(licence) << record_text(5);
    const auto old_area = record_or_message(uvix::read_license(sim.resources(), "2140000C3D", sim.quick()));

    auto run = cli(sim, "program " + licence + " 2140000C3D" + res);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "License upload successfully\n");
    const auto programmed = uvix::license_history("2140000C3D", sim.quick()).value.entries.at(0);
    ASSERT_TRUE(programmed.backup);
    EXPECT_EQ(run.err, "Backup kept: " + *programmed.backup + "\n");
    EXPECT_EQ(programmed.source, "licence.hex");

    run = cli(sim, "history");
    ASSERT_EQ(run.status, 0) << run.err;
    const auto table = lines(run.out);
    ASSERT_EQ(table.size(), 3u) << run.out;
    EXPECT_TRUE(table[0].starts_with("Time")) << table[0];
    EXPECT_NE(table[1].find("2140000C3D  program   " + *programmed.backup), std::string::npos) << table[1];
    EXPECT_TRUE(table[1].ends_with("  OK")) << table[1];
    EXPECT_NE(table[2].find("download"), std::string::npos) << "the read before, below it: " << table[2];

    run = cli(sim, "restore 2140000C3D --json" + res);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(record_or_message(uvix::read_license(sim.resources(), "2140000C3D", sim.quick())), old_area);
    const auto restored = json::parse(run.out);
    EXPECT_EQ(restored["action"], "restore");
    EXPECT_EQ(restored["source"], *programmed.backup);
    EXPECT_EQ(restored, json(uvix::license_history("2140000C3D", sim.quick()).value.entries.at(1)))
        << "the journal entry, as written";

    run = cli(sim, "history 2140000A1B --json");
    EXPECT_EQ(json::parse(run.out), json::array());
    run = cli(sim, "history 2140000C3D --json");
    EXPECT_EQ(json::parse(run.out), json(uvix::license_history("2140000C3D", sim.quick()).value.entries));
    EXPECT_EQ(json::parse(run.out).size(), 4u) << "read, program, restore and the read above";

    run = cli(sim, "restore 2140000A1B" + res);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.err, "No backup of the board 2140000A1B was found\n");
}

// After a failed write stderr says whether the previous licence was put back; the
// message stays its last line and the exit status 1.
TEST(Cli, AFailedProgramSaysWhetherTheOldLicenceIsBack) {
    const struct {
        int corrupt_writes;
        std::string note;
    } cases[] = {
        {1, "The board holds its previous license."},
        // the backup written back is damaged too: the licence goes in once more
        {2,
         "The previous license could not be put back; the board was given this license once more. Its backup "
         "stays: uvix-license restore A "},
        // nothing could be written back at all (the roll-back's own read fails)
        {-1, "The previous license could not be put back; its backup stays: uvix-license restore A "},
    };
    for (const auto& c : cases) {
        const json faults = c.corrupt_writes > 0 ? json{{"corrupt_writes", c.corrupt_writes}}
                                                 : json{{"pipe_out_short", true}, {"spared_reads", 2}};
        SimBoards sim(json::array({board("A", {{"faults", faults}})}));
        const auto licence = sim.resources() + "/../licence.hex";
        std::ofstream(licence) << record_text(5);
        const auto run = cli(sim, "program " + licence + " A --json --resources " + sim.resources());
        EXPECT_EQ(run.status, 1);
        const auto err = lines(run.err);
        ASSERT_EQ(err.size(), 3u) << run.err;
        EXPECT_TRUE(err[0].starts_with("Backup kept: ")) << err[0];
        EXPECT_TRUE(err[1].starts_with(c.note)) << err[1];
        EXPECT_EQ(err[2], c.corrupt_writes > 0 ? "Failed to verify license" : "Failed to read firmware");
        const auto entry = json::parse(run.out);
        EXPECT_EQ(entry["rolled_back"], c.corrupt_writes == 1);
        EXPECT_EQ(err[0], "Backup kept: " + entry["backup"].get<std::string>());
    }
}

TEST(Cli, ReadJsonCarriesTheRecord) {
    SimBoards sim(two_boards());
    const auto run = cli(sim, "read 2140000A1B --json --resources " + sim.resources());
    ASSERT_EQ(run.status, 0) << run.err;
    const auto entry = json::parse(run.out);
    EXPECT_EQ(entry["action"], "download");
    EXPECT_EQ(entry["record"], std::string(1056, '0'));
    EXPECT_EQ(entry["uvix_serial"], "1A2B");
    EXPECT_EQ(run.err, "");
}

// A terminal gets one line rewritten in place and cleared before the result; a pipe
// gets nothing extra; --progress=json one object per step.
TEST(Cli, ProgressOnATerminalAPipeAndAsJson) {
    SimBoards sim(two_boards());
    const auto res = " --resources " + sim.resources();
    const auto licence = sim.resources() + "/../licence.hex";
    std::ofstream(licence) << record_text(5);

    const auto tty = on_terminal(sim, "program " + licence + " 2140000A1B" + res);
    for (const char* step : {"\r\033[Kopening   0%", "\r\033[Kbacking up", "\r\033[Kwriting", "\r\033[Kfinished 100%"})
        EXPECT_NE(tty.find(step), std::string::npos) << step << " in " << json(tty).dump();
    EXPECT_NE(tty.find("100%\r\033[KBackup kept: "), std::string::npos) << "cleared before the notes";
    EXPECT_TRUE(tty.ends_with("\nLicense upload successfully\r\n")) << json(tty).dump();
    const auto failed = on_terminal(sim, "read NOPE" + res);
    EXPECT_TRUE(failed.ends_with("\r\033[KDevice could not be opened.  Is one connected?\r\n")) << json(failed).dump();

    auto run = cli(sim, "program " + licence + " 2140000A1B --rewrite" + res);
    ASSERT_EQ(run.status, 0);
    EXPECT_EQ(run.err.find('\r'), std::string::npos) << json(run.err).dump();
    EXPECT_EQ(lines(run.err).size(), 1u) << run.err;

    run = cli(sim, "read 2140000A1B --progress=json" + res);
    ASSERT_EQ(run.status, 0);
    std::vector<std::string> steps;
    for (const auto& line : lines(run.err)) {
        const auto event = json::parse(line);
        EXPECT_EQ(event["type"], "progress");
        EXPECT_EQ(event["operation"], "download");
        EXPECT_EQ(event["fpga_serial"], "2140000A1B");
        steps.push_back(event["step"]);
    }
    EXPECT_EQ(steps, (std::vector<std::string>{"opening", "loading", "waiting", "reading", "finished"}));
    EXPECT_EQ(run.out, record_text(5) + "\n") << "standard output holds only the record";

    run = cli(sim, "program " + licence + " NOPE --progress=json" + res);
    EXPECT_EQ(run.status, 1);
    const auto err = lines(run.err);
    ASSERT_GE(err.size(), 2u);
    EXPECT_EQ(json::parse(err[err.size() - 2])["step"], "failed");
    EXPECT_EQ(err.back(), "Device could not be opened.  Is one connected?");
}

TEST(Cli, HistorySkipsATornLineAndSaysSoOnce) {
    SimBoards sim(two_boards());
    ASSERT_EQ(record_or_message(uvix::read_license(sim.resources(), "2140000A1B", sim.quick())).size(), 1056u);
    std::ofstream(sim.state_folder() / uvix::history_file_name, std::ios::app) << "{\"time\":\"2026-";
    const auto run = cli(sim, "history");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(lines(run.out).size(), 2u) << run.out;
    EXPECT_EQ(lines(run.err).size(), 1u) << run.err;
    EXPECT_NE(run.err.find("skipped 1 line(s)"), std::string::npos) << run.err;
}

// A journal that is there but cannot be read is said, with exit status 1, not shown as an
// empty history; a listing has nothing to add from it and lists as ever.
TEST(Cli, AHistoryThatCannotBeReadIsAFailure) {
    SimBoards sim(two_boards());
    std::filesystem::create_directories(sim.state_folder() /
                                        uvix::history_file_name);  // a folder where the file belongs
    auto run = cli(sim, "history");
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.out, "");
    EXPECT_TRUE(run.err.starts_with("uvix-license: Could not read the history ")) << run.err;
    run = cli(sim, "list --json --resources " + sim.resources());
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(json::parse(run.out), json(uvix::get_uvix_info(sim.resources(), sim.quick()).value));
}

// A Program whose closing line never came (the process was killed): history shows it as
// interrupted, list says so on standard error with the restore to run, and restore
// without a name puts back the record the board held before it.
TEST(Cli, AnInterruptedProgramIsShownAndUndone) {
    SimBoards sim(two_boards());
    const auto res = " --resources " + sim.resources();
    const auto licence = sim.resources() + "/../licence.hex";
    std::ofstream(licence) << record_text(5);
    const auto old_area = record_or_message(uvix::read_license(sim.resources(), "2140000C3D", sim.quick()));
    ASSERT_EQ(cli(sim, "program " + licence + " 2140000C3D" + res).status, 0);
    const auto journal_path = sim.state_folder() / uvix::history_file_name;
    auto text = slurp(journal_path);
    text.pop_back();
    text.erase(text.rfind('\n') + 1);  // the closing line, gone with the kill
    std::ofstream(journal_path, std::ios::trunc) << text;
    const auto killed = uvix::license_history("2140000C3D", sim.quick()).value.entries.at(0);
    ASSERT_TRUE(killed.interrupted);
    ASSERT_TRUE(killed.backup);

    auto run = cli(sim, "history 2140000C3D");
    const auto table = lines(run.out);
    ASSERT_GE(table.size(), 2u) << run.out;
    EXPECT_NE(table[1].find("program   " + *killed.backup), std::string::npos) << table[1];
    EXPECT_TRUE(table[1].ends_with("  interrupted (did not finish)")) << table[1];
    run = cli(sim, "history 2140000C3D --json");
    EXPECT_EQ(json::parse(run.out).at(0)["interrupted"], true);
    EXPECT_EQ(json::parse(run.out).at(0)["result"], nullptr);

    run = cli(sim, "list" + res);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(lines(run.out).size(), 4u) << "the table as always: " << run.out;
    const auto notes = lines(run.err);
    ASSERT_EQ(notes.size(), 1u) << run.err;
    EXPECT_TRUE(notes[0].starts_with("uvix-license: the last program of UVIX 77 (2140000C3D) did not finish ("))
        << notes[0];
    EXPECT_TRUE(notes[0].ends_with("). Its previous license is kept: uvix-license restore 2140000C3D")) << notes[0];
    run = cli(sim, "list --json" + res);
    EXPECT_EQ(lines(run.err).size(), 1u) << "said with --json too: " << run.err;

    run = cli(sim, "restore 2140000C3D" + res);
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(record_or_message(uvix::read_license(sim.resources(), "2140000C3D", sim.quick())), old_area);
    EXPECT_EQ(uvix::license_history("2140000C3D", sim.quick()).value.entries.at(1).source, killed.backup)
        << "below the read above";
    run = cli(sim, "list" + res);
    EXPECT_EQ(run.err, "") << "the Restore finished the board's last write";
}

// history --csv: a header, then one row an operation, oldest first, quoted as RFC 4180
// has it; the CLI's lines name who wrote them, a line without that (an earlier
// version's) leaves those fields empty.
TEST(Cli, HistoryAsCsvForASpreadsheet) {
    SimBoards sim(two_boards());
    ASSERT_EQ(record_or_message(uvix::read_license(sim.resources(), "2140000A1B", sim.quick())).size(), 1056u);
    const auto licence = sim.resources() + "/../=1+1,\"q\".hex";
    std::ofstream(licence) << record_text(5);
    auto run = cli(sim, "program '" + licence + "' 2140000C3D --resources " + sim.resources());
    ASSERT_EQ(run.status, 0) << run.err;

    run = cli(sim, "history --csv");
    ASSERT_EQ(run.status, 0) << run.err;
    const auto rows = lines(run.out);
    ASSERT_EQ(rows.size(), 3u) << run.out;
    for (const auto& row : rows) EXPECT_TRUE(row.ends_with('\r')) << "CRLF line ends";
    EXPECT_EQ(rows[0],
              "time,action,fpga_serial,uvix_serial,uvix_type,source,result,backup,before_sha256,after_sha256,"
              "rolled_back,forced,named_board,last_written,interrupted,user,uid,host,program,version,front_end\r");
    const auto entries = uvix::license_history(std::nullopt, sim.quick()).value.entries;  // newest first
    ASSERT_EQ(entries.size(), 2u);
    const auto& download = entries[1];
    EXPECT_EQ(rows[1], download.time + ",download,2140000A1B,1A2B,UVIX One,,,," + *download.before_sha256 + "," +
                           *download.after_sha256 + ",,,,,,,,,,,\r");
    const auto& program = entries[0];
    ASSERT_TRUE(program.author);
    const auto me = uvix::this_process("uvix-license", VELKOR_VERSION, "cli");
    EXPECT_EQ(*program.author, me);
    EXPECT_EQ(rows[2], program.time + ",program,2140000C3D,77,UVIX Core,\"'=1+1,\"\"q\"\".hex\",," + *program.backup +
                           "," + *program.before_sha256 + "," + *program.after_sha256 + ",,,,,," + me.user + "," +
                           std::to_string(me.uid) + "," + me.host + ",uvix-license," VELKOR_VERSION ",cli\r");

    run = cli(sim, "history 2140000A1B --csv");
    EXPECT_EQ(lines(run.out).size(), 2u) << run.out;
    run = cli(sim, "history --csv --json");
    EXPECT_EQ(run.status, 2);
}
