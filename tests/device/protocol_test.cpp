// The MCU protocol over a scripted board: polling, call sequences, byte order, outcomes.
#include <chrono>
#include <deque>
#include <initializer_list>
#include <memory>
#include <numeric>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <uvix/uvix.h>

#include "fake_device.h"
#include "quick_timing.h"

using namespace std::chrono;
using testing::ElementsAre;
using uvix::UVIXStatus;

namespace {

struct Board {
    std::unique_ptr<uvix::Device> owner = std::make_unique<FakeDevice>();
    FakeDevice& fake = static_cast<FakeDevice&>(*owner);
};

template <typename F>
milliseconds time_of(F&& f) {
    const auto start = steady_clock::now();
    f();
    return duration_cast<milliseconds>(steady_clock::now() - start);
}

std::vector<std::uint8_t> counting(std::size_t n) {
    std::vector<std::uint8_t> v(n);
    std::iota(v.begin(), v.end(), std::uint8_t{1});
    return v;
}

}  // namespace

TEST(WaitMcu, FirstMatchingPollReturnsWithoutSleeping) {
    Board b;
    bool found = false;
    EXPECT_LT(time_of([&] { found = uvix::wait_mcu(b.owner, UVIXStatus::Idle, uvix::Timing{}); }), milliseconds(40));
    EXPECT_TRUE(found);
    EXPECT_THAT(b.fake.calls, ElementsAre("update", "get 0x22"));
}

TEST(WaitMcu, ZeroTimeoutPollsOnceAndSleepsOnce) {
    Board b;
    b.fake.status_script = {0x04};
    bool found = true;
    EXPECT_GE(time_of([&] { found = uvix::wait_mcu(b.owner, UVIXStatus::Idle, uvix::Timing{.mcu_timeout = 0ms}); }),
              milliseconds(50));
    EXPECT_FALSE(found);
    EXPECT_EQ(b.fake.status_polls, 1);
}

TEST(WaitMcu, MatchAfterSomePolls) {
    Board b;
    b.fake.status_script = {0x04, 0x04, 0x0C, 0x08};
    EXPECT_TRUE(uvix::wait_mcu(b.owner, UVIXStatus::Done, quick_timing));
    EXPECT_EQ(b.fake.status_polls, 4);
}

// The same proportions as the board's own 50 ms and 3000 ms (timing_test.cpp), sixty
// times shorter.
TEST(WaitMcu, GivesUpAfterTheTimeoutWithoutPollingAgain) {
    Board b;
    b.fake.status_script = {0x04};
    bool found = true;
    const uvix::Timing timing{.poll = 1ms, .mcu_timeout = 60ms};
    const auto took = time_of([&] { found = uvix::wait_mcu(b.owner, UVIXStatus::Idle, timing); });
    EXPECT_FALSE(found);
    EXPECT_GE(took, milliseconds(60));
    // One poll at the start and one after each 1 ms sleep that left time: at most 61, the
    // count a longer wait would pass. (How many it made depends on how long the sleeps
    // took; polling again is WaitMcu.MatchAfterSomePolls's.)
    EXPECT_LE(b.fake.status_polls, 61);
}

// A transfer that stalls inside a wait (a board that stopped answering costs each call
// the library's timeout) ends the wait when it returns past the wait's time: no pause
// after it.
TEST(WaitMcu, AStalledPollPastTheTimeoutEndsTheWaitAtOnce) {
    Board b;
    b.fake.status_script = {0x04};
    b.fake.stalled_updates = 1;
    b.fake.stall = 1100ms;
    EXPECT_FALSE(uvix::wait_mcu(b.owner, UVIXStatus::Idle, uvix::Timing{.poll = 1000ms, .mcu_timeout = 1000ms}));
    const auto after_the_stall = steady_clock::now() - b.fake.stall_ended;
    EXPECT_EQ(b.fake.status_polls, 1);
    EXPECT_LT(after_the_stall, 500ms) << "a pause of the 1000 ms poll period followed the stalled call";
}

namespace {

// `n` polls that read `word`, then the rest.
std::deque<unsigned int> polls(int n, unsigned int word, std::initializer_list<unsigned int> rest) {
    std::deque<unsigned int> script(static_cast<std::size_t>(n), word);
    script.insert(script.end(), rest);
    return script;
}

// The status polls a step made before the call that followed its wait.
int polls_before(const std::vector<std::string>& calls, const std::string& next) {
    int n = 0;
    for (const auto& c : calls) {
        if (c == next) return n;
        n += c == "get 0x22";
    }
    return -1;
}

}  // namespace

// Waits of 5 ms polls for up to 3 s: room for a first step that shows only after a second.
constexpr uvix::Timing patient{.poll = 5ms, .mcu_timeout = 3000ms, .write_pause = 20ms};

