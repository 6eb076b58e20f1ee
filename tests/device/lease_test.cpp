// Operations on one board never overlap; operations on different boards run side by side.
#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <map>
#include <set>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <fmt/format.h>

#include <uvix/lease.h>
#include <uvix/uvix.h>

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include "output.h"
#include "quick_timing.h"
#include "sim_fixture.h"

using namespace std::chrono;
using nlohmann::json;
using testing::ElementsAre;

namespace {

std::string quoted(const std::string& text) { return "'" + text + "'"; }

json timed_board(const std::string& serial) {
    return board(serial, {{"capability_word", "0x08080000"},
                          {"device_serial", 0xAB},
                          {"timing", {{"configure_ms", 50}, {"idle_after_ms", 50}, {"busy_ms", 300}}}});
}

bool wait_for_line(const SimBoards& sim, const std::string& line) {
    for (int i = 0; i < 500; ++i) {
        for (const auto& l : sim.calls())
            if (l == line) return true;
        std::this_thread::sleep_for(10ms);
    }
    return false;
}

}  // namespace

TEST(Lease, ListingDuringAnUploadWaitsForTheBoard) {
    SimBoards sim(json::array({timed_board("A1")}));
    auto upload = std::async(std::launch::async, [&] {
        return uvix::upload_license(sim.resources(), record_text(13), "A1", sim.quick()).message();
    });
    ASSERT_TRUE(wait_for_line(sim, "OpenBySerial \"A1\" -> 0"));
    // The listing's own pause ends while the upload still writes (it pauses and waits
    // for the MCU several times): its open must wait, not fail.
    const auto records = uvix::get_uvix_info(sim.resources(), sim.quick()).value;
    EXPECT_EQ(upload.get(), "");
    EXPECT_THAT(records, ElementsAre(uvix::UVIXInfo{"UVIX One", "A1", "AB", 256, 128, 1024, 128}));
    // The listing's open of that board, failed or not, comes after the upload's handle
    // is destroyed. Trace lines begin with their handle ("h3 OpenBySerial ...").
    const auto trace = sim.raw_trace();
    const auto handle = [](const std::string& line) { return line.substr(0, line.find(' ')); };
    const auto is_open = [](const std::string& line) { return line.find(" OpenBySerial \"A1\"") != std::string::npos; };
    const auto first_open = std::find_if(trace.begin(), trace.end(), is_open);
    ASSERT_NE(first_open, trace.end());
    const auto upload_handle = handle(*first_open);
    const auto upload_closed = std::find(first_open, trace.end(), upload_handle + " Destruct");
    ASSERT_NE(upload_closed, trace.end()) << "the upload's handle is destroyed";
    std::vector<std::string> listing_opens;
    for (auto it = trace.begin(); it != trace.end(); ++it) {
        if (!is_open(*it) || handle(*it) == upload_handle) continue;
        listing_opens.push_back(*it);
        EXPECT_GT(it - trace.begin(), upload_closed - trace.begin())
            << *it << " while the upload's " << upload_handle << " held the board";
    }
    EXPECT_EQ(listing_opens.size(), 1u) << "the listing opens the board once";
}

// While another user holds board A1, an upload on B2 runs to its end and one on A1 waits,
// without opening A1, until A1 is given back.
TEST(Lease, AnUploadWaitsOnlyForItsOwnBoard) {
    SimBoards sim(json::array({timed_board("A1"), timed_board("B2")}));
    const auto text = record_text(13);
    std::optional<uvix::BoardLease> held(std::in_place, "A1", uvix::BoardLease::Place{.folder = sim.lock_folder()});
    auto a = std::async(std::launch::async,
                        [&] { return uvix::upload_license(sim.resources(), text, "A1", sim.quick()).message(); });
    auto b = std::async(std::launch::async,
                        [&] { return uvix::upload_license(sim.resources(), text, "B2", sim.quick()).message(); });
    // About 1 s when nothing waits; an upload on B2 that waited for A1 would never end.
    const bool b_ended = b.wait_for(60s) == std::future_status::ready;
    const bool a_waits = a.wait_for(0s) == std::future_status::timeout;
    const auto calls = sim.calls();
    held.reset();
    EXPECT_TRUE(b_ended) << "the upload on B2 waited for A1";
    EXPECT_TRUE(a_waits) << "the upload on A1 did not wait for A1";
    for (const auto& line : calls) EXPECT_EQ(line.find("OpenBySerial \"A1\""), std::string::npos) << line;
    EXPECT_EQ(b.get(), "");
    EXPECT_EQ(a.get(), "");
    EXPECT_EQ(sim.area("A1"), text);
    EXPECT_EQ(sim.area("B2"), text);
}

