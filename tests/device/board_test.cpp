// The device layer against simulated boards: exact FrontPanel call sequences, every
// failure with its answer, listings and licence transfers.
#include <algorithm>
#include <chrono>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <uvix/ok_device.h>
#include <uvix/uvix.h>

#include "answers.h"
#include "quick_timing.h"
#include "sim_fixture.h"
#include "traces.h"

using namespace std::chrono;
using nlohmann::json;
using testing::ElementsAre;
using testing::ElementsAreArray;

namespace {

// The last calls of the trace: how a failed operation left the board.
std::vector<std::string> tail(const std::vector<std::string>& calls, std::size_t n) {
    return {calls.end() - std::min(n, calls.size()), calls.end()};
}

bool contains(const std::vector<std::string>& calls, const std::string& call) {
    return std::find(calls.begin(), calls.end(), call) != calls.end();
}

}  // namespace

TEST(Opening, BySerialConfiguresAndClosingResetsFirst) {
    SimBoards sim(json::array({board("2140000A1B")}));
    { uvix::OkDevice dev(sim.bitfile(), "2140000A1B"); }
    EXPECT_THAT(sim.calls(), ElementsAre("Construct", "OpenBySerial \"2140000A1B\" -> 0", "ResetFPGA -> 0",
                                         "ConfigureFPGA \"" + sim.bitfile() + "\" -> 0", "IsFrontPanelEnabled -> 1",
                                         "ResetFPGA -> 0", "Destruct"));
}

TEST(Opening, EmptySerialPicksTheFirstSupportedBoard) {
    SimBoards sim(json::array({board("A1", {{"model", 12}}), board("B2"), board("C3")}));
    { uvix::OkDevice dev(sim.bitfile(), ""); }
    const auto calls = sim.calls();
    EXPECT_THAT(std::vector(calls.begin(), calls.begin() + 6),
                ElementsAre("Construct", "GetDeviceCount -> 3", "GetDeviceListModel 0 -> 12",
                            "GetDeviceListModel 1 -> 43", "GetDeviceListSerial 1 \"B2\"", "OpenBySerial \"B2\" -> 0"));
}

TEST(Opening, LongSerialIsCutToTenCharacters) {
    SimBoards sim(json::array({board("ABCDEFGHIJKL")}));
    { uvix::OkDevice dev(sim.bitfile(), ""); }
    EXPECT_TRUE(contains(sim.calls(), "OpenBySerial \"ABCDEFGHIJ\" -> 0"));
    EXPECT_THAT(uvix::OkDevice::list_devices(), ElementsAre("ABCDEFGHIJ"));
}

TEST(Opening, ExplicitSerialSkipsTheModelCheck) {
    SimBoards sim(json::array({board("OTHER", {{"model", 12}})}));
    EXPECT_NO_THROW(uvix::OkDevice(sim.bitfile(), "OTHER"));
}

