// Operations on one board never overlap; operations on different boards run side by side.
#include <algorithm>
#include <chrono>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <uvix/uvix.h>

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