// Two reads of the area over one UVIX: the first triggered while the status read Idle (a
// Done can only be its own), the second while the status still read the first one's
// Done, which a late MCU keeps showing until it takes the trigger.
TEST(McuTrail, AStepsDoneCountsOnceTheMcuShowedTheStep) {
    const struct {
        const char* name;
        std::deque<unsigned int> first, second;
        int second_polls;
    } cases[] = {
        // The board's own sequence: one poll after each trigger.
        {"answers at once", {0x08}, {0x08}, 1},
        {"at once, busy a while", {0x04, 0x08}, {0x04, 0x04, 0x08}, 3},
        // The first read showed its step at the 201st poll; the Done of before that the
        // second read's first polls see is not its own, the one after Busy is.
        {"late", polls(200, 0x00, {0x08}), {0x08, 0x08, 0x04, 0x08}, 4},
        {"late, an error shows the step too", polls(200, 0x00, {0x08}), {0x08, 0x10, 0x08}, 3},
    };
    for (const auto& c : cases) {
        Board b;
        auto& fake = b.fake;
        uvix::UVIX u(std::move(b.owner), "A", patient);
        fake.status_script = c.first;
        u.read_config();
        fake.calls.clear();
        fake.status_script = c.second;
        u.read_config();
        EXPECT_EQ(polls_before(fake.calls, "read 0xb0 528 block 1"), c.second_polls) << c.name;
    }
}

// A late MCU whose second step never reads anything but Done: its Done counts once as
// much time has passed since the trigger as the first step took to show.
TEST(McuTrail, WithoutAnyOtherStatusTheDoneCountsAfterTheMcusLag) {
    Board b;
    uvix::McuTrail trail;
    ASSERT_TRUE(uvix::wait_mcu(b.owner, UVIXStatus::Idle, quick_timing, trail));
    b.fake.status_script = polls(10, 0x00, {0x08});
    uvix::trigger_step(b.owner, 2, trail);
    ASSERT_TRUE(uvix::wait_mcu(b.owner, UVIXStatus::Done, quick_timing, trail));
    b.fake.status_script = {0x08};
    b.fake.status_polls = 0;
    uvix::trigger_step(b.owner, 2, trail);
    EXPECT_TRUE(uvix::wait_mcu(b.owner, UVIXStatus::Done, quick_timing, trail)) << "the wait ran to its timeout";
    EXPECT_GT(b.fake.status_polls, 1) << "the Done of the step before was taken for the new one";
}

TEST(Uvix, ConstructionTakesTheIdentitySnapshot) {
    Board b;
    b.fake.wire_outs = {{0x30, 1}, {0x31, 0x08080000}, {0x32, 0x1A2B}, {0x33, 3},
                        {0x34, 4}, {0x35, 5},          {0x36, 6},      {0x3F, 0x3F}};
    uvix::UVIX u(std::move(b.owner), "A", quick_timing);
    EXPECT_EQ(u.identity.device_serial, 0x1A2Bu);
    EXPECT_EQ(u.identity.capability_word, 0x08080000u);
    EXPECT_EQ(u.identity.word_3f, 0x3Fu);
    EXPECT_EQ(u.identity.word_30, 1u);
    EXPECT_EQ(u.identity.word_36, 6u);
    EXPECT_TRUE(u.word_35_set);
    // One snapshot after the idle poll serves all nine reads.
    EXPECT_THAT(b.fake.calls, ElementsAre("update", "get 0x22", "update", "get 0x35", "get 0x32", "get 0x31",
                                          "get 0x3f", "get 0x30", "get 0x33", "get 0x34", "get 0x35", "get 0x36"));
}

TEST(Uvix, BusyMcuFailsConstructionAndDestroysTheBoard) {
    Board b;
    bool destroyed = false;
    b.fake.destroyed = &destroyed;
    b.fake.status_script = {0x04};
    try {
        uvix::UVIX u(std::move(b.owner), "A", quick_timing);
        FAIL() << "constructed over a busy MCU";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "MCU is not idle");
    }
    EXPECT_TRUE(destroyed);
}

TEST(WriteConfig, SendsWordReversedRecordThenStartsAndCommits) {
    Board b;
    b.fake.status_script = {0x08};
    const auto record = counting(8);
    bool ok = false;
    const auto took = time_of([&] { ok = uvix::write_config(b.owner, record, quick_timing); });
    EXPECT_TRUE(ok);
    EXPECT_GE(took, quick_timing.write_pause);
    EXPECT_THAT(b.fake.pipe_in, ElementsAre(4, 3, 2, 1, 8, 7, 6, 5));
    EXPECT_THAT(b.fake.calls,
                ElementsAre("write 0x88 8 block 1", "set 0x00 0x20 0x20", "send", "trigger 0x48 2", "update",
                            "get 0x22", "trigger 0x48 4", "update", "get 0x22", "update", "get 0x37"));
}

TEST(WriteConfig, ResultWordDecidesAndNothingFollows) {
    Board b;
    b.fake.status_script = {0x08};
    b.fake.wire_outs[0x37] = 1;
    EXPECT_FALSE(uvix::write_config(b.owner, counting(528), quick_timing));
    EXPECT_EQ(b.fake.calls.back(), "get 0x37");
    EXPECT_EQ(b.fake.pipe_in.size(), 528u);
}

