// The state folder, backups and the history journal, on real files.
#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <mutex>
#include <regex>
#include <set>
#include <string>

#include <gtest/gtest.h>

#include <glib.h>
#include <nlohmann/json.hpp>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <uvix/backup_name.h>
#include <uvix/backups.h>
#include <uvix/journal.h>
#include <uvix/stamps.h>

#include <velkor/folders.h>

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

std::atomic<int> warnings{0};

GLogWriterOutput count_warnings(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer) {
    if (level & G_LOG_LEVEL_WARNING) ++warnings;
    return g_log_writer_default(level, fields, n, nullptr);
}

// A fresh XDG_STATE_HOME for each test, the state folder as the programs work it out.
class StateHome : public testing::Test {
protected:
    void SetUp() override {
        static std::once_flag writer;
        std::call_once(writer, [] { g_log_set_writer_func(count_warnings, nullptr, nullptr); });
        home_ = fs::temp_directory_path() / ("velkor-state-" + std::to_string(::getpid()) + "-" +
                                             testing::UnitTest::GetInstance()->current_test_info()->name());
        fs::remove_all(home_);
        fs::create_directories(home_);
        ::setenv("XDG_STATE_HOME", home_.c_str(), 1);
        warnings = 0;
    }
    void TearDown() override {
        ::unsetenv("XDG_STATE_HOME");
        fs::remove_all(home_);
    }
    fs::path home_;
};

std::string record(char digit) { return std::string(1056, digit); }

uvix::HistoryEntry entry(std::string serial, int n) {
    return {.time = uvix::utc_timestamp(),
            .action = "program",
            .fpga_serial = std::move(serial),
            .uvix_serial = "1A2B",
            .uvix_type = "UVIX One",
            .source = "license " + std::to_string(n) + ".hex",
            .result = "",
            .backup = "1A2B-20261216T000000.000Z.hex",
            .before_sha256 = std::string(64, 'a'),
            .after_sha256 = std::string(64, 'b'),
            .rolled_back = std::nullopt,
            .forced_over = std::nullopt,
            .last_written = std::nullopt,
            .interrupted = false};
}

}  // namespace

