// uvix-license over many boards: a board that holds its licence already is not written
// again, program-all's boards side by side, licence files checked against digests, and
// --json that is one JSON value on standard output whatever happens.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include <uvix/history.h>
#include <uvix/journal.h>
#include <uvix/operations.h>

#include "cli_run.h"
#include "records.h"
#include "sim_fixture.h"

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::string quoted(const std::string& word) { return "'" + word + "'"; }

// `count` boards, UVIX 1A01, 1A02, ...: board i (from 1) has FPGA serial 21400000<i>
// and holds record_text(i) when `holding` names it, else record_text(0).
json boards(int count, std::set<int> holding = {}, json timing = json::object()) {
    json list = json::array();
    for (int i = 1; i <= count; ++i)
        list.push_back(board(fmt::format("214000000{}", i), {{"capability_word", "0x08080000"},
                                                             {"device_serial", 0x1A00 + i},
                                                             {"config_area", record_text(holding.contains(i) ? i : 0)},
                                                             {"timing", timing}}));
    return list;
}

std::string held(const SimBoards& sim, int i) {
    const auto area = sim.area(fmt::format("214000000{}", i));
    return area.empty() ? "(as configured)" : area;
}

std::size_t count_calls(const SimBoards& sim, const std::string& prefix) {
    const auto calls = sim.calls();
    return std::count_if(calls.begin(), calls.end(), [&](const std::string& c) { return c.starts_with(prefix); });
}

// The most boards held open at once in the trace: a handle counts from its successful
// OpenBySerial to its Destruct.
std::size_t most_open_at_once(const SimBoards& sim) {
    std::set<std::string> open;
    std::size_t most = 0;
    for (const auto& line : sim.raw_trace()) {
        const auto handle = line.substr(0, line.find(' '));
        const auto call = line.substr(line.find(' ') + 1);
        if (call.starts_with("OpenBySerial") && call.ends_with("-> 0")) open.insert(handle);
        if (call == "Destruct") open.erase(handle);
        most = std::max(most, open.size());
    }
    return most;
}

std::vector<uvix::HistoryEntry> journal(const SimBoards& sim) {
    const auto history = uvix::read_history(sim.state_folder());
    EXPECT_EQ(history.skipped, 0u) << "every journal line is whole";
    return history.entries;
}

}  // namespace

TEST(CliBatch, ProgramLeavesABoardThatHoldsTheLicenceAlone) {
    SimBoards sim(boards(2, {1}));
    // Upper-case digits: the same record by the verification's rule.
    std::string upper = record_text(1);
    std::transform(upper.begin(), upper.end(), upper.begin(), ::toupper);
    const auto file = write(sim, "license_1A01.hex", upper).string();

    auto run = cli_on_boards(sim, "program " + file);
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "UVIX 1A01 already holds this license; nothing written\n");
    EXPECT_EQ(count_calls(sim, "WriteToPipeIn"), 0u) << "nothing written";
    EXPECT_EQ(count_calls(sim, "ActivateTriggerIn 0x48 3"), 0u) << "no MCU restart";
    auto entries = journal(sim);
    ASSERT_EQ(entries.size(), 1u);
    EXPECT_EQ(entries[0].result, "unchanged");
    EXPECT_EQ(entries[0].backup, std::nullopt);
    EXPECT_EQ(entries[0].before_sha256, entries[0].after_sha256);
    EXPECT_FALSE(fs::exists(sim.state_folder() / "backups") && !fs::is_empty(sim.state_folder() / "backups"));

    run = cli_on_boards(sim, "program " + file + " --json");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(json::parse(run.out)["result"], "unchanged");
    EXPECT_FALSE(json::parse(run.out).contains("error"));

    // --rewrite writes it all the same; a record the board does not hold is written.
    sim.clear_trace();
    run = cli_on_boards(sim, "program " + file + " --rewrite");
    EXPECT_EQ(run.status, 0) << run.err;
    EXPECT_EQ(run.out, "License upload successfully\n");
    EXPECT_EQ(count_calls(sim, "WriteToPipeIn"), 1u);
    run = cli_on_boards(sim, "program " + write(sim, "license_1A02.hex", record_text(7)).string());
    EXPECT_EQ(run.out, "License upload successfully\n") << run.err;
    EXPECT_EQ(held(sim, 2), record_text(7));
    entries = journal(sim);
    ASSERT_EQ(entries.size(), 4u);
    EXPECT_EQ(entries[2].result, "");
    EXPECT_TRUE(entries[2].backup);
}

