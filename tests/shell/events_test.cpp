#include "shell/events.h"

#include <cmath>

#include <gtest/gtest.h>

using nlohmann::json;
using std::chrono::milliseconds;
using velkor::shell::EventThrottle;

namespace {

json progress(const char* serial, double fraction, const char* operation = "program") {
    return {{"type", "progress"}, {"operation", operation}, {"fpga_serial", serial}, {"fraction", fraction}};
}

struct Sent {
    long ms;
    json event;
};

// Offers each event at its time and runs the throttle's timer as the shell does (at
// next_due), to the end: what reached the page, and when.
std::vector<Sent> run(const std::vector<Sent>& offers) {
    EventThrottle throttle;
    const EventThrottle::Clock::time_point start{};
    std::vector<Sent> sent;
    auto at = [&](long ms) { return start + milliseconds(ms); };
    auto flush_until = [&](long ms) {
        while (auto due = throttle.next_due()) {
            if (*due > at(ms)) break;
            const long due_ms = std::chrono::duration_cast<milliseconds>(*due - start).count();
            for (auto& event : throttle.take_due(*due)) sent.push_back({due_ms, std::move(event)});
        }
    };
    for (const auto& offer : offers) {
        flush_until(offer.ms);
        if (auto now = throttle.offer(offer.event, at(offer.ms))) sent.push_back({offer.ms, *now});
    }
    flush_until(1'000'000);
    return sent;
}

std::vector<long> times(const std::vector<Sent>& sent) {
    std::vector<long> out;
    for (const auto& s : sent) out.push_back(s.ms);
    return out;
}

}  // namespace

TEST(EventThrottle, OneOperationAtMostEvery50msAndItsNewestEventArrives) {
    // An event every 10 ms for 200 ms: the first at once, then the newest one each 50 ms,
    // and the last one (200 ms) at 250 ms although nothing follows it.
    std::vector<Sent> offers;
    for (long ms = 0; ms <= 200; ms += 10) offers.push_back({ms, progress("A", ms / 200.0)});
    const auto sent = run(offers);
    EXPECT_EQ(times(sent), (std::vector<long>{0, 50, 100, 150, 200, 250}));
    std::vector<long> offered_at;
    for (const auto& s : sent) offered_at.push_back(std::lround(s.event["fraction"].get<double>() * 200));
    // At each delivery, the newest event offered before it.
    EXPECT_EQ(offered_at, (std::vector<long>{0, 40, 90, 140, 190, 200}));
}

TEST(EventThrottle, TheHeldEventGoesWhenTheIntervalIsUpNotBefore) {
    EventThrottle throttle;
    const EventThrottle::Clock::time_point t0{};
    ASSERT_TRUE(throttle.offer(progress("A", 0.1), t0));
    EXPECT_FALSE(throttle.next_due());
    EXPECT_FALSE(throttle.offer(progress("A", 0.2), t0 + milliseconds(10)));
    EXPECT_FALSE(throttle.offer(progress("A", 0.3), t0 + milliseconds(20)));
    EXPECT_EQ(throttle.next_due(), t0 + milliseconds(50));
    EXPECT_TRUE(throttle.take_due(t0 + milliseconds(49)).empty());
    const auto due = throttle.take_due(t0 + milliseconds(50));
    ASSERT_EQ(due.size(), 1u);
    EXPECT_EQ(due[0], progress("A", 0.3));
    EXPECT_FALSE(throttle.next_due());
    // A quiet spell as long as the interval: the next event is not held at all.
    EXPECT_TRUE(throttle.offer(progress("A", 0.4), t0 + milliseconds(100)));
}

TEST(EventThrottle, OperationsAreThrottledEachOnItsOwn) {
    // Same time, one per board and per operation, and events naming no operation: none
    // holds another.
    const std::vector<Sent> offers = {
        {0, progress("A", 0.1)},
        {0, progress("B", 0.1)},
        {0, progress("A", 0.1, "download")},
        {0, {{"type", "devices-changed"}}},
        {1, {{"type", "devices-changed"}}},
        {2, progress("A", 0.2)},  // the only one held
    };
    const auto sent = run(offers);
    EXPECT_EQ(times(sent), (std::vector<long>{0, 0, 0, 0, 1, 50}));
    EXPECT_EQ(sent.back().event, progress("A", 0.2));
}
