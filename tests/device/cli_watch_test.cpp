// uvix-license watch over simulated boards plugged in and out while it runs: the
// simulator takes a changed config as the boards attached from then on, and its state file
// keeps what each board holds.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>

#include <uvix/history.h>
#include <uvix/journal.h>

#include "output.h"
#include "records.h"
#include "sim_fixture.h"

extern char** environ;

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

json uvix_board(const std::string& fpga, int device, json extra = json::object()) {
    json b =
        board(fpga, {{"capability_word", "0x08080000"}, {"device_serial", device}, {"config_area", record_text(0)}});
    b.update(extra);
    return b;
}

// The boards attached from now on.
void plug(const SimBoards& sim, json boards) {
    const json config{{"trace", sim.trace_path()}, {"state", sim.state_path()}, {"boards", std::move(boards)}};
    const auto next = sim.config_path() + ".next";
    std::ofstream(next) << config.dump(2);
    fs::rename(next, sim.config_path());
}

// uvix-license watch in the background, its output in files.
class Watch {
public:
    Watch(const SimBoards& sim, std::vector<std::string> args) : dir_(fs::path(sim.resources()).parent_path()) {
        args.insert(args.begin(), {UVIX_LICENSE_EXE, "watch"});
        args.insert(args.end(), {"--resources", sim.resources()});
        std::vector<char*> argv;
        for (auto& a : args) argv.push_back(a.data());
        argv.push_back(nullptr);
        posix_spawn_file_actions_t files;
        posix_spawn_file_actions_init(&files);
        posix_spawn_file_actions_addopen(&files, 1, (dir_ / "watch.out").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        posix_spawn_file_actions_addopen(&files, 2, (dir_ / "watch.err").c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
        EXPECT_EQ(posix_spawn(&pid_, argv[0], &files, nullptr, argv.data(), environ), 0);
        posix_spawn_file_actions_destroy(&files);
    }
    ~Watch() {
        if (pid_ > 0) stop();
    }

    std::string out() const { return slurp(dir_ / "watch.out"); }
    std::string err() const { return slurp(dir_ / "watch.err"); }

    // Waits until standard output holds `text` (a guard of a minute against a hang; it
    // takes well under a second).
    bool shows(const std::string& text) const {
        const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
        while (out().find(text) == std::string::npos) {
            if (std::chrono::steady_clock::now() > until) return false;
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
        }
        return true;
    }

    // Ctrl-C, then the exit status.
    int stop() {
        ::kill(pid_, SIGINT);
        int raw = 0;
        ::waitpid(pid_, &raw, 0);
        pid_ = -1;
        return WIFEXITED(raw) ? WEXITSTATUS(raw) : -1;
    }

private:
    fs::path dir_;
    pid_t pid_ = -1;
};

std::size_t opens_of(const SimBoards& sim, const std::string& serial) {
    const auto calls = sim.calls();
    return std::count(calls.begin(), calls.end(), "OpenBySerial \"" + serial + "\" -> 0");
}

}  // namespace

TEST(CliWatch, LicensesEachBoardAsItIsPluggedIn) {
    // 1A2B is attached before the watch starts and already holds its licence.
    SimBoards sim(json::array({uvix_board("2140000A1B", 0x1A2B, {{"config_area", record_text(1)}})}));
    const auto dir = fs::path(sim.resources()).parent_path();
    fs::create_directories(dir / "lab");
    std::ofstream(dir / "lab" / "license_1A2B.hex") << record_text(1);
    std::ofstream(dir / "lab" / "license_3C4D.hex") << record_text(2);

    Watch watch(sim, {(dir / "lab").string()});
    ASSERT_TRUE(watch.shows("UVIX 1A2B (2140000A1B): already holds the license of")) << watch.out() << watch.err();

    // Two more plugged in: one a file names, one no file names.
    plug(sim, json::array({uvix_board("2140000A1B", 0x1A2B), uvix_board("2140000C2D", 0x3C4D),
                           uvix_board("2140000E3F", 0x5E6F)}));
    ASSERT_TRUE(watch.shows("UVIX 3C4D (2140000C2D): programmed with " + (dir / "lab" / "license_3C4D.hex").string()))
        << watch.out();
    ASSERT_TRUE(watch.shows("UVIX 5E6F (2140000E3F): no file; left alone")) << watch.out();
    EXPECT_EQ(sim.area("2140000C2D"), record_text(2));

    // Unplugged and plugged again: left alone, and never opened again while it waits.
    plug(sim, json::array({uvix_board("2140000E3F", 0x5E6F)}));
    ASSERT_TRUE(watch.shows("Board 2140000C2D: unplugged")) << watch.out();
    plug(sim, json::array({uvix_board("2140000C2D", 0x3C4D), uvix_board("2140000E3F", 0x5E6F)}));
    ASSERT_TRUE(watch.shows("Board 2140000C2D: attached again; licensed already in this watch, left alone"))
        << watch.out();

    EXPECT_EQ(watch.stop(), 0) << watch.err();
    EXPECT_TRUE(watch.out().ends_with(
        "2 of 2 matched boards licensed (1 programmed, 1 held its license already), 1 without a file\n"))
        << watch.out();
    EXPECT_EQ(opens_of(sim, "2140000A1B"), 2u) << "identified and compared, nothing more";
    EXPECT_EQ(opens_of(sim, "2140000C2D"), 2u) << "identified and programmed, nothing more";
    EXPECT_EQ(opens_of(sim, "2140000E3F"), 1u) << "identified only";
    const auto history = uvix::read_history(sim.state_folder()).entries;
    ASSERT_EQ(history.size(), 2u);
    EXPECT_EQ(history[0].result, "unchanged");
    EXPECT_EQ(history[1].result, "");
}

TEST(CliWatch, JsonAndAFailedBoard) {
    SimBoards sim(json::array({uvix_board("2140000A1B", 0x1A2B, {{"faults", {{"write_result", 3}}}})}));
    const auto dir = fs::path(sim.resources()).parent_path();
    std::ofstream(dir / "license_1A2B.hex") << record_text(1);

    Watch watch(sim, {(dir / "license_1A2B.hex").string(), "--json"});
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (watch.err().find("failed with") == std::string::npos && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(watch.stop(), 1);
    const auto report = json::parse(watch.out());
    ASSERT_EQ(report["boards"].size(), 1u);
    EXPECT_EQ(report["boards"][0]["status"], "failed");
    EXPECT_EQ(report["boards"][0]["result"], "Failed to write license");
    EXPECT_EQ(report["error"]["exit_status"], 1);
    EXPECT_EQ(report["ok"], false);
}

// A folder's link to no file is left out, as program-all leaves it out: named first and
// in the report, and a folder of nothing but such a link is watched, not refused.
TEST(CliWatch, NamesAFoldersLinkToNoFile) {
    SimBoards sim(json::array({uvix_board("2140000A1B", 0x1A2B)}));
    const auto lab = fs::path(sim.resources()).parent_path() / "lab";
    fs::create_directories(lab);
    fs::create_symlink(lab / "gone.hex", lab / "license_1A2B.hex");
    const auto line = (lab / "license_1A2B.hex").string() + ": a link to no file, left out";

    Watch watch(sim, {lab.string()});
    ASSERT_TRUE(watch.shows("UVIX 1A2B (2140000A1B): no file; left alone")) << watch.out() << watch.err();
    EXPECT_EQ(watch.stop(), 0) << watch.err();
    EXPECT_TRUE(watch.out().starts_with(line + "\n")) << watch.out();
    EXPECT_TRUE(watch.out().ends_with("0 of 0 matched boards licensed, 1 without a file, 1 link to no file left out\n"))
        << watch.out();
    EXPECT_EQ(opens_of(sim, "2140000A1B"), 1u) << "identified only";

    Watch json_watch(sim, {lab.string(), "--json"});
    const auto until = std::chrono::steady_clock::now() + std::chrono::minutes(1);
    while (json_watch.err().find("no file; left alone") == std::string::npos &&
           std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    EXPECT_EQ(json_watch.stop(), 0) << json_watch.err();
    EXPECT_NE(json_watch.err().find(line + "\n"), std::string::npos) << json_watch.err();
    const auto report = json::parse(json_watch.out());
    EXPECT_EQ(report["dangling"], json::array({(lab / "license_1A2B.hex").string()}));
    EXPECT_EQ(report["summary"], "0 of 0 matched boards licensed, 1 without a file, 1 link to no file left out");
}