// The device layer's Program without the comparison (the page's single-board Program)
// writes as it always did.
TEST(CliBatch, TheUncomparedProgramStillWrites) {
    SimBoards sim(boards(1, {1}));
    const auto op = uvix::upload_license(sim.resources(), record_text(1), "2140000001", sim.quick());
    ASSERT_TRUE(op.ok()) << op.message();
    EXPECT_FALSE(op.value.unchanged);
    EXPECT_EQ(op.value.entry.result, "");
    EXPECT_EQ(count_calls(sim, "WriteToPipeIn"), 1u);
}

// A text that is no licence is refused before any board is listed or opened, whatever
// its name.
TEST(CliBatch, ProgramDecodesTheFileBeforeAnyBoard) {
    SimBoards sim(boards(2));
    for (const char* name : {"cafe.hex", "bad.hex", "license_1A01.hex"}) {
        sim.clear_trace();
        const auto run = cli_on_boards(sim, "program " + write(sim, name, "zz not a licence").string());
        EXPECT_EQ(run.status, 1) << name;
        EXPECT_EQ(run.err, "Invalid File Content\n") << name;
        EXPECT_EQ(count_calls(sim, "OpenBySerial"), 0u) << name;
    }
}

TEST(CliBatch, ProgramAllOfEightBoardsWritesOnlyThoseThatNeedIt) {
    SimBoards sim(boards(8, {2, 5, 7}));
    std::map<int, std::string> files;
    for (int i = 1; i <= 8; ++i)
        files[i] = write(sim, fmt::format("lab/license_1A0{}.hex", i), record_text(i)).string();
    const auto lab = (scratch(sim) / "lab").string();
    const auto name = [](int i) { return fmt::format("UVIX 1A0{} (214000000{})", i, i); };

    // The plan reads the areas and writes nothing.
    auto run = cli_on_boards(sim, "program-all " + lab + " --dry-run");
    EXPECT_EQ(run.status, 0) << run.err;
    auto out = lines(run.out);
    ASSERT_EQ(out.size(), 9u) << run.out;
    EXPECT_EQ(out.back(), "5 boards would be programmed, 3 hold their licenses already");
    std::set<std::string> said(out.begin(), out.end() - 1), expected;
    for (int i = 1; i <= 8; ++i)
        expected.insert(
            i == 2 || i == 5 || i == 7
                ? fmt::format("{}: already holds the license of {}; would not be written", name(i), files[i])
                : fmt::format("{}: would be programmed with {}", name(i), files[i]));
    EXPECT_EQ(said, expected);
    EXPECT_EQ(count_calls(sim, "WriteToPipeIn"), 0u);
    EXPECT_TRUE(uvix::license_history({}, sim.quick()).value.entries.empty());

    run = cli_on_boards(sim, "program-all " + lab);
    EXPECT_EQ(run.status, 0) << run.err;
    out = lines(run.out);
    ASSERT_EQ(out.size(), 9u) << run.out;
    EXPECT_EQ(out.back(), "5 of 8 matched boards programmed, 3 held their licenses already (nothing written)");
    std::set<std::string> unchanged, programmed;
    for (auto it = out.begin(); it != out.end() - 1; ++it)
        (it->find("nothing written") != std::string::npos ? unchanged : programmed)
            .insert(it->substr(0, it->find(":") + 1));
    EXPECT_EQ(unchanged, (std::set<std::string>{name(2) + ":", name(5) + ":", name(7) + ":"}));
    EXPECT_EQ(programmed.size(), 5u);
    EXPECT_EQ(count_calls(sim, "WriteToPipeIn"), 5u) << "the three that held theirs were not written";
    for (int i = 1; i <= 8; ++i)
        if (i != 2 && i != 5 && i != 7) {
            EXPECT_EQ(held(sim, i), record_text(i)) << i;
        }

    // One closing line per board, and a start line for each that was written; none torn.
    const auto entries = journal(sim);
    ASSERT_EQ(entries.size(), 8u);
    std::map<std::string, std::string> results;
    for (const auto& e : entries) {
        results[e.uvix_serial] = e.result;
        EXPECT_EQ(e.backup.has_value(), e.result.empty()) << e.uvix_serial;
    }
    for (int i = 1; i <= 8; ++i)
        EXPECT_EQ(results[fmt::format("1A0{}", i)], i == 2 || i == 5 || i == 7 ? "unchanged" : "") << i;
    const auto text = slurp(sim.state_folder() / uvix::history_file_name);
    EXPECT_EQ(std::count(text.begin(), text.end(), '\n'), 8 + 5);

    // --rewrite writes every one of them, and --json reports them.
    run = cli_on_boards(sim, "program-all " + lab + " --rewrite --json");
    EXPECT_EQ(run.status, 0) << run.err;
    const auto report = json::parse(run.out);
    EXPECT_EQ(report["summary"]["programmed"], 8);
    EXPECT_EQ(report["summary"]["unchanged"], 0);
    EXPECT_EQ(count_calls(sim, "WriteToPipeIn"), 13u);
}