// A failed opening releases the handle; only a design it loaded is reset on the way out.
TEST(Opening, FailuresThrowTheirMessagesAndOnlyDestructTheHandle) {
    const struct {
        const char* name;
        json boards;
        std::string serial;
        bool missing_bitfile;
        std::string message;
        bool design_loaded;
    } cases[] = {
        {"no boards", json::array(), "", false, "No device found.", false},
        {"none supported", json::array({board("A", {{"model", 12}})}), "", false, "No device found.", false},
        {"unknown serial", json::array({board("A")}), "NOPE", false, "Device could not be opened.  Is one connected?",
         false},
        {"open refused", json::array({board("A", {{"faults", {{"open_result", 5}}}})}), "A", false,
         "Device could not be opened.  Is one connected?", false},
        {"picked board refused", json::array({board("A", {{"faults", {{"open_result", 5}}}})}), "", false,
         "Device could not be opened.  Is one connected?", false},
        {"missing bitfile", json::array({board("A")}), "A", true, "FPGA configuration failed with error : -7", false},
        {"configuration refused", json::array({board("A", {{"faults", {{"configure_result", -3}}}})}), "A", false,
         "FPGA configuration failed with error : -3", false},
        {"frontpanel off", json::array({board("A", {{"faults", {{"frontpanel_enabled", 0}}}})}), "A", false,
         "FrontPanel is not supported in this FPGA configuration.", true},
        {"frontpanel answers 2", json::array({board("A", {{"faults", {{"frontpanel_enabled", 2}}}})}), "A", false,
         "FrontPanel is not supported in this FPGA configuration.", true},
    };
    for (const auto& c : cases) {
        SimBoards sim(c.boards);
        const auto path = c.missing_bitfile ? sim.resources() + "/missing.bit" : sim.bitfile();
        try {
            uvix::OkDevice dev(path, c.serial);
            ADD_FAILURE() << c.name << ": opened";
        } catch (const std::runtime_error& e) {
            EXPECT_EQ(e.what(), c.message) << c.name;
        }
        const auto calls = sim.calls();
        EXPECT_EQ(calls.back(), "Destruct") << c.name;
        const auto configures = std::count_if(calls.begin(), calls.end(),
                                              [](const std::string& l) { return l.starts_with("ConfigureFPGA"); });
        EXPECT_EQ(std::count(calls.begin(), calls.end(), "ResetFPGA -> 0"), configures)
            << c.name << ": only the reset before configuring; the handle is released with Destruct alone";
        if (c.design_loaded) {
            const auto enabled = c.boards[0]["faults"]["frontpanel_enabled"].get<int>();
            EXPECT_THAT(tail(calls, 2), ElementsAre("IsFrontPanelEnabled -> " + std::to_string(enabled), "Destruct"))
                << c.name << ": also with a design loaded";
        }
    }
}

TEST(Pipes, BlockSizeChoosesThePipeCall) {
    // A USB 2.0 board, which takes a block of 2 bytes.
    SimBoards sim(json::array({board("A", {{"interface", "usb2"}})}));
    uvix::OkDevice dev(sim.bitfile(), "A");
    std::vector<std::uint8_t> buf(16, 0x58);
    sim.clear_trace();
    for (std::uint64_t block : {0u, 1u, 2u, 16u}) {
        dev.write(0x88, buf.size(), buf.data(), block);
        dev.read(0xB0, buf.size(), buf.data(), block);
    }
    EXPECT_THAT(sim.calls(),
                ElementsAre("WriteToPipeIn 0x88 16 -> 16", "ReadFromPipeOut 0xb0 16 -> 16",
                            "WriteToPipeIn 0x88 16 -> 16", "ReadFromPipeOut 0xb0 16 -> 16",
                            "WriteToBlockPipeIn 0x88 2 16 -> 16", "ReadFromBlockPipeOut 0xb0 2 16 -> 16",
                            "WriteToBlockPipeIn 0x88 16 16 -> 16", "ReadFromBlockPipeOut 0xb0 16 16 -> 16"));
}

TEST(Transfer, UploadWritesVerifiesAndRestarts) {
    SimBoards sim(json::array({board("A"), board("B")}));
    const auto text = record_text(3);
    EXPECT_EQ(uvix::upload_license(sim.resources(), text + "\n", "B", sim.quick()).message(), "");
    EXPECT_EQ(sim.area("B"), text);
    const auto calls = sim.calls();
    EXPECT_TRUE(contains(calls, "WriteToPipeIn 0x88 528 -> 528"));
    EXPECT_TRUE(contains(calls, "WriteToBlockPipeIn 0x88 16 528 -> 528"));
    EXPECT_TRUE(contains(calls, "ActivateTriggerIn 0x48 3 -> 0"));
    EXPECT_THAT(tail(calls, 2), ElementsAre("ResetFPGA -> 0", "Destruct"));
    EXPECT_EQ(record_or_message(uvix::read_license(sim.resources(), "B", sim.quick())), text);
    EXPECT_EQ(record_or_message(uvix::read_license(sim.resources(), "", sim.quick())), std::string(1056, '0'))
        << "board A untouched";
}

TEST(Transfer, UpperCaseLicenceVerifiesAndRestarts) {
    SimBoards sim(json::array({board("A")}));
    auto text = record_text(9);
    std::transform(text.begin(), text.end(), text.begin(), ::toupper);
    EXPECT_EQ(uvix::upload_license(sim.resources(), text, "A", sim.quick()).message(), "");
    EXPECT_TRUE(contains(sim.calls(), "ActivateTriggerIn 0x48 3 -> 0"));
    EXPECT_EQ(sim.area("A"), record_text(9));
}

