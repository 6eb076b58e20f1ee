// Random faults: replayed from the seed, absent at rate 0, every call in its own failure
// form at rate 1, and about the asked share of calls in between.
#include "call_script.h"
#include "mcu.h"
#include "support.h"

#include <algorithm>
#include <cmath>
#include <cstdio>
#include <functional>
#include <set>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace simtest;
using nlohmann::json;

namespace {

json chaos(std::uint64_t seed, double rate) { return {{"seed", seed}, {"rate", rate}}; }

bool marked(const std::string& line) { return line.ends_with(" [chaos]"); }

struct ScriptRun {
    std::vector<std::string> trace;  // the script's handle's lines, without its number
    std::vector<std::vector<unsigned char>> reads;
};

// The call script on board "A" with these board fields, traced to its own file.
ScriptRun run(const TempDir& dir, const std::string& name, const json& extra, int rounds = 40) {
    auto sim = simulator({{"trace", dir.file(name + ".log")}, {"boards", {board("A", extra)}}});
    ScriptRun r;
    r.reads = run_script(*sim, "A", dir.bitfile(), rounds);
    auto by_handle = lines_by_handle(read_lines(dir.file(name + ".log")));
    EXPECT_EQ(by_handle.size(), 1u);
    if (!by_handle.empty()) r.trace = by_handle.begin()->second;
    return r;
}

long marks(const std::vector<std::string>& lines) { return std::count_if(lines.begin(), lines.end(), marked); }

std::string hex(unsigned long value) {
    char text[16];
    std::snprintf(text, sizeof text, "%lx", value);
    return text;
}

}  // namespace

TEST(Chaos, TheSameSeedAndCallsReplayTheSameFaults) {
    TempDir dir;
    const ScriptRun first = run(dir, "first", {{"chaos", chaos(42, 0.3)}});
    const ScriptRun again = run(dir, "again", {{"chaos", chaos(42, 0.3)}});
    const ScriptRun other = run(dir, "other", {{"chaos", chaos(43, 0.3)}});
    EXPECT_EQ(first.trace, again.trace);
    EXPECT_EQ(first.reads, again.reads) << "a flipped byte landed elsewhere";
    EXPECT_NE(first.trace, other.trace) << "another seed gave the same faults";
    EXPECT_GT(marks(first.trace), 0);
    EXPECT_LT(marks(first.trace), static_cast<long>(first.trace.size()) - 2);
}

TEST(Chaos, RateZeroChangesNothing) {
    TempDir dir;
    const ScriptRun plain = run(dir, "plain", json::object());
    const ScriptRun zero = run(dir, "zero", {{"chaos", chaos(42, 0)}});
    // The script itself works: every round reads back the record it wrote.
    ASSERT_EQ(plain.reads.size(), 40u);
    for (int round = 0; round < 40; ++round)
        EXPECT_EQ(plain.reads[static_cast<std::size_t>(round)], reverse_words(record(round))) << round;
    EXPECT_EQ(zero.trace, plain.trace);
    EXPECT_EQ(zero.reads, plain.reads);
    EXPECT_EQ(marks(zero.trace), 0);
}

TEST(Chaos, RateOneNeverOpensTheBoardAndLeavesTheOthersAlone) {
    TempDir dir;
    auto sim =
        simulator({{"trace", dir.file("trace.log")}, {"boards", {board("A", {{"chaos", chaos(7, 1)}}), board("B")}}});
    {
        SimPort b(*sim);
        ASSERT_TRUE(bring_up(b, "B", dir.bitfile())) << "a board without chaos failed";
        ASSERT_EQ(write_record(b, record(1)), 0u);
    }
    run_script(*sim, "A", dir.bitfile(), 20);
    const auto lines = read_lines(dir.file("trace.log"));
    auto opens = std::count_if(lines.begin(), lines.end(),
                               [](const std::string& l) { return l.find(" OpenBySerial \"A\"") != l.npos; });
    EXPECT_EQ(opens, 20);
    for (const auto& line : lines) {
        bool open_a = line.find(" OpenBySerial \"A\"") != line.npos;
        // The handle never holds the board, so none of its other calls draw.
        EXPECT_EQ(marked(line), open_a) << line;
        if (open_a) {
            EXPECT_THAT(line, testing::EndsWith(" -> -1 [chaos]"));
        }
    }
}

