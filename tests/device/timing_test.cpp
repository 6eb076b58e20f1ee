// The board's own waits, in real time (label timing): every other device test runs with
// the short ones of quick_timing.h, so these are the only ones that see the defaults an
// operation, the listing and the installed uvix-license run with.
#include <chrono>
#include <cstdlib>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <uvix/operations.h>
#include <uvix/uvix.h>

#include "fake_device.h"
#include "sim_fixture.h"

using namespace std::chrono;
using nlohmann::json;

namespace {

template <typename F>
milliseconds time_of(F&& f) {
    const auto start = steady_clock::now();
    f();
    return duration_cast<milliseconds>(steady_clock::now() - start);
}

}  // namespace

TEST(Timing, TheDefaultsAreTheBoardsOwn) {
    const uvix::Timing timing;
    EXPECT_EQ(timing.poll, 50ms);
    EXPECT_EQ(timing.mcu_timeout, 3000ms);
    EXPECT_EQ(timing.write_pause, 500ms);
    EXPECT_EQ(timing.listing_pause, 1000ms);
    EXPECT_EQ(uvix::OperationOptions{}.timing, timing);
}

TEST(Timing, AWaitGivesUpAfterThreeSecondsPollingEvery50Ms) {
    std::unique_ptr<uvix::Device> owner = std::make_unique<FakeDevice>();
    auto& fake = static_cast<FakeDevice&>(*owner);
    fake.status_script = {0x04};
    bool found = true;
    const auto took = time_of([&] { found = uvix::wait_mcu(owner, uvix::UVIXStatus::Idle, uvix::Timing{}); });
    EXPECT_FALSE(found);
    EXPECT_GE(took, 3000ms);
    // One poll at the start and one after each 50 ms sleep that left time: at most 61, the
    // count a longer wait would pass. (How many it made depends on how long the sleeps
    // took; polling again is WaitMcu.MatchAfterSomePolls's.)
    EXPECT_LE(fake.status_polls, 61);
}

// An upload given no timing runs with the board's waits: writing lasts the
// 500 ms pause between the write's start and its commit.
TEST(Timing, AnUploadWithoutTimingPausesItsWrite) {
    SimBoards sim(json::array({board("A")}));
    std::vector<std::pair<uvix::Step, steady_clock::time_point>> heard;
    const uvix::OperationOptions options{
        .observer = [&](const uvix::Progress& p) { heard.emplace_back(p.step, steady_clock::now()); },
        .state_folder = sim.state_folder()};
    ASSERT_EQ(uvix::upload_license(sim.resources(), record_text(11), "A", options).message(), "");
    ASSERT_EQ(heard.size(), 8u);
    ASSERT_EQ(heard[4].first, uvix::Step::writing);
    EXPECT_GE(heard[5].second - heard[4].second, 500ms);
    EXPECT_EQ(sim.area("A"), record_text(11));
}

// The listing pauses 1 s before it enumerates, in the library and in the installed
// command line.
TEST(Timing, AListingPausesOneSecond) {
    SimBoards sim(json::array());
    EXPECT_GE(time_of([&] { EXPECT_TRUE(uvix::get_uvix_info(sim.resources()).value.empty()); }), 1000ms);
    const auto command = std::string(UVIX_LICENSE_EXE) + " list --json --resources " + sim.resources() + " >/dev/null";
    EXPECT_GE(time_of([&] { EXPECT_EQ(std::system(command.c_str()), 0); }), 1000ms);
}