TEST(Transfer, ReadStartsWithTheAreaBytes) {
    SimBoards sim(json::array({board("A", {{"config_area", "000fa0" + std::string(1050, '1')}})}));
    const auto text = record_or_message(uvix::read_license(sim.resources(), "A", sim.quick()));
    ASSERT_EQ(text.size(), 1056u);
    EXPECT_EQ(text.substr(0, 8), "000fa011");
}

// A download is one read: a transfer damaged in transit answers what it delivered (bit 0
// of the first byte flipped), and the next download reads the area whole.
TEST(Transfer, ReadIsOneReadOfTheArea) {
    SimBoards sim(json::array({board("A", {{"config_area", record_text(6)}, {"faults", {{"corrupt_reads", 1}}}})}));
    // The first byte that pipe-out delivers, with bit 0 flipped: the last of the first
    // word once the word is turned round.
    auto damaged = record_text(6);
    damaged[7] = damaged[7] == 'a' ? 'b' : 'a';  // 0x1a -> 0x1b
    EXPECT_EQ(record_or_message(uvix::read_license(sim.resources(), "A", sim.quick())), damaged);
    EXPECT_EQ(sim.calls().back(), "Destruct");
    EXPECT_EQ(record_or_message(uvix::read_license(sim.resources(), "A", sim.quick())), record_text(6));
}

// Each failure keeps its answer. From the write on, the board is rolled back to its
// backup: `written` says whether the new licence is in the board afterwards, and
// `rolled_back` what the journal says of it (none where nothing was written).
TEST(Transfer, EveryFailureAnswersItsMessageAndLeavesTheBoardClosed) {
    const std::string good = record_text(5);
    const std::optional<bool> none;
    const struct {
        const char* name;
        json faults;
        std::string license, serial;
        std::string answer;
        bool written;
        std::optional<bool> rolled_back;
        std::optional<std::string> last_written = {};  // what a failed roll-back gave the board last
    } cases[] = {
        {"unknown serial", json::object(), good, "NOPE", "Device could not be opened.  Is one connected?", false, none},
        {"open refused",
         {{"open_result", 1}},
         good,
         "A",
         "Device could not be opened.  Is one connected?",
         false,
         none},
        {"configuration refused",
         {{"configure_result", -2}},
         good,
         "A",
         "FPGA configuration failed with error : -2",
         false,
         none},
        {"frontpanel off",
         {{"frontpanel_enabled", 0}},
         good,
         "A",
         "FrontPanel is not supported in this FPGA configuration.",
         false,
         none},
        {"mcu busy", {{"stuck_busy", true}}, good, "A", "MCU is not idle", false, none},
        // refused before the area changed: it still holds the old record
        {"short pipe-in", {{"pipe_in_short", true}}, good, "A", "Failed to write firmware", false, true},
        // refused as soon as the board is open: no backup, nothing written or rolled back
        {"ragged record", json::object(), good.substr(0, 1054), "A", "Failed to write firmware", false, none},
        {"write refused", {{"write_result", 3}}, good, "A", "Failed to write license", false, true},
        // the read-back fails (the backup's read is spared): the roll-back cannot read either
        {"short filler",
         {{"block_pipe_in_short", true}, {"spared_reads", 2}},
         good,
         "A",
         "Failed to read firmware 0",
         true,
         false},
        {"short pipe-out",
         {{"pipe_out_short", true}, {"spared_reads", 2}},
         good,
         "A",
         "Failed to read firmware",
         true,
         false},
        // the old record is written back, but every later read is damaged, so it cannot
        // be confirmed: the licence file's record is written once more and stays
        {"corrupt read-back",
         {{"corrupt_readback", true}, {"spared_reads", 2}},
         good,
         "A",
         "Failed to verify license",
         true,
         false,
         "license"},
        // every read damaged, the backup's too (its two reads agree): the damaged backup
        // does not read back as itself, so the board ends with the licence file's record
        {"every read damaged",
         {{"corrupt_readback", true}},
         good,
         "A",
         "Failed to verify license",
         true,
         false,
         "license"},
        // one damaged write: the backup goes back and reads back as itself
        {"one damaged write", {{"corrupt_writes", 1}}, good, "A", "Failed to verify license", false, true, "backup"},
        // a record other than the text was written and verified as wrong: put back
        {"line break shifts the pairing", json::object(), good.substr(0, 2) + "\n" + good.substr(2, 1054), "A",
         "Failed to verify license", false, true, "backup"},
        // whole words, but a length that a USB 3.0 board's pipe refuses (-15)
        {"record shorter than the area", json::object(), good.substr(0, 1048), "A", "Failed to write firmware", false,
         true},
        {"empty text", json::object(), "", "A", "Failed to write firmware", false, true},
        // a verified licence stays even when the MCU does not restart
        {"restart error", {{"reset_status", 0x10}}, good, "A", "Failed to reset MCU", true, none},
    };
    for (const auto& c : cases) {
        SimBoards sim(json::array({board("A", {{"faults", c.faults}})}));
        const auto op = uvix::upload_license(sim.resources(), c.license, c.serial, sim.quick());
        EXPECT_EQ(op.value.entry.result, c.answer) << c.name;
        EXPECT_EQ(op.value.entry.rolled_back, c.rolled_back) << c.name;
        EXPECT_EQ(op.value.entry.last_written, c.last_written) << c.name;
        if (c.name == std::string_view("ragged record")) {
            EXPECT_FALSE(op.value.entry.backup) << c.name << ": no backup";
        }
        const auto calls = sim.calls();
        EXPECT_EQ(calls.back(), "Destruct") << c.name;
        const auto area = sim.area("A");
        EXPECT_EQ(area == good, c.written) << c.name;
        if (!c.written) {
            EXPECT_TRUE(area.empty() || area == std::string(1056, '0')) << c.name << ": the old record";
        }
        EXPECT_EQ(contains(calls, "ActivateTriggerIn 0x48 3 -> 0"), c.answer == "Failed to reset MCU")
            << c.name << ": the MCU is restarted only after a verified write";
        EXPECT_FALSE(op.value.journal_error) << c.name << ": " << op.value.journal_error.value_or("");
    }
}