TEST(WriteConfig, ShortTransferAndRaggedRecordThrow) {
    {
        Board b;
        b.fake.write_shortfall = 1;
        EXPECT_THROW(
            try { uvix::write_config(b.owner, counting(528), quick_timing); } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "Failed to write firmware");
                throw;
            },
            std::runtime_error);
        EXPECT_EQ(b.fake.calls.size(), 1u) << "nothing after the failed transfer";
    }
    for (std::size_t n : {1u, 2u, 3u, 5u, 527u}) {
        Board b;
        EXPECT_THROW(uvix::write_config(b.owner, counting(n), quick_timing), std::runtime_error) << n;
        EXPECT_TRUE(b.fake.calls.empty()) << "a ragged record is refused before any transfer";
    }
}

TEST(WriteConfig, EmptyRecordSendsAnEmptyTransfer) {
    Board b;
    b.fake.status_script = {0x08};
    EXPECT_TRUE(uvix::write_config(b.owner, {}, quick_timing));
    EXPECT_EQ(b.fake.calls.front(), "write 0x88 0 block 1");
}

TEST(ReadConfig, FillerThroughBlockPipeThenReversedWords) {
    Board b;
    b.fake.status_script = {0x08};
    b.fake.pipe_out = counting(528);
    const auto area = uvix::read_config(b.owner, quick_timing);
    ASSERT_EQ(area.size(), 528u);
    EXPECT_THAT(std::vector(area.begin(), area.begin() + 8), ElementsAre(4, 3, 2, 1, 8, 7, 6, 5));
    EXPECT_THAT(b.fake.calls,
                ElementsAre("write 0x88 528 block 16", "set 0x00 0x0 0xffffffff", "send", "set 0x02 0x0 0x2", "send",
                            "trigger 0x48 2", "update", "get 0x22", "read 0xb0 528 block 1"));
}

TEST(ReadConfig, ShortTransfersThrowTheirMessages) {
    const struct {
        std::int64_t write_short, read_short;
        const char* message;
    } cases[] = {
        {1, 0, "Failed to read firmware 0"},
        {0, 1, "Failed to read firmware"},
    };
    for (const auto& c : cases) {
        Board b;
        b.fake.status_script = {0x08};
        b.fake.write_shortfall = c.write_short;
        b.fake.read_shortfall = c.read_short;
        try {
            uvix::read_config(b.owner, quick_timing);
            ADD_FAILURE() << "no error for " << c.message;
        } catch (const std::runtime_error& e) {
            EXPECT_STREQ(e.what(), c.message);
        }
    }
}

// Only a read depends on its trigger: a lost one would deliver an empty pipe's zeros as
// the area. Elsewhere the wait and the status words decide.
TEST(Transfer, LostTriggerFailsOnlyARead) {
    Board b;
    b.fake.status_script = {0x08};
    b.fake.triggers_lost = true;
    EXPECT_TRUE(uvix::write_config(b.owner, counting(8), quick_timing));
    b.fake.calls.clear();
    try {
        uvix::read_config(b.owner, quick_timing);
        ADD_FAILURE() << "a read without its start trigger succeeded";
    } catch (const std::runtime_error& e) {
        EXPECT_STREQ(e.what(), "Failed to read firmware");
    }
    EXPECT_EQ(b.fake.calls.back(), "trigger 0x48 2");
}

// After a read that showed a late MCU, the restart is judged by the first status that
// is not the Done of its first step: never by a reading from before the MCU took it.
TEST(ResetMcu, ALateMcuIsJudgedByTheStatusItShowsAfterTheRestart) {
    const struct {
        unsigned int word;
        bool ok;
    } cases[] = {{0x10, false}, {0x00, true}, {0x14, true}};
    for (const auto& c : cases) {
        Board b;
        auto& fake = b.fake;
        uvix::UVIX u(std::move(b.owner), "A", patient);
        fake.status_script = polls(200, 0x00, {0x08});
        u.read_config();
        fake.calls.clear();
        // The read's Done twice, then the first step; its Done twice, then the restart.
        fake.status_script = {0x08, 0x08, 0x04, 0x08, 0x08, 0x08, c.word};
        EXPECT_EQ(u.reset_mcu(), c.ok) << std::hex << c.word;
        EXPECT_EQ(polls_before(fake.calls, "trigger 0x48 4"), 4);
        EXPECT_EQ(fake.status_polls - 1 - 201 - 4, 3) << "the restart's polls";
    }
}

TEST(ResetMcu, FinalStatusWordDecides) {
    const struct {
        unsigned int word;
        bool ok;
    } cases[] = {
        {0x10, false}, {0x11, false}, {0x18, false}, {0x14, true}, {0x08, true}, {0x00, true},
    };
    for (const auto& c : cases) {
        Board b;
        auto& fake = b.fake;
        uvix::UVIX u(std::move(b.owner), "A", quick_timing);
        fake.calls.clear();
        fake.status_script = {0x08, c.word};  // Done for the wait, then the final word
        EXPECT_EQ(u.reset_mcu(), c.ok) << std::hex << c.word;
        EXPECT_THAT(fake.calls,
                    ElementsAre("trigger 0x48 3", "update", "get 0x22", "trigger 0x48 4", "update", "get 0x22"));
    }
}