// One thread and one handle per board: with the default every board is open at once,
// with --jobs N at most N, with --jobs 1 one after another. (Each board takes 300 ms to
// configure; a thread starts in far less.)
TEST(CliBatch, ProgramAllRunsTheBoardsSideBySide) {
    SimBoards sim(boards(3, {}, {{"configure_ms", 300}}));
    for (int i = 1; i <= 3; ++i) write(sim, fmt::format("lab/license_1A0{}.hex", i), record_text(i));
    const auto lab = (scratch(sim) / "lab").string();
    const struct {
        std::string jobs;
        std::size_t at_once;
    } cases[] = {{"", 3}, {" --jobs 2", 2}, {" --jobs 1", 1}};
    for (const auto& c : cases) {
        sim.clear_trace();
        const auto run = cli_on_boards(sim, "program-all " + lab + " --rewrite" + c.jobs);
        EXPECT_EQ(run.status, 0) << c.jobs << run.err;
        EXPECT_EQ(most_open_at_once(sim), c.at_once) << c.jobs;
        EXPECT_EQ(count_calls(sim, "OpenBySerial"), 6u) << "one listing and one Program per board";
    }
    EXPECT_EQ(lines(cli_on_boards(sim, "program-all " + lab + " --jobs 0").err).front(),
              "uvix-license: --jobs needs a positive number, not 0");
}

TEST(CliBatch, DigestsAreCheckedBeforeAnyBoardIsOpened) {
    SimBoards sim(boards(2));
    const auto one = write(sim, "lab/license_1A01.hex", record_text(1)).string();
    const auto two = write(sim, "lab/license_1A02.hex", record_text(2)).string();
    // The digests as sha256sum(1) gives them.
    const auto digest = [&](const std::string& file) {
        return run_shell("sha256sum " + file, scratch(sim)).out.substr(0, 64);
    };
    const auto d1 = digest(one), d2 = digest(two);
    const auto other = std::string(64, 'a');
    // The list's names are relative to its own folder.
    std::ofstream(scratch(sim) / "lab" / "SHA256SUMS") << d1 << "  license_1A01.hex\n" << d2 << " *license_1A02.hex\n";
    std::ofstream(scratch(sim) / "wrong.sums") << d1 << "  lab/license_1A01.hex\n"
                                               << other << "  lab/license_1A02.hex\n";
    std::ofstream(scratch(sim) / "short.sums") << d1 << "  lab/license_1A01.hex\n";
    std::ofstream(scratch(sim) / "bad.sums") << "not a line\n";
    const auto sums = [&](const char* name) { return (scratch(sim) / name).string(); };
    const auto lab = (scratch(sim) / "lab").string();
    const struct {
        std::string args;
        int status;
        std::string said;  // the first line of standard error
    } cases[] = {
        {"program " + one + " --sha256 " + d1, 0, ""},
        {"program " + one + " --sha256 " + other, 2,
         "uvix-license: license_1A01.hex: its SHA-256 is " + d1 + ", not " + other +
             " as --sha256 gives; nothing was written"},
        {"program " + one + " --sha256 12ab", 2, "uvix-license: --sha256 needs 64 hexadecimal digits, not 12ab"},
        {"program-all " + one + " " + two + " --checksums " + sums("lab/SHA256SUMS"), 0, ""},
        {"program-all " + lab + " --checksums " + sums("wrong.sums"), 2,
         "uvix-license: " + two + ": its SHA-256 is " + d2 + ", not " + other + " as " + sums("wrong.sums") +
             " gives; nothing was written"},
        {"program-all " + lab + " --checksums " + sums("short.sums"), 2,
         "uvix-license: " + two + " (SHA-256 " + d2 + ") is not in the checksums file " + sums("short.sums") +
             "; nothing was written"},
        {"program-all " + lab + " --checksums " + sums("bad.sums"), 2,
         "uvix-license: " + sums("bad.sums") + " line 1: not a sha256sum line"},
        {"watch " + lab + " --checksums " + sums("short.sums"), 2,
         "uvix-license: " + two + " (SHA-256 " + d2 + ") is not in the checksums file " + sums("short.sums") +
             "; nothing was written"},
        {"program-all " + lab + " --checksums " + sums("none.sums"), 2,
         "uvix-license: cannot read the checksums file " + sums("none.sums") + ": not a regular file"},
    };
    for (const auto& c : cases) {
        sim.clear_trace();
        const auto run = cli_on_boards(sim, c.args + " --rewrite");
        EXPECT_EQ(run.status, c.status) << c.args << ": " << run.err;
        if (c.status == 0) continue;
        EXPECT_EQ(lines(run.err).front(), c.said) << c.args;
        EXPECT_EQ(count_calls(sim, "OpenBySerial"), 0u) << c.args;
        EXPECT_EQ(count_calls(sim, "GetDeviceCount"), 0u) << c.args;
    }
}

