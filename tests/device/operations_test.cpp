// The device operations' answers and what they log: success or failure with
// the user's message and a detail, each failure logged once, at info level, under the
// "uvix" domain, with the step it happened in.
#include <mutex>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include <uvix/operations.h>

#include "answers.h"
#include "quick_timing.h"
#include "sim_fixture.h"

using nlohmann::json;

namespace {

struct Logged {
    GLogLevelFlags level;
    std::string domain, message;
};

// Every message the process logs, kept instead of printed.
class Log {
public:
    static Log& get() {
        static Log log;
        return log;
    }
    std::vector<Logged> take() {
        std::lock_guard lock(mutex_);
        return std::exchange(entries_, {});
    }
    // The warnings of the uvix domain, as their texts.
    std::vector<std::string> warnings() { return of_level(G_LOG_LEVEL_WARNING); }
    // The failures the uvix domain logs at info level: "ACTION of BOARD failed: DETAIL".
    std::vector<std::string> failures() {
        std::vector<std::string> texts;
        for (auto& text : of_level(G_LOG_LEVEL_INFO, false))
            if (text.find(" failed: ") != std::string::npos) texts.push_back(std::move(text));
        return texts;
    }
    // Those at info level, for the listing's Unknown boards.
    std::vector<std::string> infos() { return of_level(G_LOG_LEVEL_INFO); }

private:
    Log() {
        g_log_set_debug_enabled(TRUE);
        g_log_set_writer_func(&Log::write, this, nullptr);
    }
    static GLogWriterOutput write(GLogLevelFlags level, const GLogField* fields, gsize n, gpointer self) {
        Logged entry{GLogLevelFlags(level & G_LOG_LEVEL_MASK), "", ""};
        for (gsize i = 0; i < n; ++i) {
            const std::string key = fields[i].key;
            const auto* value = static_cast<const char*>(fields[i].value);
            const std::string text = fields[i].length < 0 ? value : std::string(value, fields[i].length);
            if (key == "GLIB_DOMAIN") entry.domain = text;
            if (key == "MESSAGE") entry.message = text;
        }
        auto& log = *static_cast<Log*>(self);
        std::lock_guard lock(log.mutex_);
        log.entries_.push_back(std::move(entry));
        return G_LOG_WRITER_HANDLED;
    }

    // The messages of the uvix domain at `level`; `take` false leaves the others to read.
    std::vector<std::string> of_level(GLogLevelFlags level, bool take_all = true) {
        std::lock_guard lock(mutex_);
        std::vector<std::string> texts;
        for (const auto& e : entries_)
            if (e.domain == "uvix" && e.level == level) texts.push_back(e.message);
        if (take_all) entries_.clear();
        return texts;
    }

    std::mutex mutex_;
    std::vector<Logged> entries_;
};

}  // namespace

TEST(Operations, UploadFailuresNameTheirStep) {
    const std::string good = record_text(3);
    // The read faults spare the backup's read (spared_reads) where they stand for a
    // failed read-back.
    const struct {
        json faults;
        std::string license, serial;
        std::string message, detail;  // the detail's start: its step, and what went wrong
    } cases[] = {
        {json::object(), "zz", "A", "Invalid File Content", "decode: not a license text"},
        {json::object(), good, "NOPE", "Device could not be opened.  Is one connected?", "open: "},
        {{{"stuck_busy", true}}, good, "A", "MCU is not idle", "open: "},
        {{{"pipe_out_short", true}},
         good,
         "A",
         "Could not back up the current license: Failed to read firmware",
         "backup: "},
        {{{"write_result", 3}}, good, "A", "Failed to write license", "write: "},
        {{{"pipe_in_short", true}}, good, "A", "Failed to write firmware", "write: "},
        {{{"pipe_out_short", true}, {"spared_reads", 2}}, good, "A", "Failed to read firmware", "verify: "},
        {{{"corrupt_readback", true}, {"spared_reads", 2}},
         good,
         "A",
         "Failed to verify license",
         "verify: the area read back is not the license"},
        {{{"reset_status", 0x10}}, good, "A", "Failed to reset MCU", "restart: "},
    };
    auto& log = Log::get();
    for (const auto& c : cases) {
        // Each form on fresh boards, so that a spared read is the upload's first.
        std::vector<std::string> failures;
        std::string detail;
        {
            SimBoards sim(json::array({board("A", {{"faults", c.faults}})}));
            log.take();
            const auto op = uvix::upload_license(sim.resources(), c.license, c.serial, sim.quick());
            ASSERT_EQ(op.value.entry.result, c.message);
            detail = op.error->detail;
            EXPECT_TRUE(detail.starts_with(c.detail)) << c.message << ": " << detail;
            failures = log.failures();
        }
        {
            SimBoards sim(json::array({board("A", {{"faults", c.faults}})}));
            log.take();
            EXPECT_EQ(uvix::upload_license(sim.resources(), c.license, c.serial, sim.quick()).message(), c.message);
            for (auto& f : log.failures()) failures.push_back(std::move(f));
            EXPECT_EQ(log.warnings(), std::vector<std::string>{}) << c.message << ": the user is told, no warning";
        }
        ASSERT_EQ(failures.size(), 2u) << c.message << ": one line for each of the two uploads";
        EXPECT_EQ(failures[0], fmt::format("program of {} failed: {}", c.serial, detail));
        EXPECT_EQ(failures[1], failures[0]);
    }

    SimBoards sim(json::array({board("A")}));
    log.take();
    EXPECT_TRUE(uvix::upload_license(sim.resources(), good, "A", sim.quick()).ok());
    EXPECT_EQ(log.failures(), std::vector<std::string>{}) << "a good upload logs no failure";
    EXPECT_EQ(log.warnings(), std::vector<std::string>{}) << "a good upload warns of nothing";
}