TEST(Transfer, ReadSpeaksTheExactEndpointSequence) {
    SimBoards sim(json::array({board("A", {{"capability_word", "0x08080000"}, {"device_serial", 0x1A2B}})}));
    ASSERT_EQ(record_or_message(uvix::read_license(sim.resources(), "A", sim.quick())).size(), 1056u);
    // filler through the block pipe, the read staged and started, the area taken
    const auto& read = area_read_trace;
    auto expected = opening_trace("A", sim.bitfile(), 0x1A2B, 0x08080000);
    // the area is read once
    expected.insert(expected.end(), read.begin(), read.end());
    expected.insert(expected.end(), {"ResetFPGA -> 0", "Destruct"});  // closing
    EXPECT_THAT(sim.calls(), ElementsAreArray(expected));
}

// An upload reads the area for its backup between the MCU's idle wait (with the identity
// snapshot) and the write, exactly as a download reads it.
TEST(Transfer, UploadReadsTheBackupBetweenTheIdleWaitAndTheWrite) {
    SimBoards sim(json::array({board("A", {{"capability_word", "0x08080000"}, {"device_serial", 0x1A2B}})}));
    ASSERT_EQ(uvix::upload_license(sim.resources(), record_text(4), "A", sim.quick()).message(), "");
    const auto calls = sim.calls();
    const auto& read = area_read_trace;
    auto expected = opening_trace("A", sim.bitfile(), 0x1A2B, 0x08080000);
    // the backup's read, twice so that a read damaged in transit is never kept
    expected.insert(expected.end(), read.begin(), read.end());
    expected.insert(expected.end(), read.begin(), read.end());
    // only then the write
    expected.insert(expected.end(),
                    {"WriteToPipeIn 0x88 528 -> 528", "SetWireInValue 0x00 0x00000020 0x00000020 -> 0"});
    ASSERT_GE(calls.size(), expected.size());
    EXPECT_THAT(std::vector(calls.begin(), calls.begin() + static_cast<long>(expected.size())),
                ElementsAreArray(expected));
    EXPECT_EQ(std::count(calls.begin(), calls.end(), "ReadFromPipeOut 0xb0 528 -> 528"), 3)
        << "the backup's two reads and the verification";
}