// Every command with --json through its failure paths: standard output is one JSON
// value, an object with "error" exactly when the exit status is not 0, whatever bytes the
// names hold. A name that is not UTF-8 is written with U+FFFD.
TEST(CliJson, StandardOutputIsOneJsonValueWhateverHappens) {
    SimBoards sim(boards(2));
    const std::string bad = "\xff\xfe";  // not UTF-8
    const auto named = write(sim, bad + "_1A01.hex", record_text(1)).string();
    const auto folder = scratch(sim) / ("lab" + bad);
    write(sim, "lab" + bad + "/" + bad + "-1A01.hex", record_text(3));
    write(sim, "lab" + bad + "/" + bad + "-1A02.hex", record_text(4));
    write(sim, "lab" + bad + "/" + bad + "-FFFF.hex", record_text(5));
    const auto garbage = write(sim, bad + ".hex", "zzzzzzzz").string();  // whole words, not hex
    std::ofstream(scratch(sim) / "sums") << std::string(64, '0') << "  x.hex\n";
    const struct {
        std::string args;
        int status;
    } cases[] = {
        {"", 2},
        {"frobnicate --json", 2},
        {"--json list --frob", 2},
        {"list extra --json", 2},
        {"program --json", 2},
        {"program-all --jobs x --json", 2},
        {"--json --version", 0},
        {"--json --help", 0},
        {"list --json", 0},
        {"read " + quoted(bad) + " --json", 1},
        {"read 2140000001 --output " + quoted("/nonexistent/" + bad) + " --json", 2},
        {"program " + quoted("/nonexistent/" + bad + ".hex") + " --json", 2},
        {"program " + quoted(garbage) + " --json", 1},
        {"program " + quoted(named) + " --json", 0},
        {"program " + quoted(named) + " 2140000002 --json", 2},
        {"program " + quoted(named) + " " + quoted(bad) + " --force --json", 1},
        {"program " + quoted(named) + " --sha256 " + std::string(64, '0') + " --json", 2},
        {"program-all " + quoted("/nonexistent/" + bad) + " --json", 2},
        {"program-all " + quoted(folder.string()) + " --json", 0},
        {"program-all " + quoted(folder.string()) + " --dry-run --json", 0},
        {"program-all " + quoted(garbage) + " --json", 1},
        {"program-all " + quoted(folder.string()) + " --checksums " + (scratch(sim) / "sums").string() + " --json", 2},
        {"watch " + quoted("/nonexistent/" + bad) + " --json", 2},
        {"restore " + quoted(bad) + " --json", 1},
        {"restore 2140000001 " + quoted(bad) + " --json", 2},  // no backup of this board
        {"history " + quoted(bad) + " --json", 0},
        {"history --json --csv-nope", 2},
    };
    for (const auto& c : cases) {
        const auto run = cli_on_boards(sim, c.args);
        const auto shown = json(c.args).dump(-1, ' ', false, json::error_handler_t::replace);
        EXPECT_EQ(run.status, c.status) << shown << ": " << run.err;
        if (c.args.find("--json") == std::string::npos) {
            EXPECT_EQ(run.out, "") << shown;
            continue;
        }
        ASSERT_EQ(std::count(run.out.begin(), run.out.end(), '\n'), 1) << shown << ": " << run.out;
        json answer;
        ASSERT_NO_THROW(answer = json::parse(run.out)) << shown << ": " << run.out;
        if (c.status == 0) {
            EXPECT_FALSE(answer.is_object() && answer.contains("error")) << shown << ": " << run.out;
            continue;
        }
        ASSERT_TRUE(answer.is_object()) << shown;
        EXPECT_EQ(answer["error"]["exit_status"], c.status) << shown;
        EXPECT_FALSE(answer["error"]["message"].get<std::string>().empty()) << shown;
        EXPECT_NE(run.err, "") << shown << ": the human text still goes to standard error";
    }
    // The names as written: U+FFFD for each byte that is not UTF-8.
    const auto all =
        json::parse(cli_on_boards(sim, "program-all " + quoted(folder.string()) + " --rewrite --json").out);
    const std::string replaced = "\xEF\xBF\xBD\xEF\xBF\xBD";
    EXPECT_EQ(all["boards"][0]["files"][0], scratch(sim).string() + "/lab" + replaced + "/" + replaced + "-1A01.hex");
    EXPECT_EQ(all["boards"][0]["entry"]["source"], replaced + "-1A01.hex");
    EXPECT_EQ(all["unmatched"].size(), 1u);
    EXPECT_EQ(held(sim, 2), record_text(4));
}
