// program-all in one process: its boards on threads of their own, each with its own
// Program, its outcome told once and one at a time, and the journal whole.
#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <uvix/journal.h>

#include "program_all.h"
#include "quick_timing.h"
#include "records.h"
#include "sim_fixture.h"

using nlohmann::json;

TEST(ProgramAll, BoardsOnTheirOwnThreadsKeepTheJournalWhole) {
    json boards = json::array();
    for (int i = 1; i <= 6; ++i)
        boards.push_back(board(fmt::format("214000000{}", i), {{"capability_word", "0x08080000"},
                                                               {"device_serial", 0x1A00 + i},
                                                               {"config_area", record_text(i == 4 ? 4 : 0)},
                                                               {"timing", {{"configure_ms", 20}, {"busy_ms", 5}}}}));
    SimBoards sim(boards);
    std::vector<std::string> files;
    for (int i = 1; i <= 6; ++i) {
        files.push_back(
            (std::filesystem::path(sim.resources()).parent_path() / fmt::format("license_1A0{}.hex", i)).string());
        std::ofstream(files.back()) << record_text(i);
    }

    std::atomic<int> telling = 0, observed = 0;
    std::set<std::string> told;
    const uvix_cli::ProgramAllOptions options{
        .timing = quick_timing,
        .state_folder = sim.state_folder(),
        .observer = [&](const uvix::UVIXInfo&) -> uvix::Observer { return [&](const uvix::Progress&) { ++observed; }; },
        .on_board =
            [&](const uvix_cli::BoardOutcome& b) {
                EXPECT_EQ(++telling, 1) << "one board told at a time";
                EXPECT_TRUE(told.insert(b.info.fpga_serial).second) << "each board told once";
                --telling;
            },
    };
    const auto report = uvix_cli::program_all(sim.resources(), files, options);
    EXPECT_EQ(report.exit_status(), 0) << report.text();
    EXPECT_EQ(told.size(), 6u);
    EXPECT_GT(observed.load(), 0);
    ASSERT_EQ(report.boards.size(), 6u);
    for (int i = 1; i <= 6; ++i) {
        EXPECT_EQ(report.boards[i - 1].info.fpga_serial, fmt::format("214000000{}", i)) << "the listing's order";
        EXPECT_EQ(report.boards[i - 1].status,
                  i == 4 ? uvix_cli::BoardOutcome::Status::unchanged : uvix_cli::BoardOutcome::Status::programmed);
        EXPECT_EQ(sim.area(fmt::format("214000000{}", i)), i == 4 ? "" : record_text(i));
    }
    const auto history = uvix::read_history(sim.state_folder());
    EXPECT_EQ(history.skipped, 0u);
    EXPECT_EQ(history.entries.size(), 6u);
    EXPECT_EQ(history.folded, 5u) << "each written board's start line and its closing line";
}