// Each call, made while its board faults every call, answers in one of its failure forms.
// Every round brings up a fresh board without faults, makes the call under chaos, then
// looks at what it left behind without chaos; `forms` are every outcome the call may have,
// and each must turn up.
TEST(Chaos, RateOneFailsEachCallInItsOwnWays) {
    struct Bench {
        fpsim::Simulator& sim;
        SimPort& p;
        std::string bitfile;
        std::uint64_t seed;
        void chaos(bool on) {
            sim.set_chaos("A", on ? std::optional<fpsim::Chaos>(fpsim::Chaos{seed, 1.0}) : std::nullopt);
        }
        // The first byte that a read of the area delivers now ("ff": the area's).
        std::string read_started() {
            std::vector<unsigned char> out(528, 0xEE);
            p.pipe_out(0xB0, 528, out.data());
            return out[0] == 0xFF ? "read started" : "no read";
        }
        void start_read() {
            p.set_wire_in(0x00, 0, 0xFFFFFFFF);
            p.update_wire_ins();
            p.trigger(0x48, 2);
        }
        void start_write(int seed_of_record) {
            auto wire = reverse_words(record(seed_of_record));
            p.pipe_in(0x88, 528, wire.data());
            p.set_wire_in(0x00, 0x20, 0x20);
            p.update_wire_ins();
            p.trigger(0x48, 2);
        }
    };
    // A read under chaos: cut short (what came is right) or whole with one byte inverted.
    auto faulty_read = [](Bench& b, bool block) {
        b.chaos(false);
        b.start_read();
        b.chaos(true);
        std::vector<unsigned char> out(528, 0xEE);
        long n = block ? b.p.block_pipe_out(0xB0, 16, 528, out.data()) : b.p.pipe_out(0xB0, 528, out.data());
        b.chaos(false);
        const auto expected = reverse_words(std::vector<std::uint8_t>(528, 0xFF));
        if (n >= 0 && n < 528) {
            bool delivered = std::equal(out.begin(), out.begin() + n, expected.begin());
            bool untouched = std::all_of(out.begin() + n, out.end(), [](unsigned char c) { return c == 0xEE; });
            return std::string(delivered && untouched ? "short" : "short, wrong bytes");
        }
        if (n != 528) return std::to_string(n);
        std::vector<std::size_t> differ;
        for (std::size_t i = 0; i < out.size(); ++i)
            if (out[i] != expected[i]) differ.push_back(i);
        bool one_inverted = differ.size() == 1 && (out[differ[0]] ^ expected[differ[0]]) == 0xFF;
        return std::string(one_inverted ? "one byte inverted" : std::to_string(differ.size()) + " bytes differ");
    };
    const struct {
        const char* call;  // as the trace names it
        int calls;         // how many calls of it a round makes under chaos
        std::function<std::string(Bench&)> round;
        std::set<std::string> forms;
    } cases[] = {
        {"GetDeviceCount", 1, [](Bench& b) { return std::to_string(b.sim.device_count(b.p.handle())); }, {"0"}},
        {"GetDeviceListModel",
         1,
         [](Bench& b) { return std::to_string(b.sim.device_list_model(b.p.handle(), 0)); },
         {"0"}},
        {"GetDeviceListSerial",
         1,
         [](Bench& b) {
             char serial[11] = "XXXXXXXXXX";
             b.sim.device_list_serial(b.p.handle(), 0, serial);
             return std::string(serial);
         },
         {""}},
        {"ResetFPGA",
         1,
         [](Bench& b) {
             int r = b.p.reset();
             b.chaos(false);
             return std::to_string(r) + (b.p.frontpanel_enabled() == 1 ? " design kept" : " design unloaded");
         },
         {"-1 design kept"}},
        {"ConfigureFPGA",
         1,
         [](Bench& b) {
             int r = b.p.configure(b.bitfile);
             b.chaos(false);
             return std::to_string(r) + (b.p.frontpanel_enabled() == 1 ? " design loaded" : " no design");
         },
         {"-1 no design"}},
        {"IsFrontPanelEnabled", 1, [](Bench& b) { return std::to_string(b.p.frontpanel_enabled()); }, {"0"}},
        {"SetWireInValue",
         1,
         [](Bench& b) {
             int r = b.p.set_wire_in(0x00, 0x20, 0x20);  // staged, the start would be a write
             b.chaos(false);
             b.p.update_wire_ins();
             b.p.trigger(0x48, 2);
             return std::to_string(r) + " " + b.read_started();
         },
         {"-1 read started"}},
        {"UpdateWireIns",
         1,
         [](Bench& b) {
             b.chaos(false);
             b.p.set_wire_in(0x00, 0x20, 0x20);
             b.chaos(true);
             int r = b.p.update_wire_ins();
             b.chaos(false);
             b.p.trigger(0x48, 2);
             return std::to_string(r) + " " + b.read_started();
         },
         {"-1 read started"}},
        {"UpdateWireOuts",
         1,
         [](Bench& b) {
             int r = b.p.update_wire_outs();
             b.chaos(false);
             return std::to_string(r) + " status " + hex(b.p.wire_out(0x22)) + " capability " +
                    hex(b.p.wire_out(0x31)) + " write " + hex(b.p.wire_out(0x37));
         },
         // A failed refresh keeps the snapshot of the one before.
         {"-1 status 0 capability 8080000 write 0", "0 status 4 capability 8080000 write 0",
          "0 status 10 capability 8080000 write 0", "0 status 0 capability 8080000 write 1"}},
        {"GetWireOutValue",
         3,
         [](Bench& b) {
             b.chaos(false);
             b.p.update_wire_outs();
             b.chaos(true);
             return "status " + hex(b.p.wire_out(0x22)) + " capability " + hex(b.p.wire_out(0x31)) + " write " +
                    hex(b.p.wire_out(0x37));
         },
         {"status 4 capability 0 write 1", "status 10 capability 0 write 1"}},
        {"ActivateTriggerIn",
         1,
         [](Bench& b) {
             int r = b.p.trigger(0x48, 2);  // a read start
             b.chaos(false);
             return std::to_string(r) + " " + b.read_started();
         },
         {"-1 no read"}},
        {"ActivateTriggerIn",
         1,
         [](Bench& b) {
             b.chaos(false);
             b.start_write(5);
             b.chaos(true);
             int r = b.p.trigger(0x48, 4);  // the commit
             b.chaos(false);
             b.p.update_wire_outs();
             std::string write = hex(b.p.wire_out(0x37));
             auto area = read_area(b.p);
             return std::to_string(r) + " write " + write +
                    (area == std::vector<std::uint8_t>(528, 0xFF) ? " area kept" : " area changed");
         },
         {"-1 write 0 area kept", "0 write 1 area kept"}},
        {"WriteToPipeIn",
         1,
         [](Bench& b) {
             auto wire = reverse_words(record(5));
             long n = b.p.pipe_in(0x88, 528, wire.data());
             b.chaos(false);
             b.p.set_wire_in(0x00, 0x20, 0x20);
             b.p.update_wire_ins();
             b.p.trigger(0x48, 2);
             b.p.trigger(0x48, 4);
             b.p.update_wire_outs();
             return std::string(n >= 0 && n < 528 ? "short" : std::to_string(n)) + " write " + hex(b.p.wire_out(0x37));
         },
         {"short write 1"}},
        {"WriteToBlockPipeIn",
         1,
         [](Bench& b) {
             std::vector<unsigned char> filler(528, 0x58);
             long n = b.p.block_pipe_in(0x88, 16, 528, filler.data());
             return std::string(n >= 0 && n < 528 ? "short" : std::to_string(n));
         },
         {"short"}},
        {"ReadFromPipeOut", 1, [&](Bench& b) { return faulty_read(b, false); }, {"short", "one byte inverted"}},
        {"ReadFromBlockPipeOut", 1, [&](Bench& b) { return faulty_read(b, true); }, {"short", "one byte inverted"}},
    };
    TempDir dir;
    for (const auto& c : cases) {
        const std::string trace = dir.file(std::string(c.call) + ".log");
        std::remove(trace.c_str());
        std::set<std::string> seen;
        constexpr int rounds = 64;
        for (int round = 0; round < rounds; ++round) {
            auto sim = simulator(
                {{"trace", trace},
                 {"boards",
                  {board("A", {{"config_area", std::string(1056, 'f')}, {"capability_word", "0x08080000"}})}}});
            SimPort p(*sim);
            ASSERT_TRUE(bring_up(p, "A", dir.bitfile()));
            Bench bench{*sim, p, dir.bitfile(), static_cast<std::uint64_t>(round) * 1000 + 17};
            bench.chaos(true);
            const std::string outcome = c.round(bench);
            EXPECT_TRUE(c.forms.contains(outcome)) << c.call << ": " << outcome;
            seen.insert(outcome);
        }
        EXPECT_EQ(seen, c.forms) << c.call << ": a failure form never turned up";
        // Exactly the calls made under chaos carry the mark.
        long marked_calls = 0;
        for (const auto& line : read_lines(trace)) {
            if (!marked(line)) continue;
            ++marked_calls;
            EXPECT_THAT(line, testing::HasSubstr(std::string(" ") + c.call + " ")) << c.call;
        }
        EXPECT_EQ(marked_calls, rounds * c.calls) << c.call;
    }
}

TEST(Chaos, AboutTheRateOfCallsFail) {
    const struct {
        std::uint64_t seed;
        double rate;
    } cases[] = {{1, 0.3}, {2, 0.05}, {3, 0.9}, {~0ULL, 0.5}};
    TempDir dir;
    for (const auto& c : cases) {
        const std::string trace = dir.file("rate-" + std::to_string(c.seed) + ".log");
        auto sim = simulator({{"trace", trace}, {"boards", {board("A", {{"chaos", chaos(c.seed, c.rate)}})}}});
        SimPort p(*sim);
        int opens = 1;
        while (p.open("A") != 0) ++opens;
        constexpr int calls = 2000;
        int failed = 0;
        for (int i = 0; i < calls; ++i) failed += p.set_wire_in(0x01, static_cast<unsigned>(i), 0xFFFFFFFF) != 0;
        // Five standard deviations of the share of failures in this many calls.
        const double bound = 5 * std::sqrt(c.rate * (1 - c.rate) / calls);
        EXPECT_NEAR(static_cast<double>(failed) / calls, c.rate, bound) << "seed " << c.seed;
        EXPECT_EQ(marks(read_lines(trace)), failed + opens - 1) << "a failure without its mark, or the reverse";
    }
}