TEST(Lease, SameBoardUploadsTakeTurns) {
    SimBoards sim(json::array({timed_board("A1")}));
    std::string first = record_text(13), second = std::string(1056, 'e');
    auto a = std::async(std::launch::async,
                        [&] { return uvix::upload_license(sim.resources(), first, "A1", sim.quick()).message(); });
    auto b = std::async(std::launch::async,
                        [&] { return uvix::upload_license(sim.resources(), second, "A1", sim.quick()).message(); });
    EXPECT_EQ(a.get(), "");
    EXPECT_EQ(b.get(), "");
    const auto area = sim.area("A1");
    EXPECT_TRUE(area == first || area == second);
}

namespace {

// Another process holding a board's lock file: flock(1) on it (its command does not
// inherit the lock, so the lock goes with flock), until the object goes.
class HeldElsewhere {
public:
    explicit HeldElsewhere(const std::filesystem::path& lock_file) {
        int ready[2];
        if (::pipe(ready) != 0) throw std::runtime_error("pipe");
        pid_ = ::fork();
        if (pid_ == 0) {
            ::setpgid(0, 0);  // a group of its own, ended as one
            ::dup2(ready[1], STDOUT_FILENO);
            ::execlp("flock", "flock", "--exclusive", "--close", lock_file.c_str(), "sh", "-c",
                     "echo held; exec sleep 60", static_cast<char*>(nullptr));
            ::_exit(127);
        }
        ::close(ready[1]);
        char line[8] = {};
        const auto n = ::read(ready[0], line, sizeof line - 1);  // once flock holds the lock
        ::close(ready[0]);
        if (n <= 0) throw std::runtime_error("flock did not take the lock");
    }
    ~HeldElsewhere() {
        ::kill(-pid_, SIGKILL);
        ::waitpid(pid_, nullptr, 0);
    }
    HeldElsewhere(const HeldElsewhere&) = delete;
    HeldElsewhere& operator=(const HeldElsewhere&) = delete;

    pid_t pid() const { return pid_; }

private:
    pid_t pid_ = -1;
};

bool opened(const SimBoards& sim, const std::string& serial) {
    const auto calls = sim.calls();
    return std::any_of(calls.begin(), calls.end(),
                       [&](const std::string& l) { return l.starts_with("OpenBySerial \"" + serial + "\""); });
}

}  // namespace

// The lock that keeps a board to one operation spans processes: while another process
// holds it past the wait, an operation fails naming that process and a listing gives the
// board its Unknown record, neither having opened the board.
TEST(Lease, ABoardHeldByAnotherProcessIsLeftAloneAndItsHolderNamed) {
    SimBoards sim(json::array({board("A1", {{"capability_word", "0x08080000"}, {"device_serial", 0xAB}}),
                               board("B2", {{"capability_word", "0x08080000"}, {"device_serial", 0xCD}})}));
    auto options = sim.quick();
    options.timing.board_wait = 300ms;
    const auto before = sim.area("A1");
    {
        HeldElsewhere holder(uvix::lease_file(sim.lock_folder(), "A1"));
        const auto in_use = fmt::format("The board is in use by flock (process {}).", holder.pid());
        EXPECT_EQ(uvix::upload_license(sim.resources(), record_text(3), "A1", options).message(), in_use);
        EXPECT_EQ(uvix::read_license(sim.resources(), "A1", options).message(), in_use);
        EXPECT_THAT(uvix::get_uvix_info(sim.resources(), options).value,
                    ElementsAre(uvix::UVIXInfo{"Unknown", "A1", "", 0, 0, 0, 0},
                                uvix::UVIXInfo{"UVIX One", "B2", "CD", 256, 128, 1024, 128}));
        EXPECT_FALSE(opened(sim, "A1")) << "a board another process holds was opened";
        EXPECT_EQ(sim.area("A1"), before);
    }
    EXPECT_EQ(uvix::upload_license(sim.resources(), record_text(3), "A1", options).message(), "")
        << "the lock is free once its holder ended";
}