// A backup holds only a record read twice alike: a damaged read keeps none and writes nothing.
TEST(Transfer, ABackupReadDamagedInTransitStopsTheUpload) {
    SimBoards sim(json::array({board("A", {{"config_area", record_text(6)}, {"faults", {{"corrupt_reads", 1}}}})}));
    const auto op = uvix::upload_license(sim.resources(), record_text(7), "A", sim.quick());
    EXPECT_EQ(op.value.entry.result, "Could not back up the current license: Failed to read firmware");
    EXPECT_FALSE(op.value.entry.backup);
    EXPECT_EQ(sim.area("A"), "") << "nothing was written";
    EXPECT_EQ(uvix::upload_license(sim.resources(), record_text(7), "A", sim.quick()).message(), "");
    EXPECT_EQ(sim.area("A"), record_text(7));
}

TEST(Transfer, UploadWritesThroughThePlainPipeThenStartsAndCommits) {
    SimBoards sim(json::array({board("A")}));
    ASSERT_EQ(uvix::upload_license(sim.resources(), record_text(4), "A", sim.quick()).message(), "");
    auto calls = sim.calls();
    const auto write = std::find(calls.begin(), calls.end(), "WriteToPipeIn 0x88 528 -> 528");
    ASSERT_NE(write, calls.end());
    EXPECT_THAT(
        std::vector(write, write + 11),
        ElementsAre("WriteToPipeIn 0x88 528 -> 528", "SetWireInValue 0x00 0x00000020 0x00000020 -> 0",
                    "UpdateWireIns -> 0", "ActivateTriggerIn 0x48 2 -> 0", "UpdateWireOuts -> 0",
                    "GetWireOutValue 0x22 -> 0x00000008", "ActivateTriggerIn 0x48 4 -> 0", "UpdateWireOuts -> 0",
                    "GetWireOutValue 0x22 -> 0x00000008", "UpdateWireOuts -> 0", "GetWireOutValue 0x37 -> 0x00000000"));
    // after the read-back, the restart: trigger 3, wait for Done, trigger 4, final status
    EXPECT_THAT(std::vector(calls.end() - 9, calls.end()),
                ElementsAre("ReadFromPipeOut 0xb0 528 -> 528", "ActivateTriggerIn 0x48 3 -> 0", "UpdateWireOuts -> 0",
                            "GetWireOutValue 0x22 -> 0x00000008", "ActivateTriggerIn 0x48 4 -> 0",
                            "UpdateWireOuts -> 0", "GetWireOutValue 0x22 -> 0x00000000", "ResetFPGA -> 0", "Destruct"));
}

TEST(Transfer, AnyLicenceTextIsAnsweredWithoutACrash) {
    SimBoards sim(json::array({board("A")}));
    std::string binary;
    for (int i = 0; i < 4096; ++i) binary += static_cast<char>(i * 31);
    const struct {
        const char* name;
        std::string text;
    } cases[] = {
        {"empty", ""},
        {"one byte", "a"},
        {"CRLF endings", record_text(1).substr(0, 64) + "\r\n" + record_text(1).substr(64)},
        {"odd length", record_text(1).substr(0, 999)},
        {"binary", binary},
        {"megabytes of digits", std::string(4 << 20, 'a')},
        {"megabytes plus one", std::string((4 << 20) + 1, '0')},
    };
    for (const auto& c : cases) {
        const auto answer = uvix::upload_license(sim.resources(), c.text, "A", sim.quick()).message();
        EXPECT_FALSE(answer.empty()) << c.name;
        EXPECT_EQ(sim.area("A"), "") << c.name << ": nothing written";
    }
}