TEST_F(StateHome, StateFolderFollowsXdgStateHomeAndIsPrivate) {
    const fs::path dir = uvix::ensure_state_directory(velkor::state_folder());
    EXPECT_EQ(dir, home_ / "velkor-license-updater");
    struct stat st {};
    ASSERT_EQ(::stat(dir.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0700);
    EXPECT_TRUE(fs::is_directory(dir / "backups"));

    // Unset or relative: the home folder's .local/state.
    ::setenv("XDG_STATE_HOME", "relative/state", 1);
    EXPECT_EQ(velkor::state_folder(), fs::path(std::getenv("HOME")) / ".local/state/velkor-license-updater");
}

TEST_F(StateHome, StateFolderThatCannotBeCreatedSaysWhere) {
    std::ofstream(home_ / "a-file") << "x";
    ::setenv("XDG_STATE_HOME", (home_ / "a-file").c_str(), 1);
    try {
        uvix::ensure_state_directory(velkor::state_folder());
        FAIL() << "no error";
    } catch (const std::runtime_error& e) {
        EXPECT_NE(std::string(e.what()).find((home_ / "a-file").string()), std::string::npos) << e.what();
    }
}

TEST_F(StateHome, BackupsRoundTripAndNeverOverwriteEachOther) {
    const fs::path dir = uvix::ensure_state_directory(velkor::state_folder());
    std::set<std::string> names;
    for (char digit : {'0', '1', '2', '3'}) names.insert(uvix::save_backup(dir, "1A2B", record(digit)));
    ASSERT_EQ(names.size(), 4u);  // saved within the same millisecond, still four files
    const std::regex pattern(R"(1A2B-\d{8}T\d{6}\.\d{3}Z(-\d+)?\.hex)");
    std::set<std::string> contents;
    for (const auto& name : names) {
        EXPECT_TRUE(std::regex_match(name, pattern)) << name;
        contents.insert(uvix::load_backup(dir, name));
    }
    EXPECT_EQ(contents, (std::set<std::string>{record('0'), record('1'), record('2'), record('3')}));
    for (const auto& file : fs::directory_iterator(dir / "backups"))  // no temporary left behind
        EXPECT_TRUE(names.contains(file.path().filename().string())) << file.path();
}

TEST_F(StateHome, LoadBackupRefusesWhatIsNotAWholeBackupInsideTheFolder) {
    const fs::path dir = uvix::ensure_state_directory(velkor::state_folder());
    std::ofstream(dir / "backups" / "short.hex") << std::string(1054, 'a');
    std::ofstream(dir / "backups" / "nothex.hex") << std::string(1055, 'a') << 'g';
    std::ofstream(dir / "history.hex") << record('a');  // outside backups/
    const std::vector<std::string> not_names{
        "../history.hex", "a/b.hex", "..", ".", "", ".hidden.hex", "x.txt", std::string("a\0b.hex", 7)};
    for (const auto& name : not_names) {
        EXPECT_FALSE(uvix::is_backup_name(name)) << name;
        EXPECT_THROW(uvix::load_backup(dir, name), std::runtime_error) << name;
    }
    for (std::string name : {"short.hex", "nothex.hex", "missing.hex"})
        EXPECT_THROW(uvix::load_backup(dir, name), std::runtime_error) << name;
    std::ofstream(dir / "backups" / "upper.hex") << std::string(1056, 'A') << '\n';
    EXPECT_EQ(uvix::load_backup(dir, "upper.hex"), record('a'));
}

TEST_F(StateHome, EntriesRoundTripThroughTheJournal) {
    const fs::path dir = uvix::ensure_state_directory(velkor::state_folder());
    auto first = entry("A1", 1);
    auto second = entry("B2", 2);
    second.action = "download";
    second.source.reset();
    second.backup.reset();
    second.before_sha256.reset();
    second.rolled_back = false;
    uvix::append_history(dir, first);
    uvix::append_history(dir, second);
    const auto history = uvix::read_history(dir);
    EXPECT_EQ(history.skipped, 0u);
    ASSERT_EQ(history.entries.size(), 2u);
    EXPECT_EQ(history.entries[0], first);
    EXPECT_EQ(history.entries[1], second);
    EXPECT_TRUE(std::regex_match(first.time, std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d\.\d{3}Z)"))) << first.time;
    std::ifstream journal(dir / "history.jsonl");
    std::string first_line;
    std::getline(journal, first_line);
    EXPECT_EQ(json::parse(first_line)["source"], "license 1.hex");
    EXPECT_EQ(warnings, 0);
}

// A forced Program says so with the board its file named; any other line has neither key,
// and the lines written before the keys existed read as not forced.
TEST_F(StateHome, AForcedProgramSaysWhichBoardItsFileNamed) {
    const fs::path dir = uvix::ensure_state_directory(velkor::state_folder());
    auto forced = entry("A1", 1);
    forced.forced_over = "3C4D";
    uvix::append_history(dir, forced);
    uvix::append_history(dir, entry("A1", 2));
    const auto history = uvix::read_history(dir);
    ASSERT_EQ(history.entries.size(), 2u);
    EXPECT_EQ(history.entries[0], forced);
    EXPECT_EQ(history.entries[1].forced_over, std::nullopt);

    std::ifstream journal(dir / "history.jsonl");
    std::string line;
    std::getline(journal, line);
    EXPECT_EQ(json::parse(line)["forced"], true);
    EXPECT_EQ(json::parse(line)["named_board"], "3C4D");
    std::getline(journal, line);
    EXPECT_FALSE(json::parse(line).contains("forced")) << line;
    EXPECT_FALSE(json::parse(line).contains("named_board")) << line;
}

TEST_F(StateHome, TwoProcessesAppendingAtOnceGiveWholeLines) {
    const fs::path dir = uvix::ensure_state_directory(velkor::state_folder());
    pid_t children[2];
    for (int c = 0; c < 2; ++c) {
        children[c] = ::fork();
        ASSERT_GE(children[c], 0);
        if (children[c] == 0) {
            try {
                for (int i = 0; i < 500; ++i) uvix::append_history(dir, entry(c == 0 ? "A1" : "B2", i));
            } catch (...) {
                ::_exit(1);
            }
            ::_exit(0);
        }
    }
    for (pid_t child : children) {
        int status = 0;
        ASSERT_EQ(::waitpid(child, &status, 0), child);
        EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
    }
    const auto history = uvix::read_history(dir);
    EXPECT_EQ(history.skipped, 0u);
    ASSERT_EQ(history.entries.size(), 1000u);
    int next[2] = {0, 0};  // each process's lines, whole and in its own order
    for (const auto& e : history.entries) {
        const int c = e.fpga_serial == "A1" ? 0 : 1;
        EXPECT_EQ(e.source, "license " + std::to_string(next[c]++) + ".hex");
    }
    EXPECT_EQ(next[0], 500);
    EXPECT_EQ(next[1], 500);
}

TEST_F(StateHome, UnreadableLinesAreSkippedWithOneWarning) {
    const fs::path dir = uvix::ensure_state_directory(velkor::state_folder());
    uvix::append_history(dir, entry("A1", 1));
    {
        std::ofstream out(dir / "history.jsonl", std::ios::app);
        out << "not json\n"
            << R"({"foreign": true})"
            << "\n";
        out << json(entry("A1", 2)).dump() << "\n";
        out << json(entry("A1", 3)).dump().substr(0, 40);  // torn by a crash
    }
    auto history = uvix::read_history(dir);
    EXPECT_EQ(history.entries.size(), 2u);
    EXPECT_EQ(history.skipped, 3u);
    EXPECT_EQ(warnings, 1);

    // The next append starts a line of its own instead of finishing the torn one.
    uvix::append_history(dir, entry("A1", 4));
    history = uvix::read_history(dir);
    ASSERT_EQ(history.entries.size(), 3u);
    EXPECT_EQ(history.entries.back().source, "license 4.hex");
    EXPECT_EQ(history.skipped, 3u);
}

TEST(History, NoJournalYetIsAnEmptyHistory) {
    const auto history = uvix::read_history("/nonexistent-velkor-state");
    EXPECT_TRUE(history.entries.empty());
    EXPECT_EQ(history.skipped, 0u);
}

// A journal of 0.1.3 (closing lines only, no start lines and no new keys) reads as it
// always did: every line one finished entry.
TEST(History, AJournalOfOneClosingLinePerOperationReadsAsBefore) {
    const std::string journal =
        R"({"action":"program","after_sha256":"bb","backup":"1A2B-20261216T000000.000Z.hex","before_sha256":"aa",)"
        R"("fpga_serial":"A1","result":"","rolled_back":null,"source":"a.hex","time":"2026-12-16T00:00:00.000Z",)"
        R"("uvix_serial":"1A2B","uvix_type":"UVIX One"})"
        "\n"
        R"({"action":"download","after_sha256":"bb","backup":null,"before_sha256":"bb","fpga_serial":"A1",)"
        R"("result":"","rolled_back":null,"source":null,"time":"2026-12-16T00:01:00.000Z","uvix_serial":"1A2B",)"
        R"("uvix_type":"UVIX One"})"
        "\n"
        R"({"action":"restore","after_sha256":"cc","backup":"1A2B-20261216T000200.000Z.hex","before_sha256":"bb",)"
        R"("fpga_serial":"A1","result":"Failed to verify license","rolled_back":false,)"
        R"("source":"1A2B-20261216T000000.000Z.hex","time":"2026-12-16T00:02:00.000Z","uvix_serial":"1A2B",)"
        R"("uvix_type":"UVIX One"})"
        "\n";
    const auto history = uvix::parse_history(journal);
    EXPECT_EQ(history.skipped, 0u);
    EXPECT_EQ(history.folded, 0u);
    ASSERT_EQ(history.entries.size(), 3u);
    for (const auto& e : history.entries) {
        EXPECT_FALSE(e.interrupted);
        EXPECT_FALSE(e.last_written);
    }
    EXPECT_EQ(history.entries[2].rolled_back, false);
    EXPECT_EQ(history.entries[2].result, "Failed to verify license");
    // Written back, each line is the same JSON object as before.
    std::size_t at = 0;
    for (const auto& e : history.entries) {
        const auto end = journal.find('\n', at);
        EXPECT_EQ(json::parse(uvix::journal_line(e)), json::parse(journal.substr(at, end - at)));
        at = end + 1;
    }
}

// A start line and the closing line of the same operation are one entry, where the
// operation ended; a start line with no closing line is an interrupted entry, where it began.
TEST(History, StartLinesFoldIntoTheirClosingLines) {
    auto closed = entry("A1", 1);
    closed.backup = "1A2B-closed.hex";
    auto killed = entry("A1", 2);
    killed.backup = "1A2B-killed.hex";
    killed.interrupted = true;
    auto other = entry("B2", 3);  // another board's operation between a start and its end
    other.action = "download";
    other.backup.reset();
    auto started = closed;
    started.interrupted = true;
    const std::string journal = uvix::start_line(started) + "\n" + json(other).dump() + "\n" +
                                uvix::journal_line(closed) + "\n" + uvix::start_line(killed) + "\n";
    const auto history = uvix::parse_history(journal);
    EXPECT_EQ(history.skipped, 0u);
    EXPECT_EQ(history.folded, 1u);
    ASSERT_EQ(history.entries.size(), 3u);
    EXPECT_EQ(history.entries[0], other);
    EXPECT_EQ(history.entries[1], closed);
    EXPECT_TRUE(history.entries[2].interrupted);
    EXPECT_EQ(history.entries[2].backup, killed.backup);
    EXPECT_EQ(history.entries[2].source, killed.source);
    EXPECT_EQ(history.entries[2].after_sha256, std::nullopt);
    EXPECT_EQ(history.entries[2].result, "");
    const json shown = history.entries[2];
    EXPECT_EQ(shown["result"], nullptr);
    EXPECT_EQ(shown["interrupted"], true);
    EXPECT_FALSE(json(history.entries[1]).contains("interrupted")) << "a closing line is as it always was";

    // A closing line of another time or backup closes nothing.
    auto stranger = closed;
    stranger.time = "2026-12-16T23:59:59.999Z";
    EXPECT_TRUE(
        uvix::parse_history(uvix::start_line(started) + "\n" + uvix::journal_line(stranger)).entries[0].interrupted);
    // Lines that are not start lines of a write are skipped.
    for (const std::string line :
         {R"({"phase":"start","action":"download","time":"t","fpga_serial":"A","uvix_serial":"","uvix_type":"",)"
          R"("source":null,"backup":"x.hex","before_sha256":null})",
          R"({"phase":"start","action":"program","time":"t","fpga_serial":"A","uvix_serial":"","uvix_type":"",)"
          R"("source":null,"backup":null,"before_sha256":null})",
          R"({"phase":"end","action":"program","time":"t","fpga_serial":"A","uvix_serial":"","uvix_type":"",)"
          R"("source":null,"backup":"x.hex","before_sha256":null})"})
        EXPECT_EQ(uvix::parse_history(line).skipped, 1u) << line;
}

// The start line is written before the backup gets its name: a run killed in between
// left no backup, so its interrupted entry names none (and nothing offers to restore it).
TEST_F(StateHome, AnInterruptedEntryNamesOnlyABackupThatExists) {
    const fs::path dir = uvix::ensure_state_directory(home_ / "velkor-license-updater");
    auto saved = entry("A1", 1);
    saved.interrupted = true;
    saved.backup = uvix::save_backup(dir, "1A2B", record('1'));
    auto lost = entry("A1", 2);
    lost.interrupted = true;
    lost.backup = "1A2B-never-saved.hex";
    uvix::append_history(dir, saved);
    uvix::append_history(dir, lost);
    const auto history = uvix::read_history(dir);
    ASSERT_EQ(history.entries.size(), 2u);
    EXPECT_EQ(history.entries[0].backup, saved.backup);
    EXPECT_EQ(history.entries[1].backup, std::nullopt);
    EXPECT_TRUE(history.entries[1].interrupted);
}

// With a journal writer's announcement, the name is told before the backup takes it, and
// the backup then holds it.
TEST_F(StateHome, ABackupsNameIsAnnouncedBeforeItIsTaken) {
    const fs::path dir = uvix::ensure_state_directory(home_ / "velkor-license-updater");
    std::string told;
    bool existed_when_told = true;
    const auto name = uvix::save_backup(dir, "1A2B", record('2'), [&](const std::string& n) {
        told = n;
        existed_when_told = fs::exists(dir / "backups" / n);
    });
    EXPECT_EQ(name, told);
    EXPECT_FALSE(existed_when_told);
    EXPECT_EQ(uvix::load_backup(dir, name), record('2'));
    // A failed announcement saves nothing.
    EXPECT_THROW(uvix::save_backup(dir, "1A2B", record('3'),
                                   [](const std::string&) { throw std::runtime_error("journal full"); }),
                 std::runtime_error);
    std::size_t files = 0;
    for ([[maybe_unused]] const auto& f : fs::directory_iterator(dir / "backups")) ++files;
    EXPECT_EQ(files, 1u);
}

// The folder's backups are written into boards and its journal offers them for restore:
// one that someone else can change is refused by every path that would use it.
TEST_F(StateHome, AStateFolderSomeoneElseCanChangeIsRefused) {
    const fs::path dir = uvix::ensure_state_directory(velkor::state_folder());
    std::ofstream(dir / "backups" / "kept.hex") << record('a');
    uvix::append_history(dir, entry("2140000A1B", 1));
    struct Case {
        fs::path folder;
        mode_t mode;
        uid_t owner;
        std::string problem;
    };
    const std::vector<Case> cases{
        {dir, 0777, ::geteuid(), "it can be written by group and others (mode 0777)"},
        {dir, 0702, ::geteuid(), "it can be written by others (mode 0702)"},
        {dir / "backups", 0770, ::geteuid(), "it can be written by group (mode 0770)"},
        {dir, 0700, 4242, "it belongs to another user (uid 4242)"},
        {dir / "backups", 0700, 4242, "it belongs to another user (uid 4242)"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.folder.string() + ": " + c.problem);
        if (c.owner != ::geteuid() && ::geteuid() != 0) continue;  // only root can give a folder away
        ASSERT_EQ(::chmod(c.folder.c_str(), c.mode), 0);
        ASSERT_EQ(::chown(c.folder.c_str(), c.owner, static_cast<gid_t>(-1)), 0);
        const std::string refusal = "Refusing the folder " + c.folder.string() + ": " + c.problem;
        for (const auto& use : std::vector<std::function<void()>>{
                 [&] { uvix::ensure_state_directory(dir); },
                 [&] { uvix::read_history(dir); },
                 [&] { uvix::load_backup(dir, "kept.hex"); },
             }) {
            try {
                use();
                ADD_FAILURE() << "used";
            } catch (const std::runtime_error& e) {
                EXPECT_TRUE(std::string(e.what()).starts_with(refusal)) << e.what();
            }
        }
        ASSERT_EQ(::chmod(c.folder.c_str(), 0700), 0);
        ASSERT_EQ(::chown(c.folder.c_str(), ::geteuid(), static_cast<gid_t>(-1)), 0);
        EXPECT_EQ(uvix::load_backup(uvix::ensure_state_directory(dir), "kept.hex"), record('a'));
        EXPECT_EQ(uvix::read_history(dir).entries.size(), 1u);
    }
}

// A link in place of the journal or a backup is never followed, and a FIFO there is
// refused at once rather than waited on.
TEST_F(StateHome, TheJournalAndTheBackupsAreOpenedOnlyAsRegularFiles) {
    const fs::path dir = uvix::ensure_state_directory(velkor::state_folder());
    const fs::path elsewhere = home_ / "elsewhere";
    std::ofstream(elsewhere) << record('c');
    const fs::path journal = dir / uvix::history_file_name;
    const fs::path backup = dir / "backups" / "planted.hex";
    struct Case {
        std::string label;
        std::function<void(const fs::path&)> plant;
        std::string problem;
    };
    const std::vector<Case> cases{
        {"a link", [&](const fs::path& at) { fs::create_symlink(elsewhere, at); }, "symbolic link"},
        {"a dangling link", [&](const fs::path& at) { fs::create_symlink(home_ / "nothing", at); }, "symbolic link"},
        {"a FIFO", [](const fs::path& at) { ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0); }, "not a regular file"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        c.plant(journal);
        c.plant(backup);
        for (const auto& use : std::vector<std::function<void()>>{
                 [&] { uvix::append_history(dir, entry("2140000A1B", 1)); },
                 [&] { uvix::read_history(dir); },
                 [&] { uvix::load_backup(dir, "planted.hex"); },
             }) {
            try {
                use();
                ADD_FAILURE() << "used";
            } catch (const std::runtime_error& e) {
                EXPECT_NE(std::string(e.what()).find(c.problem), std::string::npos) << e.what();
            }
        }
        EXPECT_FALSE(fs::exists(home_ / "nothing"));
        fs::remove(journal);
        fs::remove(backup);
    }
    std::ifstream in(elsewhere);
    EXPECT_EQ(std::string(std::istreambuf_iterator<char>(in), {}), record('c'));
}

// Every line names who wrote it once the front end has said so; a line of an earlier
// version, without those keys, reads as it always did.
TEST_F(StateHome, LinesNameTheirAuthorAndOlderLinesReadAsBefore) {
    const fs::path dir = uvix::ensure_state_directory(velkor::state_folder());
    const auto old_entry = entry("2140000A1B", 1);
    const std::string old_line = uvix::journal_line(old_entry);  // no author set yet
    EXPECT_FALSE(json::parse(old_line).contains("user"));

    const auto me = uvix::this_process("uvix-license", "9.8.7", "cli");
    EXPECT_EQ(me.uid, ::getuid());
    EXPECT_FALSE(me.user.empty());
    char host[256] = {};
    ASSERT_EQ(::gethostname(host, sizeof host - 1), 0);
    EXPECT_EQ(me.host, host);
    uvix::set_journal_author(me);
    auto interrupted = entry("2140000C2D", 2);
    interrupted.interrupted = true;
    {
        std::ofstream(dir / uvix::history_file_name) << old_line << "\n";
        uvix::JournalWriter writer(dir);
        writer.append(uvix::journal_line(entry("2140000A1B", 3)));
        writer.append(uvix::start_line(interrupted));
    }
    uvix::set_journal_author(std::nullopt);
    const auto read = uvix::read_history(dir).entries;
    ASSERT_EQ(read.size(), 3u);
    EXPECT_EQ(read[0], old_entry) << "an earlier version's line";
    EXPECT_FALSE(read[0].author);
    EXPECT_EQ(read[1].author, me);
    EXPECT_EQ(read[2].author, me) << "the start line of an operation that never ended names it too";
    const json line = json(read[1]);
    for (const char* key : {"user", "uid", "host", "program", "version", "front_end"})
        EXPECT_TRUE(line.contains(key)) << key;
    EXPECT_EQ(line["front_end"], "cli");
    EXPECT_EQ(line["version"], "9.8.7");
    // An entry read back is written with its own author, not this process's.
    uvix::set_journal_author(uvix::this_process("velkor-license-updater", "1.0.0", "app"));
    EXPECT_EQ(json::parse(uvix::journal_line(read[1]))["program"], "uvix-license");
    EXPECT_EQ(json::parse(uvix::journal_line(entry("X", 4)))["program"], "velkor-license-updater");
    uvix::set_journal_author(std::nullopt);
}

TEST(HistoryCsv, QuotesAsRfc4180AndDisarmsFormulas) {
    uvix::HistoryEntry e{.time = "2026-12-16T01:45:01.123Z",
                         .action = "program",
                         .fpga_serial = "2140000A1B",
                         .uvix_serial = "1A2B",
                         .uvix_type = "UVIX One"};
    const std::string header_end = "front_end\r\n";
    const struct {
        std::optional<std::string> source;
        std::string result;
        std::string cells;  // source and result as written
    } cases[] = {
        {std::nullopt, "", ","},
        {"plain.hex", "Failed to verify license", "plain.hex,Failed to verify license"},
        {"a,b.hex", "say \"no\"", "\"a,b.hex\",\"say \"\"no\"\"\""},
        {"two\nlines.hex", "cr\rhere", "\"two\nlines.hex\",\"cr\rhere\""},
        {"=HYPERLINK(1).hex", "+1", "'=HYPERLINK(1).hex,'+1"},
        {"-2.hex", "@SUM(A1)", "'-2.hex,'@SUM(A1)"},
        {"\tx.hex", "=a,b", "'\tx.hex,\"'=a,b\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.cells);
        e.source = c.source;
        e.result = c.result;
        const std::string csv = uvix::history_csv({e});
        const auto body = csv.substr(csv.find(header_end) + header_end.size());
        EXPECT_EQ(body, "2026-12-16T01:45:01.123Z,program,2140000A1B,1A2B,UVIX One," + c.cells + ",,,,,,,,,,,,,,\r\n");
    }
    e.source = "x.hex";
    e.result = "";
    e.interrupted = true;
    e.rolled_back = false;
    e.forced_over = "3C4D";
    e.author =
        uvix::Author{.user = "ann", .uid = 1000, .host = "lab", .program = "p", .version = "1", .front_end = "app"};
    const std::string csv = uvix::history_csv({e});
    EXPECT_EQ(csv.substr(csv.find(header_end) + header_end.size()),
              "2026-12-16T01:45:01.123Z,program,2140000A1B,1A2B,UVIX One,x.hex,,,,,false,true,3C4D,,true,ann,1000,lab,"
              "p,1,app\r\n");
    EXPECT_EQ(uvix::history_csv({}).find("\r\n"), csv.find("\r\n")) << "the header alone";
}