// The detail says where a failure happened and why, so that the same text for the user
// ("Failed to read firmware") tells its causes apart in the log.
TEST(Operations, TheDetailNamesTheStepAndTheCause) {
    const struct {
        const char* action;
        json faults;
        std::string message, detail;
    } cases[] = {
        {"read", {{"pipe_out_short", true}}, "Failed to read firmware", "read: read_config: pipe-out "},
        // a download is one read; the backup takes two and needs them alike
        {"program",
         {{"corrupt_reads", 1}},
         "Could not back up the current license: Failed to read firmware",
         "backup: read_area: two reads of the area differ"},
        {"read", {{"block_pipe_in_short", true}}, "Failed to read firmware 0", "read: read_config: block pipe-in "},
        {"read", {{"stuck_busy", true}}, "MCU is not idle", "open: the MCU did not read idle within 500 ms"},
        {"program",
         {{"pipe_out_short", true}},
         "Could not back up the current license: Failed to read firmware",
         "backup: read_config: pipe-out "},
        {"program", {{"pipe_in_short", true}}, "Failed to write firmware", "write: write_config: pipe-in "},
        {"program",
         {{"pipe_out_short", true}, {"spared_reads", 2}},
         "Failed to read firmware",
         "verify: read_config: pipe-out "},
    };
    for (const auto& c : cases) {
        SimBoards sim(json::array({board("A", {{"faults", c.faults}})}));
        const auto op = std::string(c.action) == "read"
                            ? uvix::read_license(sim.resources(), "A", sim.quick())
                            : uvix::upload_license(sim.resources(), record_text(3), "A", sim.quick());
        EXPECT_EQ(op.value.entry.result, c.message) << c.detail;
        EXPECT_TRUE(op.error->detail.starts_with(c.detail)) << op.error->detail;
    }
    SimBoards sim(json::array({board("A")}));
    EXPECT_EQ(uvix::read_license(sim.resources(), "A", sim.quick()).error, std::nullopt) << "a success has no error";
}

TEST(Operations, ReadAnswersTheRecordOrTheMessage) {
    SimBoards sim(json::array({board("A"), board("B", {{"faults", {{"pipe_out_short", true}}}})}));
    ASSERT_EQ(uvix::upload_license(sim.resources(), record_text(3), "A", sim.quick()).message(), "");

    const auto read = uvix::read_license(sim.resources(), "A", sim.quick());
    ASSERT_TRUE(read.ok()) << read.value.entry.result;
    EXPECT_EQ(read.value.record, record_text(3));
    EXPECT_EQ(record_or_message(read), record_text(3));

    const auto failed = uvix::read_license(sim.resources(), "B", sim.quick());
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.value.entry.result, "Failed to read firmware");
    EXPECT_EQ(record_or_message(failed), "Failed to read firmware");
    EXPECT_EQ(failed.value.record, "") << "a failure has no record to give";
}

// The user sees the Unknown boards, so the reasons are logged at info level.
TEST(Operations, ListingLogsEachUnknownBoardWithItsReason) {
    SimBoards sim(json::array({board("A"), board("BUSY", {{"faults", {{"stuck_busy", true}}}}),
                               board("OFF", {{"faults", {{"frontpanel_enabled", 0}}}})}));
    auto& log = Log::get();
    log.take();
    const auto records = uvix::get_uvix_info(sim.resources(), sim.quick()).value;
    EXPECT_EQ(records.size(), 3u);
    EXPECT_EQ(log.infos(),
              (std::vector<std::string>{"listing: board BUSY is listed as Unknown: MCU is not idle",
                                        "listing: board OFF is listed as Unknown: FrontPanel is not supported in "
                                        "this FPGA configuration."}));
}

// A board text is logged as text, never read as a format.
TEST(Operations, BoardTextIsNotAFormat) {
    SimBoards sim(json::array({board("%s%n%x")}));
    auto& log = Log::get();
    log.take();
    EXPECT_EQ(uvix::upload_license(sim.resources(), record_text(3), "%s%n%x%d", sim.quick()).message(),
              "Device could not be opened.  Is one connected?");
    EXPECT_EQ(log.failures(), std::vector<std::string>{
                                  "program of %s%n%x%d failed: open: Device could not be opened.  Is one connected?"});
}