// Every command of uvix-license takes its boards' locks in the folder VELKOR_LOCK_FOLDER
// names (the simulated boards' own), as every other program on those boards does.
TEST(Lease, EveryCommandLocksInTheNamedFolder) {
    SimBoards sim(json::array({board("A1", {{"capability_word", "0x08080000"}, {"device_serial", 0xAB}}),
                               board("B2", {{"capability_word", "0x08080000"}, {"device_serial", 0xCD}})}));
    const auto dir = std::filesystem::path(sim.config_path()).parent_path();
    std::filesystem::create_directories(dir / "files");
    std::ofstream(dir / "files" / "license_AB.hex") << record_text(4) << "\n";
    const std::string file = quoted((dir / "files" / "license_AB.hex").string());
    const struct {
        std::string words;
        std::vector<std::string> locked;
    } cases[] = {
        {"list", {"A1", "B2"}},
        {"read A1", {"A1"}},
        {"program " + file + " A1", {"A1"}},
        {"restore A1", {"A1"}},
        {"program-all --rewrite " + quoted((dir / "files").string()), {"A1", "B2"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.words);
        std::filesystem::remove_all(sim.lock_folder());
        std::filesystem::create_directories(sim.lock_folder());
        const auto ran =
            run_shell(std::string(UVIX_LICENSE_EXE) + " " + c.words + " --resources " + quoted(sim.resources()), dir);
        EXPECT_EQ(ran.status, 0) << ran.err;
        for (const auto& serial : c.locked)
            EXPECT_TRUE(std::filesystem::exists(uvix::lease_file(sim.lock_folder(), serial))) << serial;
    }
}

TEST(Lease, AWaitInThisProcessIsBoundedToo) {
    SimBoards sim(json::array({board("A1")}));
    auto options = sim.quick();
    options.timing.board_wait = 200ms;
    uvix::BoardLease held("A1", {.folder = sim.lock_folder(), .wait = 200ms});
    const auto answer = uvix::read_license(sim.resources(), "A1", options).message();
    EXPECT_THAT(answer, testing::StartsWith("The board is in use by "));
    EXPECT_THAT(answer, testing::EndsWith(fmt::format(" (process {}).", ::getpid())));
    EXPECT_FALSE(opened(sim, "A1"));
}

// The lock file is used for its lock alone: a link or a FIFO planted under its name is
// neither followed nor waited on, and what the file holds is never read.
TEST(Lease, APlantedLinkOrFifoIsNeitherFollowedNorWaitedOn) {
    SimBoards sim(json::array({board("A1"), board("B2")}));
    const auto target = sim.lock_folder() / "target";
    std::filesystem::create_symlink(target, uvix::lease_file(sim.lock_folder(), "A1"));
    ASSERT_EQ(::mkfifo(uvix::lease_file(sim.lock_folder(), "B2").c_str(), 0644), 0);
    for (const char* serial : {"A1", "B2"})
        EXPECT_EQ(uvix::upload_license(sim.resources(), record_text(5), serial, sim.quick()).message(), "") << serial;
    EXPECT_FALSE(std::filesystem::exists(std::filesystem::symlink_status(target))) << "the link was followed";
    EXPECT_EQ(uvix::lease_file(sim.lock_folder(), "a/../b"), sim.lock_folder() / "velkor-uvix-x612f2e2e2f62.lock");
}

namespace {

// One handle's calls in a shared trace ("4711/h3 OpenBySerial ...") and the board it had
// open; the trace of several processes, checked for two handles holding one board.
struct Overlaps {
    int opens = 0;        // operations that opened a board
    int interleaved = 0;  // opens of a board while another handle held it
};

Overlaps overlaps(const std::vector<std::string>& trace) {
    Overlaps found;
    std::map<std::string, std::string> board_of;           // handle -> board it holds
    std::map<std::string, std::set<std::string>> holders;  // board -> handles holding it
    for (const auto& line : trace) {
        const auto space = line.find(' ');
        const auto handle = line.substr(0, space);
        const auto call = line.substr(space + 1);
        const auto release = [&] {
            if (auto it = board_of.find(handle); it != board_of.end()) {
                holders[it->second].erase(handle);
                board_of.erase(it);
            }
        };
        if (call.starts_with("OpenBySerial ")) {
            release();
            if (!call.ends_with("-> 0")) continue;
            const auto serial = call.substr(14, call.find('"', 14) - 14);
            ++found.opens;
            if (!holders[serial].empty()) ++found.interleaved;
            holders[serial].insert(handle);
            board_of[handle] = serial;
        } else if (call == "Destruct") {
            release();
        }
    }
    return found;
}

}  // namespace

// The window's listing every 100 ms, uvix-license program and program-all in other
// processes (one of them another user's), all on the same two boards of a simulator that
// lets every open through, as the FrontPanel API does: the boards' lock files keep one
// operation on a board at a time, and every board ends holding one of the records
// written to it.
TEST(Lease, ProcessesOfTwoUsersAndAListingNeverShareABoard) {
    const bool as_root = ::geteuid() == 0;
    const std::string a = "LA1", b = "LB2";
    SimBoards sim(
        json::array(
            {board(a, {{"capability_word", "0x08080000"}, {"device_serial", 0x1A2B}, {"timing", {{"busy_ms", 5}}}}),
             board(b, {{"capability_word", "0x10020100"}, {"device_serial", 0x3C4D}, {"timing", {{"busy_ms", 5}}}})}),
        {{"claim", "shared"}, {"trace_pid", true}});
    const auto dir = std::filesystem::path(sim.config_path()).parent_path();
    const std::string first = record_text(21), second = record_text(22);
    std::filesystem::create_directories(dir / "files" / "one");
    std::filesystem::create_directories(dir / "files" / "two");
    std::ofstream(dir / "files" / "one" / "license_1A2B.hex") << first << "\n";
    std::ofstream(dir / "files" / "one" / "license_3C4D.hex") << first << "\n";
    std::ofstream(dir / "files" / "two" / "license_1A2B.hex") << second << "\n";
    std::ofstream(dir / "files" / "two" / "license_3C4D.hex") << second << "\n";
    // The other user reaches the boards, their trace, state and lock files, and a state
    // folder of its own.
    std::filesystem::create_directories(dir / "other-home");
    for (const auto& name : {"trace.log", "state.json.lock"}) std::ofstream(dir / name).flush();
    for (const auto& p : {dir, dir / "other-home", dir / "trace.log", dir / "state.json.lock", sim.lock_folder()})
        std::filesystem::permissions(p, std::filesystem::perms::all);

    const std::string env = "env FRONTPANEL_SIM_CONFIG=" + quoted(sim.config_path()) +
                            " VELKOR_LOCK_FOLDER=" + quoted(sim.lock_folder().string()) + " ";
    const std::string cli = std::string(UVIX_LICENSE_EXE) + " ";
    const std::string res = " --resources " + quoted(sim.resources()) + " >/dev/null 2>&1";
    const auto file = [&](const char* set, const char* name) { return quoted((dir / "files" / set / name).string()); };
    const int rounds = 8;
    std::vector<std::string> commands = {
        env + "XDG_STATE_HOME=" + quoted(sim.state_home().string()) + " " + cli + "program " +
            file("one", "license_1A2B.hex") + " " + a + res,
        env + "XDG_STATE_HOME=" + quoted(sim.state_home().string()) + " " + cli + "program-all " +
            quoted((dir / "files" / "two").string()) + res,
    };
    if (as_root)
        commands.push_back("runuser -u nobody -- " + env + "XDG_STATE_HOME=" + quoted((dir / "other-home").string()) +
                           " " + cli + "program " + file("one", "license_3C4D.hex") + " " + b + res);

    std::atomic<bool> writing{true};
    std::atomic<int> listings{0};
    auto window = std::async(std::launch::async, [&] {
        const auto options = sim.quick();  // the programs' lock files
        while (writing) {
            uvix::get_uvix_info(sim.resources(), options);
            ++listings;
            std::this_thread::sleep_for(100ms);
        }
    });
    std::vector<std::future<int>> runs;
    for (const auto& command : commands)
        runs.push_back(std::async(std::launch::async, [&command] {
            int failed = 0;
            for (int i = 0; i < rounds; ++i) failed += std::system(command.c_str()) != 0;
            return failed;
        }));
    for (std::size_t i = 0; i < runs.size(); ++i) EXPECT_EQ(runs[i].get(), 0) << "runs that failed of: " << commands[i];
    writing = false;
    window.get();

    const auto found = overlaps(sim.raw_trace());
    std::printf("cross-process trials: %d board operations (%zu processes x %d rounds, %d listings), interleaved %d\n",
                found.opens, commands.size(), rounds, listings.load(), found.interleaved);
    EXPECT_EQ(found.interleaved, 0);
    EXPECT_GT(found.opens, static_cast<int>(commands.size()) * rounds);
    for (const auto& [board_serial, written] :
         {std::pair{a, std::set{first, second}}, std::pair{b, std::set{first, second}}})
        EXPECT_TRUE(written.contains(sim.area(board_serial))) << board_serial << " holds a record never written to it";
    if (!as_root) GTEST_SKIP() << "the second user's runs need root to start them as nobody";
}
