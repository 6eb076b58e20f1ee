// Operations on one board never overlap; operations on different boards run side by side.
#include <algorithm>
#include <chrono>
#include <csignal>
#include <filesystem>
#include <fstream>
#include <future>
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

#include "quick_timing.h"
#include "sim_fixture.h"

using namespace std::chrono;
using nlohmann::json;
using testing::ElementsAre;

namespace {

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

TEST(Lease, UploadsOnTwoBoardsRunSideBySide) {
    SimBoards sim(json::array({timed_board("A1"), timed_board("B2")}));
    const auto text = record_text(13);
    const auto one_start = steady_clock::now();
    ASSERT_EQ(uvix::upload_license(sim.resources(), text, "A1", sim.quick()).message(), "");
    const auto one = steady_clock::now() - one_start;

    const auto start = steady_clock::now();
    auto a = std::async(std::launch::async,
                        [&] { return uvix::upload_license(sim.resources(), text, "A1", sim.quick()).message(); });
    auto b = std::async(std::launch::async,
                        [&] { return uvix::upload_license(sim.resources(), text, "B2", sim.quick()).message(); });
    EXPECT_EQ(a.get(), "");
    EXPECT_EQ(b.get(), "");
    const auto both = steady_clock::now() - start;
    EXPECT_LT(both, one * 1.6) << "one upload " << duration_cast<milliseconds>(one).count() << " ms, two "
                               << duration_cast<milliseconds>(both).count() << " ms";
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
        ::kill(pid_, SIGTERM);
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