TEST(Transfer, UndecodableTextTouchesNoBoard) {
    SimBoards sim(json::array({board("A")}));
    const std::string cases[] = {record_text(1) + "\r\n", "zz", std::string(1056, 'g'), " -"};
    for (const auto& text : cases)
        EXPECT_EQ(uvix::upload_license(sim.resources(), text, "A", sim.quick()).message(), "Invalid File Content");
    EXPECT_TRUE(sim.calls().empty());
}

TEST(Transfer, ReadFailuresAnswerTheirMessages) {
    const struct {
        json faults;
        std::string serial, answer;
    } cases[] = {
        {json::object(), "NOPE", "Device could not be opened.  Is one connected?"},
        {{{"stuck_busy", true}}, "A", "MCU is not idle"},
        {{{"block_pipe_in_short", true}}, "A", "Failed to read firmware 0"},
        {{{"pipe_out_short", true}}, "A", "Failed to read firmware"},
    };
    for (const auto& c : cases) {
        SimBoards sim(json::array({board("A", {{"faults", c.faults}})}));
        EXPECT_EQ(record_or_message(uvix::read_license(sim.resources(), c.serial, sim.quick())), c.answer);
        EXPECT_EQ(sim.calls().back(), "Destruct");
    }
    SimBoards none(json::array());
    EXPECT_EQ(record_or_message(uvix::read_license(none.resources(), "", none.quick())), "No device found.");
}

TEST(Transfer, TimedOutWaitsDoNotStopTheSequence) {
    SimBoards sim(json::array({board("A", {{"faults", {{"never_done", true}}}})}));
    const auto text = record_text(2);
    EXPECT_EQ(uvix::upload_license(sim.resources(), text, "A", sim.quick()).message(), "");
    EXPECT_EQ(sim.area("A"), text);
}

TEST(Listing, RecordsInListOrderSkippingOtherModels) {
    SimBoards sim(json::array({board("A1", {{"capability_word", "0x08080000"}, {"device_serial", 0x1A2B}}),
                               board("X", {{"model", 12}}),
                               board("C3", {{"capability_word", "0x10020100"}, {"device_serial", 0}})}));
    const auto start = steady_clock::now();
    const auto records = uvix::get_uvix_info(sim.resources(), sim.quick()).value;
    EXPECT_GE(steady_clock::now() - start, quick_timing.listing_pause);
    EXPECT_THAT(records, ElementsAre(uvix::UVIXInfo{"UVIX One", "A1", "1A2B", 256, 128, 1024, 128},
                                     uvix::UVIXInfo{"UVIX Core", "C3", "0", 256, 32, 512, 32}));
    EXPECT_FALSE(contains(sim.calls(), "OpenBySerial \"X\" -> 0"));
}

TEST(Listing, SecondBoardBusyIsUnknown) {
    SimBoards sim(json::array({board("A1", {{"capability_word", "0x08080000"}, {"device_serial", 7}}),
                               board("B2", {{"faults", {{"stuck_busy", true}}}})}));
    EXPECT_THAT(uvix::get_uvix_info(sim.resources(), sim.quick()).value,
                ElementsAre(uvix::UVIXInfo{"UVIX One", "A1", "7", 256, 128, 1024, 128},
                            uvix::UVIXInfo{"Unknown", "B2", "", 0, 0, 0, 0}));
    EXPECT_THAT(tail(sim.calls(), 2), ElementsAre("ResetFPGA -> 0", "Destruct"));
}

TEST(Listing, MissingBitfileMakesEveryBoardUnknown) {
    SimBoards sim(json::array({board("A1"), board("B2")}));
    EXPECT_THAT(
        uvix::get_uvix_info(sim.resources() + "/nowhere", sim.quick()).value,
        ElementsAre(uvix::UVIXInfo{"Unknown", "A1", "", 0, 0, 0, 0}, uvix::UVIXInfo{"Unknown", "B2", "", 0, 0, 0, 0}));
}

TEST(Listing, NoBoardsStillPauses) {
    SimBoards sim(json::array());
    const auto start = steady_clock::now();
    EXPECT_TRUE(uvix::get_uvix_info(sim.resources(), sim.quick()).value.empty());
    EXPECT_GE(steady_clock::now() - start, quick_timing.listing_pause);
}
