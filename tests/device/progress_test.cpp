// The steps an operation reports to its observer, over simulated boards with timing:
// their order, their fractions and when they arrive.
#include <chrono>
#include <stdexcept>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <uvix/operations.h>
#include <uvix/progress.h>

#include <velkor/progress_json.h>

#include "quick_timing.h"
#include "sim_fixture.h"

using namespace std::chrono;
using nlohmann::json;
using uvix::Step;

namespace {

struct Heard {
    Step step;
    double fraction;
    steady_clock::time_point at;
};

struct Recorder {
    std::vector<Heard> heard;
    uvix::OperationOptions options(const SimBoards& sim) {
        return {.source = "",
                .observer =
                    [this](const uvix::Progress& p) {
                        heard.push_back({p.step, p.fraction, steady_clock::now()});
                    },
                .timing = quick_timing,
                .state_folder = sim.state_folder()};
    }
    std::vector<Step> steps() const {
        std::vector<Step> s;
        for (const auto& h : heard) s.push_back(h.step);
        return s;
    }
};

const json timing{{"configure_ms", 120}, {"idle_after_ms", 80}, {"busy_ms", 20}};

const std::vector<Step> full_upload{Step::opening, Step::loading,   Step::waiting,    Step::backing_up,
                                    Step::writing, Step::verifying, Step::restarting, Step::finished};

milliseconds between(const Recorder& r, std::size_t a, std::size_t b) {
    return duration_cast<milliseconds>(r.heard[b].at - r.heard[a].at);
}

}  // namespace

TEST(Progress, AFullUploadRisesThroughEveryStepToOne) {
    SimBoards sim(json::array({board("A", {{"timing", timing}})}));
    Recorder r;
    ASSERT_EQ(uvix::upload_license(sim.resources(), record_text(9), "A", r.options(sim)).message(), "");
    ASSERT_EQ(r.steps(), full_upload);
    EXPECT_EQ(r.heard.front().fraction, 0.0);
    EXPECT_EQ(r.heard.back().fraction, 1.0);
    for (std::size_t i = 1; i < r.heard.size(); ++i)
        EXPECT_GT(r.heard[i].fraction, r.heard[i - 1].fraction) << uvix::step_name(r.heard[i].step);
    // Each step is heard as it begins: loading lasts the configuration, waiting the MCU's
    // boot, writing the mandated pause.
    EXPECT_GE(between(r, 1, 2), milliseconds(120));
    EXPECT_GE(between(r, 2, 3), milliseconds(60));
    EXPECT_GE(between(r, 4, 5), quick_timing.write_pause);
}

// A failed upload ends in "failed" right after the step it failed in, at that step's
// fraction.
TEST(Progress, AFailedUploadEndsInFailedAfterItsStep) {
    const struct {
        json faults;
        std::string license;
        std::size_t steps_heard;  // of the full sequence, before "failed"
    } cases[] = {
        {json::object(), "zz", 0},
        {{{"open_result", 1}}, record_text(9), 1},
        {{{"configure_result", -2}}, record_text(9), 2},
        {{{"stuck_busy", true}}, record_text(9), 3},
        {{{"pipe_out_short", true}}, record_text(9), 4},
        {{{"write_result", 3}}, record_text(9), 5},
        {{{"corrupt_writes", 1}}, record_text(9), 6},
        {{{"reset_status", 0x10}}, record_text(9), 7},
    };
    // The fractions of a good upload, step by step.
    std::vector<double> fractions;
    {
        SimBoards sim(json::array({board("A")}));
        Recorder r;
        ASSERT_EQ(uvix::upload_license(sim.resources(), record_text(9), "A", r.options(sim)).message(), "");
        for (const auto& h : r.heard) fractions.push_back(h.fraction);
    }
    for (const auto& c : cases) {
        auto faults = c.faults;
        SimBoards sim(json::array({board("A", {{"timing", {{"idle_after_ms", 10}}}, {"faults", faults}})}));
        Recorder r;
        const auto op = uvix::upload_license(sim.resources(), c.license, "A", r.options(sim));
        ASSERT_FALSE(op.value.entry.result.empty());
        auto expected = std::vector(full_upload.begin(), full_upload.begin() + c.steps_heard);
        expected.push_back(Step::failed);
        EXPECT_EQ(r.steps(), expected) << op.value.entry.result;
        const double at = c.steps_heard == 0 ? 0.0 : fractions[c.steps_heard - 1];
        EXPECT_EQ(r.heard.back().fraction, at) << op.value.entry.result;
    }
}

TEST(Progress, AReadAndARestoreReportTheirOwnSteps) {
    SimBoards sim(json::array({board("A", {{"timing", timing}})}));
    Recorder read;
    ASSERT_EQ(uvix::read_license(sim.resources(), "A", read.options(sim)).message(), "");
    EXPECT_EQ(read.steps(), (std::vector{Step::opening, Step::loading, Step::waiting, Step::reading, Step::finished}));
    for (std::size_t i = 1; i < read.heard.size(); ++i) EXPECT_GT(read.heard[i].fraction, read.heard[i - 1].fraction);
    EXPECT_EQ(read.heard.back().fraction, 1.0);
    EXPECT_GE(between(read, 1, 2), milliseconds(120));

    ASSERT_EQ(uvix::upload_license(sim.resources(), record_text(9), "A", sim.quick()).message(), "");
    Recorder restore;
    ASSERT_EQ(uvix::restore_license(sim.resources(), "A", "", restore.options(sim)).message(), "");
    EXPECT_EQ(restore.steps(), full_upload);
    Recorder missing;
    EXPECT_NE(uvix::restore_license(sim.resources(), "A", "nope.hex", missing.options(sim)).message(), "");
    EXPECT_EQ(missing.steps(), std::vector{Step::failed});
}

// An observer that throws changes nothing: the licence is written and verified.
TEST(Progress, AThrowingObserverDoesNotStopTheWrite) {
    SimBoards sim(json::array({board("A")}));
    int calls = 0;
    const uvix::OperationOptions options{.source = "",
                                         .observer =
                                             [&](const uvix::Progress&) {
                                                 ++calls;
                                                 throw std::runtime_error("observer gone");
                                             },
                                         .timing = quick_timing,
                                         .state_folder = sim.state_folder()};
    EXPECT_EQ(uvix::upload_license(sim.resources(), record_text(9), "A", options).message(), "");
    EXPECT_EQ(sim.area("A"), record_text(9));
    EXPECT_EQ(calls, 8);
}

TEST(Progress, EventJson) {
    EXPECT_EQ(velkor::progress_event("program", "2140000A1B", {Step::backing_up, 0.25}),
              json::parse(R"({"type":"progress","operation":"program","fpga_serial":"2140000A1B",
                              "step":"backing_up","fraction":0.25})"));
}
