// The typed forms of the device operations and what they log: success or failure with
// the user's message, each failure logged under the "uvix" domain where it happened.
#include <mutex>
#include <string>
#include <vector>

#include <glib.h>
#include <gtest/gtest.h>

#include <uvix/operations.h>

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
    std::vector<std::string> warnings() {
        std::vector<std::string> texts;
        for (const auto& e : take())
            if (e.domain == "uvix" && e.level == G_LOG_LEVEL_WARNING) texts.push_back(e.message);
        return texts;
    }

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

    std::mutex mutex_;
    std::vector<Logged> entries_;
};

std::string record_text() {
    std::string s;
    for (int i = 0; i < 528; ++i) s += fmt::format("{:02x}", (i * 3 + 2) & 0xFF);
    return s;
}

}  // namespace

TEST(Operations, UploadFailuresNameTheirStep) {
    const std::string good = record_text();
    // The read faults spare the backup's read (spared_reads) where they stand for a
    // failed read-back.
    const struct {
        json faults;
        std::string license, serial;
        std::string message, step;
    } cases[] = {
        {json::object(), "zz", "A", "Invalid File Content", "decode"},
        {json::object(), good, "NOPE", "Device could not be opened.  Is one connected?", "open"},
        {{{"stuck_busy", true}}, good, "A", "MCU is not idle", "open"},
        {{{"pipe_out_short", true}},
         good,
         "A",
         "Could not back up the current license: Failed to read firmware",
         "backup"},
        {{{"write_result", 3}}, good, "A", "Failed to write license", "write"},
        {{{"pipe_in_short", true}}, good, "A", "Failed to write firmware", "write"},
        {{{"pipe_out_short", true}, {"spared_reads", 2}}, good, "A", "Failed to read firmware", "verify"},
        {{{"corrupt_readback", true}, {"spared_reads", 2}}, good, "A", "Failed to verify license", "verify"},
        {{{"reset_status", 0x10}}, good, "A", "Failed to reset MCU", "restart"},
    };
    auto& log = Log::get();
    for (const auto& c : cases) {
        // Each form on fresh boards, so that a spared read is the upload's first.
        std::vector<std::string> warnings;
        {
            SimBoards sim(json::array({board("A", {{"faults", c.faults}})}));
            log.take();
            const auto outcome = uvix::try_upload_license(sim.resources(), c.license, c.serial, quick);
            ASSERT_FALSE(outcome.ok()) << c.message;
            EXPECT_EQ(outcome.message(), c.message);
            warnings = log.warnings();
        }
        {
            SimBoards sim(json::array({board("A", {{"faults", c.faults}})}));
            log.take();
            EXPECT_EQ(uvix::upload_license(sim.resources(), c.license, c.serial, quick), c.message);
            for (auto& w : log.warnings()) warnings.push_back(std::move(w));
        }
        ASSERT_EQ(warnings.size(), 2u) << c.message << ": one warning for each of the two uploads";
        EXPECT_EQ(warnings[0], fmt::format("upload to {} failed at {}: {}", c.serial, c.step, c.message));
        EXPECT_EQ(warnings[1], warnings[0]);
    }

    SimBoards sim(json::array({board("A")}));
    log.take();
    EXPECT_TRUE(uvix::try_upload_license(sim.resources(), good, "A", quick).ok());
    EXPECT_EQ(log.warnings(), std::vector<std::string>{}) << "a good upload warns of nothing";
}

TEST(Operations, ReadAnswersTheRecordOrTheMessage) {
    SimBoards sim(json::array({board("A"), board("B", {{"faults", {{"pipe_out_short", true}}}})}));
    ASSERT_EQ(uvix::upload_license(sim.resources(), record_text(), "A", quick), "");

    const auto record = uvix::try_read_license(sim.resources(), "A", quick);
    ASSERT_TRUE(record.ok()) << record.message();
    EXPECT_EQ(record.value(), record_text());

    const auto failed = uvix::try_read_license(sim.resources(), "B", quick);
    ASSERT_FALSE(failed.ok());
    EXPECT_EQ(failed.message(), "Failed to read firmware");
    EXPECT_THROW((void)failed.value(), std::bad_variant_access) << "a failure has no record to give";
}

TEST(Operations, ListingWarnsOfEachUnknownBoardWithItsReason) {
    SimBoards sim(json::array({board("A"), board("BUSY", {{"faults", {{"stuck_busy", true}}}}),
                               board("OFF", {{"faults", {{"frontpanel_enabled", 0}}}})}));
    auto& log = Log::get();
    log.take();
    const auto records = uvix::try_get_uvix_info(sim.resources(), quick);
    ASSERT_TRUE(records.ok());
    EXPECT_EQ(records.value().size(), 3u);
    EXPECT_EQ(log.warnings(),
              (std::vector<std::string>{"listing: board BUSY is listed as Unknown: MCU is not idle",
                                        "listing: board OFF is listed as Unknown: FrontPanel is not supported in "
                                        "this FPGA configuration."}));
}

// A board text is logged as text, never read as a format.
TEST(Operations, BoardTextIsNotAFormat) {
    SimBoards sim(json::array({board("%s%n%x")}));
    auto& log = Log::get();
    log.take();
    EXPECT_EQ(uvix::upload_license(sim.resources(), record_text(), "%s%n%x%d", quick),
              "Device could not be opened.  Is one connected?");
    EXPECT_EQ(log.warnings(), std::vector<std::string>{
                                  "upload to %s%n%x%d failed at open: Device could not be opened.  Is one connected?"});
}
