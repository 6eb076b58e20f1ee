// Several handles on several threads at once: waits that do not block other boards, and
// sessions that share the board table, the state file and the trace.
#include "call_script.h"
#include "mcu.h"
#include "support.h"

#include <algorithm>
#include <atomic>
#include <chrono>
#include <regex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

using namespace simtest;
using namespace std::chrono;
using nlohmann::json;

// A configures for a second; B, opened and configured meanwhile on another thread, is
// done before A: one board's configuration does not wait for another's.
TEST(Threads, TwoBoardsConfigureInParallel) {
    TempDir dir;
    auto sim = simulator({{"boards", {board("A", {{"timing", {{"configure_ms", 1000}}}}), board("B")}}});
    std::atomic<bool> a_configuring{false};
    std::atomic<int> done{0};
    int a_done = 0, b_done = 0;
    std::thread a([&] {
        SimPort p(*sim);
        const bool opened = p.open("A") == 0;
        a_configuring = true;
        if (opened && p.configure(dir.bitfile()) == 0) a_done = ++done;
    });
    while (!a_configuring) std::this_thread::yield();
    std::this_thread::sleep_for(milliseconds(50));  // well inside A's second
    {
        SimPort p(*sim);
        if (p.open("B") == 0 && p.configure(dir.bitfile()) == 0) b_done = ++done;
    }
    a.join();
    EXPECT_EQ(b_done, 1) << "B's configuration waited for A's";
    EXPECT_EQ(a_done, 2);
}

TEST(Threads, SessionsOnSeveralBoardsShareTheTableTheStateFileAndTheTrace) {
    TempDir dir;
    const json timing{{"timing", {{"busy_ms", 1}}}};
    auto sim = simulator({{"trace", dir.file("trace.log")},
                          {"state", dir.file("state.json")},
                          {"boards", {board("A", timing), board("B", timing), board("C", timing)}}});
    const std::vector<std::string> serials{"A", "B", "C"};
    constexpr int rounds = 8;
    std::atomic<bool> writing{true};
    std::atomic<int> failures{0};

    std::vector<std::thread> workers;
    for (std::size_t k = 0; k < serials.size(); ++k)
        workers.emplace_back([&, k] {
            for (int round = 1; round <= rounds; ++round) {
                SimPort p(*sim);
                // A board that another handle holds is refused; try again, as a user would.
                auto deadline = steady_clock::now() + seconds(20);
                bool opened;
                while (!(opened = p.open(serials[k]) == 0) && steady_clock::now() < deadline)
                    std::this_thread::sleep_for(milliseconds(1));
                const auto rec = record(static_cast<int>(k) * 100 + round);
                if (!opened || !load_design(p, dir.bitfile()) || write_record(p, rec) != 0u || read_area(p) != rec)
                    ++failures;
            }
        });
    std::thread lister([&] {
        while (writing) {
            SimPort p(*sim);
            int count = sim->device_count(p.handle());
            for (int i = 0; i < count; ++i) {
                char serial[11];
                sim->device_list_serial(p.handle(), i, serial);
                serial[10] = '\0';
                SimPort claim(*sim);
                claim.open(serial);  // may be refused while a worker holds it
            }
        }
    });
    for (auto& w : workers) w.join();
    writing = false;
    lister.join();
    EXPECT_EQ(failures, 0);

    const auto state = json::parse(read_text(dir.file("state.json")));
    for (std::size_t k = 0; k < serials.size(); ++k)
        EXPECT_EQ(state.value(serials[k], ""), fpsim::to_hex(record(static_cast<int>(k) * 100 + rounds))) << serials[k];

    const std::regex whole_line(R"(h[0-9]+ [A-Za-z]+( "[^"]*"| [-0-9a-fx]+| ->)*)");
    for (const auto& line : read_lines(dir.file("trace.log"))) ASSERT_TRUE(std::regex_match(line, whole_line)) << line;
}

TEST(Threads, EachBoardsChaosStreamIsItsOwnWhateverTheOtherThreadsDo) {
    TempDir dir;
    const std::vector<std::string> serials{"A", "B", "C"};
    json list = json::array();
    for (std::size_t k = 0; k < serials.size(); ++k)
        list.push_back(board(serials[k], {{"chaos", {{"seed", 100 + k}, {"rate", 0.3}}}}));
    constexpr int rounds = 60;
    // Each board's script alone, one after the other, then all three at once.
    auto traces_of = [&](const std::string& name, bool parallel) {
        auto sim = simulator({{"trace", dir.file(name)}, {"boards", list}});
        std::vector<std::vector<std::vector<unsigned char>>> reads(serials.size());
        std::vector<std::thread> threads;
        for (std::size_t k = 0; k < serials.size(); ++k) {
            auto script = [&, k] { reads[k] = run_script(*sim, serials[k], dir.bitfile(), rounds); };
            if (parallel)
                threads.emplace_back(script);
            else
                script();
        }
        for (auto& t : threads) t.join();
        std::vector<std::vector<std::string>> per_handle;
        for (auto& [handle, lines] : lines_by_handle(read_lines(dir.file(name)))) per_handle.push_back(lines);
        std::sort(per_handle.begin(), per_handle.end());
        return std::pair(per_handle, reads);
    };
    const auto alone = traces_of("alone.log", false);
    const auto together = traces_of("together.log", true);
    ASSERT_EQ(alone.first.size(), serials.size());
    EXPECT_EQ(together.first, alone.first) << "a board's faults depended on another board's calls";
    EXPECT_EQ(together.second, alone.second);
    for (const auto& lines : alone.first)
        EXPECT_TRUE(
            std::any_of(lines.begin(), lines.end(), [](const std::string& l) { return l.ends_with(" [chaos]"); }));
}
