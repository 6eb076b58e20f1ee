// uvix-license as a user runs it: output, files and exit status.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>

#include <gtest/gtest.h>
#include <sys/wait.h>

#include <uvix/operations.h>

#include <velkor/info_json.h>
#include "sim_fixture.h"

using nlohmann::json;

namespace {

struct Run {
    int status;
    std::string out, err;
};

std::string slurp(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

// Runs the CLI with the given arguments (already shell-quoted where needed).
Run cli(const SimBoards& sim, const std::string& args) {
    const auto out = sim.resources() + "/../out.txt", err = sim.resources() + "/../err.txt";
    const auto command = std::string(UVIX_LICENSE_EXE) + " " + args + " >" + out + " 2>" + err;
    const int raw = std::system(command.c_str());
    return {WIFEXITED(raw) ? WEXITSTATUS(raw) : -1, slurp(out), slurp(err)};
}

std::string record_text() {
    std::string s;
    for (int i = 0; i < 528; ++i) s += fmt::format("{:02x}", (i * 5 + 1) & 0xFF);
    return s;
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
    EXPECT_EQ(json::parse(run.out), json(uvix::get_uvix_info(sim.resources())));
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
    std::ofstream(licence) << record_text() << "\n";
    auto run = cli(sim, "program " + licence + " 2140000C3D --resources " + sim.resources());
    ASSERT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(sim.area("2140000C3D"), record_text());

    run = cli(sim, "read 2140000C3D --resources " + sim.resources());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.out, record_text() + "\n");

    const auto saved = sim.resources() + "/../saved.hex";
    run = cli(sim, "read 2140000C3D --output " + saved + " --resources " + sim.resources());
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(slurp(saved), record_text()) << "the file holds the record without a line feed";
}

TEST(Cli, ExitStatusAndMessages) {
    SimBoards sim(two_boards());
    const auto res = " --resources " + sim.resources();
    const auto bad = sim.resources() + "/../bad.hex";
    std::ofstream(bad) << "zz";
    const struct {
        std::string args;
        int status;
        std::string err;
    } cases[] = {
        {"read NOPE" + res, 1, "Device could not be opened.  Is one connected?\n"},
        {"program " + bad + " 2140000A1B" + res, 1, "Invalid File Content\n"},
        {"read DEAD" + res, 1, "MCU is not idle\n"},
        {"program /nonexistent/licence.hex" + res, 2, ""},
        {"program " + sim.resources() + res, 2, ""},
        {"program", 2, ""},
        {"frobnicate", 2, ""},
        {"list extra", 2, ""},
        {"read --json", 2, ""},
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
    EXPECT_EQ(cli(sim, "--version").out, "uvix-license 0.1.3\n");
    EXPECT_EQ(cli(sim, "--help").status, 0);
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
    std::ofstream(licence) << record_text();
    run = cli(sim, "program " + licence + " NOPE --verbose" + res);
    EXPECT_EQ(run.status, 1);
    EXPECT_NE(run.err.find("upload to NOPE failed at open: Device could not be opened."), std::string::npos) << run.err;
    EXPECT_TRUE(run.err.ends_with("\nDevice could not be opened.  Is one connected?\n")) << run.err;
    run = cli(sim, "program " + licence + " NOPE" + res);
    EXPECT_EQ(run.err, "Device could not be opened.  Is one connected?\n");

    EXPECT_NE(cli(sim, "--help").out.find("--verbose"), std::string::npos);
}
