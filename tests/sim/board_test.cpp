// The simulated board's own behaviour: enumeration copies, open claims, wire-in staging,
// wire-out snapshots, MCU timing, the write and read rules, FPGA reset and the trace.
#include "mcu.h"
#include "support.h"

#include <chrono>
#include <cstring>
#include <fstream>
#include <thread>
#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

using namespace simtest;
using namespace std::chrono;
using nlohmann::json;
using testing::ElementsAreArray;

namespace {

json boards(json list) { return json{{"boards", std::move(list)}}; }

std::string hex_area(const std::vector<std::uint8_t>& bytes) { return fpsim::to_hex(bytes); }

}  // namespace

TEST(ListSerial, CopiesAtMostElevenBytesAndATerminatorOnlyWhenShorter) {
    const struct {
        std::string serial;
        std::string copied;
        bool terminated;
    } cases[] = {
        {"AB", "AB", true},
        {"2140000A1B", "2140000A1B", true},
        {"ABCDEFGHIJK", "ABCDEFGHIJK", false},
        {"ABCDEFGHIJKLMN", "ABCDEFGHIJK", false},
    };
    for (const auto& c : cases) {
        auto sim = simulator(boards({board(c.serial)}));
        SimPort p(*sim);
        char buffer[16];
        std::memset(buffer, 'Z', sizeof buffer);
        sim->device_list_serial(p.handle(), 0, buffer);
        EXPECT_EQ(std::string(buffer, c.copied.size()), c.copied) << c.serial;
        std::size_t next = c.copied.size();
        EXPECT_EQ(buffer[next], c.terminated ? '\0' : 'Z') << c.serial;
        for (std::size_t i = next + 1; i < sizeof buffer; ++i) EXPECT_EQ(buffer[i], 'Z') << c.serial << " byte " << i;
    }
}

TEST(ListSerial, AnIndexOutsideTheListGivesAnEmptyTextAndNoModel) {
    auto sim = simulator(boards({board("A", {{"model", 12}})}));
    SimPort p(*sim);
    EXPECT_EQ(sim->device_count(p.handle()), 1);
    EXPECT_EQ(sim->device_list_model(p.handle(), 0), 12);
    for (int index : {-1, 1}) {
        char buffer[11] = "XXXXXXXXXX";
        sim->device_list_serial(p.handle(), index, buffer);
        EXPECT_STREQ(buffer, "");
        EXPECT_EQ(sim->device_list_model(p.handle(), index), 0);
    }
}

TEST(Open, ALongSerialAnswersToItsFirstTenCharacters) {
    const struct {
        const char* given;
        int result;
    } cases[] = {{"ABCDEFGHIJ", 0}, {"ABCDEFGHIJKL", -1}, {"ABCDEFGHI", -1}, {"", -1}, {"NOPE", -1}};
    auto sim = simulator(boards({board("ABCDEFGHIJKL")}));
    for (const auto& c : cases) {
        SimPort p(*sim);
        EXPECT_EQ(p.open(c.given), c.result) << c.given;
    }
}

TEST(Open, ABoardHeldByALiveHandleCannotBeOpenedAgain) {
    auto sim = simulator(boards({board("A"), board("B")}));
    {
        SimPort first(*sim), second(*sim);
        ASSERT_EQ(first.open("A"), 0);
        EXPECT_NE(second.open("A"), 0);
        EXPECT_EQ(second.open("B"), 0);
        // Opening another board lets go of the one the handle held.
        EXPECT_NE(first.open("B"), 0);
        EXPECT_EQ(SimPort(*sim).open("A"), 0);
    }
    SimPort later(*sim);
    EXPECT_EQ(later.open("B"), 0) << "destroying a handle releases its board";
}

TEST(Open, OpenResultFaultRefusesAndHoldsNothing) {
    auto sim = simulator(boards({board("A", {{"faults", {{"open_result", 5}}}})}));
    SimPort p(*sim);
    EXPECT_EQ(p.open("A"), 5);
    EXPECT_EQ(p.configure(TempDir().bitfile()), -1);
}

TEST(WireIns, StagedValuesReachTheBoardOnlyAtUpdateWireInsUnderTheirMask) {
    TempDir dir;
    auto sim = simulator(boards({board("A", {{"config_area", std::string(1056, 'f')}})}));
    SimPort p(*sim);
    ASSERT_TRUE(bring_up(p, "A", dir.bitfile()));
    auto pipe_out_bytes = [&] {
        std::vector<unsigned char> out(528, 0xEE);
        EXPECT_EQ(p.pipe_out(0xB0, 528, out.data()), 528);
        return out;
    };
    const std::vector<unsigned char> area(528, 0xFF);

    // Bit 5 only staged: the board still has 0x00 = 0, so the start is a read, not a write.
    const auto wire = reverse_words(record(1));
    ASSERT_EQ(p.pipe_in(0x88, 528, wire.data()), 528);
    p.set_wire_in(0x00, 0x20, 0x20);
    p.trigger(0x48, 2);
    p.trigger(0x48, 4);
    EXPECT_EQ(pipe_out_bytes(), area) << "the start saw a wire-in that was never sent";

    // Sent, the same bit makes the next start a write.
    ASSERT_EQ(write_record(p, record(1)), 0u);

    // Only the masked bits change: 0x00 keeps bit 0, is not 0, and no read starts, so the
    // pipe gives again what the first read put in.
    p.set_wire_in(0x00, 0xFFFFFFFF, 0xFFFFFFFF);
    p.update_wire_ins();
    p.set_wire_in(0x00, 0, 0xFFFFFFFE);
    p.update_wire_ins();
    p.trigger(0x48, 2);
    EXPECT_EQ(pipe_out_bytes(), area) << "bits outside the mask were changed";

    p.set_wire_in(0x00, 0, 0x01);
    p.update_wire_ins();
    p.trigger(0x48, 2);
    EXPECT_EQ(pipe_out_bytes(), wire) << "no read started";
}

TEST(WireOuts, AnswerFromTheLatestSnapshot) {
    TempDir dir;
    auto sim = simulator(boards({board("A", {{"capability_word", "0x10020100"},
                                             {"device_serial", 0x1A2B},
                                             {"words", {{"0x35", 7}, {"0x3F", "0xFFFFFFFF"}}},
                                             {"faults", {{"reset_status", 0x10}}}})}));
    SimPort p(*sim);
    ASSERT_EQ(p.open("A"), 0);
    ASSERT_EQ(p.configure(dir.bitfile()), 0);
    EXPECT_EQ(p.wire_out(0x31), 0u) << "no snapshot taken yet";
    ASSERT_EQ(p.update_wire_outs(), 0);
    const struct {
        int ep;
        unsigned long value;
    } words[] = {{0x22, 0},          {0x31, 0x10020100}, {0x32, 0x1A2B}, {0x35, 7},
                 {0x3F, 0xFFFFFFFF}, {0x30, 0},          {0x37, 0},      {0x40, 0}};
    for (const auto& w : words) EXPECT_EQ(p.wire_out(w.ep), w.value) << std::hex << w.ep;

    p.trigger(0x48, 3);
    p.trigger(0x48, 4);  // the restart sets the status at once
    EXPECT_EQ(p.wire_out(0x22), 0u) << "the status moved without UpdateWireOuts";
    p.update_wire_outs();
    EXPECT_EQ(p.wire_out(0x22), 0x10u);
}

TEST(Mcu, StatusMovesWithTheClock) {
    TempDir dir;
    auto sim = simulator(boards({board("A", {{"timing", {{"idle_after_ms", 300}, {"busy_ms", 300}}}})}));
    SimPort p(*sim);
    ASSERT_EQ(p.open("A"), 0);
    auto start = steady_clock::now();
    ASSERT_EQ(p.configure(dir.bitfile()), 0);
    ASSERT_TRUE(wait_status(p, 0));
    EXPECT_GE(steady_clock::now() - start, milliseconds(300)) << "idle before idle_after_ms";

    // Bit 4 right after bit 3 would be a restart, which reads its own status.
    for (int bit : {3, 2, 4}) {
        start = steady_clock::now();
        p.trigger(0x48, bit);
        ASSERT_TRUE(wait_status(p, done)) << bit;
        EXPECT_GE(steady_clock::now() - start, milliseconds(300)) << "done before busy_ms after bit " << bit;
    }
}

TEST(Mcu, BusyWhileItsTimeRunsOrForeverWithAFault) {
    TempDir dir;
    const struct {
        const char* name;
        json extra;
        bool trigger;
    } cases[] = {
        {"idle_after_ms", {{"timing", {{"idle_after_ms", 60000}}}}, false},
        {"stuck_busy", {{"faults", {{"stuck_busy", true}}}}, false},
        {"busy_ms", {{"timing", {{"busy_ms", 60000}}}}, true},
        {"never_done", {{"faults", {{"never_done", true}}}}, true},
    };
    for (const auto& c : cases) {
        auto sim = simulator(boards({board("A", c.extra)}));
        SimPort p(*sim);
        ASSERT_EQ(p.open("A"), 0);
        ASSERT_EQ(p.configure(dir.bitfile()), 0);
        if (c.trigger) {
            ASSERT_TRUE(wait_status(p, 0)) << c.name;
            p.trigger(0x48, 2);
        }
        std::this_thread::sleep_for(milliseconds(200));
        EXPECT_EQ(status(p), busy) << c.name;
    }
}

TEST(Write, OnlyAWhole528ByteRecordIsCommitted) {
    TempDir dir;
    // On a USB 2.0 board every even length reaches the MCU, which keeps only 528 bytes.
    const struct {
        const char* name;
        std::size_t length;
        std::uint32_t write_result;
        bool through_block_pipe;
        std::uint32_t result_word;
    } cases[] = {
        {"record", 528, 0, false, 0},
        {"short record", 524, 0, false, 1},
        {"long record", 532, 0, false, 1},
        {"refused by the board", 528, 3, false, 3},
        {"sent through the block pipe", 528, 0, true, 1},
    };
    for (const auto& c : cases) {
        auto sim =
            simulator(boards({board("A", {{"interface", "usb2"}, {"faults", {{"write_result", c.write_result}}}})}));
        SimPort p(*sim);
        ASSERT_TRUE(bring_up(p, "A", dir.bitfile())) << c.name;
        auto rec = record(3);
        rec.resize(c.length, 0x42);
        auto wire = reverse_words(rec);
        const long length = static_cast<long>(wire.size());
        if (c.through_block_pipe)
            ASSERT_EQ(p.block_pipe_in(0x88, 4, length, wire.data()), length) << c.name;
        else
            ASSERT_EQ(p.pipe_in(0x88, length, wire.data()), length) << c.name;
        p.set_wire_in(0x00, 0x20, 0x20);
        p.update_wire_ins();
        p.trigger(0x48, 2);
        ASSERT_TRUE(wait_status(p, done));
        p.trigger(0x48, 4);
        ASSERT_TRUE(wait_status(p, done));
        p.update_wire_outs();
        EXPECT_EQ(p.wire_out(0x37), c.result_word) << c.name;
        auto expected = c.result_word == 0 ? rec : std::vector<std::uint8_t>(528);
        EXPECT_EQ(read_area(p), expected) << c.name;
    }
}

TEST(Write, CorruptWritesDamageOnlyTheFirstNWrites) {
    TempDir dir;
    auto sim = simulator(boards({board("A", {{"faults", {{"corrupt_writes", 2}}}})}));
    SimPort p(*sim);
    ASSERT_TRUE(bring_up(p, "A", dir.bitfile()));
    auto damaged = record(9);
    damaged[0] ^= 0x01;
    for (const auto& expected : {damaged, damaged, record(9)}) {
        ASSERT_EQ(write_record(p, record(9)), 0u) << "the board still reports success";
        EXPECT_EQ(read_area(p), expected);
    }
}

TEST(Read, CorruptReadsDamageOnlyTheFirstNReads) {
    TempDir dir;
    auto sim = simulator(boards({board("A", {{"faults", {{"corrupt_reads", 2}}}})}));
    SimPort p(*sim);
    ASSERT_TRUE(bring_up(p, "A", dir.bitfile()));
    ASSERT_EQ(write_record(p, record(4)), 0u);
    auto damaged = record(4);
    damaged[3] ^= 0x01;  // the first byte on the wire is the first word's last
    for (const auto& expected : {damaged, damaged, record(4), record(4)})
        EXPECT_EQ(read_area(p), std::optional(expected));
}

// Each read fault spares the first N reads, so a test can fail a read-back but not the
// read before it.
TEST(Read, SparedReadsComeBeforeTheReadFaults) {
    const struct {
        const char* fault;
        bool readable;  // whether a faulted read still delivers 528 bytes
    } cases[] = {{"block_pipe_in_short", false}, {"pipe_out_short", false}, {"corrupt_readback", true}};
    for (const auto& c : cases) {
        TempDir dir;
        auto sim = simulator(boards({board("A", {{"faults", {{c.fault, true}, {"spared_reads", 2}}}})}));
        SimPort p(*sim);
        ASSERT_TRUE(bring_up(p, "A", dir.bitfile()));
        ASSERT_EQ(write_record(p, record(4)), 0u);
        EXPECT_EQ(read_area(p), record(4)) << c.fault;
        EXPECT_EQ(read_area(p), record(4)) << c.fault;
        for (int i = 0; i < 2; ++i) {
            const auto third = read_area(p);
            EXPECT_EQ(third.has_value(), c.readable) << c.fault << ": from the third read on the fault applies";
            if (third) {
                EXPECT_NE(*third, record(4)) << c.fault;
            }
        }
    }
}

TEST(Write, TheAreaOutlivesTheHandleButNotTheSimulator) {
    TempDir dir;
    const json config = boards({board("A")});
    auto sim = simulator(config);
    {
        SimPort p(*sim);
        ASSERT_TRUE(bring_up(p, "A", dir.bitfile()));
        ASSERT_EQ(write_record(p, record(9)), 0u);
    }
    SimPort again(*sim);
    ASSERT_TRUE(bring_up(again, "A", dir.bitfile()));
    EXPECT_EQ(read_area(again), record(9));

    auto fresh = simulator(config);
    SimPort other(*fresh);
    ASSERT_TRUE(bring_up(other, "A", dir.bitfile()));
    EXPECT_EQ(read_area(other), std::vector<std::uint8_t>(528)) << "areas without a state file live in memory";
}

TEST(Read, DeliversTheAreaWithEachWordReversed) {
    TempDir dir;
    std::vector<std::uint8_t> area(528);
    for (std::size_t i = 0; i < area.size(); ++i) area[i] = static_cast<std::uint8_t>(i);
    const struct {
        const char* name;
        json faults;
        std::vector<std::uint8_t> first_bytes;
        long count;
    } cases[] = {
        {"plain", json::object(), {3, 2, 1, 0, 7, 6, 5, 4}, 528},
        {"corrupt read-back", {{"corrupt_readback", true}}, {2, 2, 1, 0, 7, 6, 5, 4}, 528},
        {"short pipe-out", {{"pipe_out_short", true}}, {3, 2, 1, 0, 7, 6, 5, 4}, 527},
    };
    for (const auto& c : cases) {
        auto sim = simulator(boards({board("A", {{"config_area", hex_area(area)}, {"faults", c.faults}})}));
        SimPort p(*sim);
        ASSERT_TRUE(bring_up(p, "A", dir.bitfile()));
        p.set_wire_in(0x00, 0, 0xFFFFFFFF);
        p.update_wire_ins();
        p.trigger(0x48, 2);
        std::vector<unsigned char> out(528, 0xEE);
        ASSERT_EQ(p.pipe_out(0xB0, 528, out.data()), c.count) << c.name;
        EXPECT_THAT(std::vector(out.begin(), out.begin() + 8), ElementsAreArray(c.first_bytes)) << c.name;
        EXPECT_EQ(out[526], 13) << c.name;
        EXPECT_EQ(out[527], c.count == 528 ? 12 : 0xEE) << c.name << ": written past the answered count";
    }
}

TEST(Read, ThePipeEmptiesAsItIsRead) {
    TempDir dir;
    auto sim = simulator(boards({board("A", {{"config_area", std::string(1056, 'f')}})}));
    SimPort p(*sim);
    ASSERT_TRUE(bring_up(p, "A", dir.bitfile()));
    p.trigger(0x48, 2);
    std::vector<unsigned char> first(256), rest(528);
    ASSERT_EQ(p.block_pipe_out(0xB0, 16, 256, first.data()), 256);
    ASSERT_EQ(p.pipe_out(0xB0, 528, rest.data()), 528);
    EXPECT_EQ(first, std::vector<unsigned char>(256, 0xFF));
    EXPECT_EQ(std::vector(rest.begin(), rest.begin() + 272), std::vector<unsigned char>(272, 0xFF));
    EXPECT_EQ(std::vector(rest.begin() + 272, rest.end()), std::vector<unsigned char>(256, 0)) << "read past the area";
}

TEST(Fpga, ResetKeepsTheDesignAndResetsItsEndpoints) {
    TempDir dir;
    auto sim =
        simulator(boards({board("A", {{"capability_word", 0x08080000}, {"config_area", std::string(1056, 'f')}})}));
    SimPort p(*sim);
    ASSERT_TRUE(bring_up(p, "A", dir.bitfile()));
    std::vector<unsigned char> bytes(528, 0xEE);
    // A write started and a read's bytes waiting in the pipe: the reset drops both.
    const auto wire = reverse_words(record(2));
    ASSERT_EQ(p.pipe_in(0x88, 528, wire.data()), 528);
    p.set_wire_in(0x00, 0x20, 0x20);
    p.update_wire_ins();
    p.trigger(0x48, 2);
    ASSERT_EQ(p.reset(), 0);

    EXPECT_EQ(p.frontpanel_enabled(), 1) << "the design stays loaded";
    p.trigger(0x48, 4);  // no write is pending any more: this commits nothing
    ASSERT_EQ(p.pipe_out(0xB0, 528, bytes.data()), 528);
    EXPECT_EQ(bytes, std::vector<unsigned char>(528, 0)) << "the pipe-out was not emptied";
    p.set_wire_in(0x00, 0, 0xFFFFFFFF);  // the wire-ins the board holds are 0 again...
    p.trigger(0x48, 2);                  // ...so this starts a read, without an update
    ASSERT_EQ(p.pipe_out(0xB0, 528, bytes.data()), 528);
    EXPECT_EQ(bytes, std::vector<unsigned char>(528, 0xFF)) << "the area changed or the wire-ins stayed";
    ASSERT_EQ(p.update_wire_outs(), 0);
    EXPECT_EQ(p.wire_out(0x31), 0x08080000u);
}

TEST(Fpga, ConfigureChecksDoneAndTheBitfilesPart) {
    TempDir dir;
    const auto xilinx_bitfile = [&](const std::string& name, const std::string& part) {
        std::string header("\x00\x09\x0f\xf0\x0f\xf0\x0f\xf0\x0f\xf0\x00\x00\x01", 13);
        const auto field = [&](char key, const std::string& text) {
            header += key;
            header += static_cast<char>((text.size() + 1) >> 8);
            header += static_cast<char>((text.size() + 1) & 0xFF);
            header += text;
            header += '\0';
        };
        field('a', "design;UserID=0XFFFFFFFF");
        field('b', part);
        header += "c\x00\x0b2026/01/01\x00";
        std::ofstream(dir.file(name), std::ios::binary) << header;
        return dir.file(name);
    };
    std::ofstream(dir.file("empty.bit")).flush();
    const struct {
        const char* name;
        std::string board_part;
        std::string bitfile;
        int result;
    } cases[] = {
        {"the stand-in", "7a75tfgg484", dir.bitfile(), 0},
        {"a bitfile for the board's part", "7a75tfgg484", xilinx_bitfile("right.bit", "7a75tfgg484"), 0},
        {"a bitfile for another part", "7a75tfgg484", xilinx_bitfile("wrong.bit", "7a35tftg256"), -3},
        {"any part when the board names none", "", xilinx_bitfile("any.bit", "7a35tftg256"), 0},
        {"an empty file", "", dir.file("empty.bit"), -3},
    };
    for (const auto& c : cases) {
        auto sim = simulator(boards({board("A", {{"fpga", c.board_part}})}));
        SimPort p(*sim);
        ASSERT_EQ(p.open("A"), 0);
        EXPECT_EQ(p.configure(c.bitfile), c.result) << c.name;
        EXPECT_EQ(p.frontpanel_enabled(), c.result == 0 ? 1 : 0) << c.name;
    }
}

TEST(Fpga, ConfigureResetsTheWireInsAndTriggers) {
    TempDir dir;
    auto sim = simulator(boards({board("A", {{"config_area", std::string(1056, 'f')}})}));
    SimPort p(*sim);
    ASSERT_TRUE(bring_up(p, "A", dir.bitfile()));
    const auto wire = reverse_words(record(2));
    ASSERT_EQ(p.pipe_in(0x88, 528, wire.data()), 528);
    p.set_wire_in(0x00, 0x20, 0x20);
    p.update_wire_ins();
    p.trigger(0x48, 2);  // a write started...
    ASSERT_TRUE(load_design(p, dir.bitfile()));
    p.trigger(0x48, 4);  // ...is not committed after a configuration
    p.set_wire_in(0x00, 0, 0xFFFFFFFF);
    p.trigger(0x48, 2);  // and the wire-ins read 0: a read
    std::vector<unsigned char> bytes(528);
    ASSERT_EQ(p.pipe_out(0xB0, 528, bytes.data()), 528);
    EXPECT_EQ(bytes, std::vector<unsigned char>(528, 0xFF));
}

TEST(Pipes, LengthsAndBlockSizesFollowTheInterface) {
    TempDir dir;
    enum Call { plain_in, block_in, plain_out, block_out };
    const struct {
        const char* interface;
        Call call;
        int block;
        long length;
        long answer;
    } cases[] = {
        {"usb3", plain_in, 0, 528, 528},   {"usb3", plain_in, 0, 524, -15},      {"usb3", plain_in, 0, 532, -15},
        {"usb3", plain_in, 0, 0, -15},     {"usb3", plain_in, 0, 16, 16},        {"usb3", plain_out, 0, 8, -15},
        {"usb3", block_in, 16, 528, 528},  {"usb3", block_in, 1024, 2048, 2048}, {"usb3", block_in, 8, 528, -10},
        {"usb3", block_in, 48, 528, -10},  {"usb3", block_in, 2048, 2048, -10},  {"usb3", block_out, 64, 528, -15},
        {"usb3", block_out, 16, 528, 528}, {"usb2", plain_in, 0, 524, 524},      {"usb2", plain_in, 0, 527, -15},
        {"usb2", plain_out, 0, 2, 2},      {"usb2", block_in, 4, 528, 528},      {"usb2", block_in, 6, 528, 528},
        {"usb2", block_in, 3, 528, -10},   {"usb2", block_out, 1026, 2052, -10}, {"usb2", block_out, 64, 528, -15},
    };
    for (const auto& c : cases) {
        auto sim = simulator(boards({board("A", {{"interface", c.interface}})}));
        SimPort p(*sim);
        ASSERT_TRUE(bring_up(p, "A", dir.bitfile()));
        std::vector<unsigned char> bytes(static_cast<std::size_t>(std::max(c.length, 1L)));
        const long answer = c.call == plain_in    ? p.pipe_in(0x88, c.length, bytes.data())
                            : c.call == block_in  ? p.block_pipe_in(0x88, c.block, c.length, bytes.data())
                            : c.call == plain_out ? p.pipe_out(0xB0, c.length, bytes.data())
                                                  : p.block_pipe_out(0xB0, c.block, c.length, bytes.data());
        EXPECT_EQ(answer, c.answer) << c.interface << " call " << c.call << " block " << c.block << " length "
                                    << c.length;
    }
}

TEST(Pipes, AnEndpointOutsideTheDesignOrAPlainDesignIsRefused) {
    TempDir dir;
    auto sim = simulator(boards({board("A"), board("B", {{"faults", {{"frontpanel_enabled", 0}}}})}));
    SimPort a(*sim), b(*sim);
    ASSERT_TRUE(bring_up(a, "A", dir.bitfile()));
    std::vector<unsigned char> bytes(528);
    EXPECT_EQ(a.pipe_in(0x89, 528, bytes.data()), -9);
    EXPECT_EQ(a.block_pipe_out(0xA0, 16, 528, bytes.data()), -9);
    EXPECT_EQ(a.set_wire_in(0x20, 1, 1), -9);
    EXPECT_EQ(a.trigger(0x60, 1), -9);
    ASSERT_EQ(b.open("B"), 0);
    ASSERT_EQ(b.configure(dir.bitfile()), 0);
    EXPECT_EQ(b.pipe_in(0x88, 528, bytes.data()), -15) << "a design without FrontPanel moves no pipe";
}

TEST(Mcu, ALateMcuShowsThePreviousStatusAndThePreviousPipe) {
    TempDir dir;
    const std::vector<std::uint8_t> area(528, 0xFF);
    auto sim =
        simulator(boards({board("A", {{"config_area", std::string(1056, 'f')}, {"timing", {{"ack_ms", 500}}}})}));
    SimPort p(*sim);
    ASSERT_TRUE(bring_up(p, "A", dir.bitfile()));
    // A first read, waited for properly: the status leaves idle only once the MCU took it.
    p.trigger(0x48, 2);
    EXPECT_EQ(status(p), 0u) << "the status changed before the MCU took the trigger";
    ASSERT_TRUE(wait_status(p, done));
    std::vector<unsigned char> bytes(528, 0xEE);
    ASSERT_EQ(p.pipe_out(0xB0, 528, bytes.data()), 528);
    EXPECT_EQ(bytes, std::vector<unsigned char>(528, 0xFF));

    // A write whose waits are fooled by the done of the read before it, and a read.
    EXPECT_EQ(write_record(p, record(6)), 0u) << "the write result of before: nothing was committed yet";
    EXPECT_EQ(read_area(p), area) << "a read the MCU did not take yet gives the pipe's previous bytes";
    // Once the MCU took every trigger, in order, the area is the record, and the pipe
    // holds what the last read, taken after the commit, put in.
    std::this_thread::sleep_for(milliseconds(2000));
    p.update_wire_outs();
    EXPECT_EQ(p.wire_out(0x37), 0u);
    ASSERT_EQ(p.pipe_out(0xB0, 528, bytes.data()), 528);
    EXPECT_EQ(bytes, reverse_words(record(6)));
}

TEST(Mcu, AStalledCallAnswersTimeoutAfterTheLibrarysTimeoutAndChangesNothing) {
    TempDir dir;
    auto sim = simulator(boards({board("A", {{"capability_word", 0x08080000},
                                             {"timing", {{"timeout_ms", 200}}},
                                             {"faults", {{"stall", {{"call", "UpdateWireOuts"}, {"skip", 1}}}}}})}));
    SimPort p(*sim);
    ASSERT_EQ(p.open("A"), 0);
    ASSERT_EQ(p.configure(dir.bitfile()), 0);
    ASSERT_EQ(p.update_wire_outs(), 0);
    p.trigger(0x48, 2);
    const auto start = steady_clock::now();
    EXPECT_EQ(p.update_wire_outs(), -2);
    EXPECT_GE(steady_clock::now() - start, milliseconds(200)) << "a stall lasts the library's timeout";
    EXPECT_EQ(p.wire_out(0x22), 0u) << "the snapshot of before stays";
    EXPECT_EQ(p.wire_out(0x31), 0x08080000u);
    EXPECT_EQ(p.update_wire_outs(), 0) << "count 1: only one call stalls";
    EXPECT_EQ(p.wire_out(0x22), done);
}

TEST(Open, ASharedClaimLetsEveryHandleTalkToTheOneBoard) {
    TempDir dir;
    auto sim = simulator({{"claim", "shared"}, {"boards", {board("A")}}});
    SimPort first(*sim), second(*sim);
    ASSERT_TRUE(bring_up(first, "A", dir.bitfile()));
    ASSERT_EQ(second.open("A"), 0) << "a second handle opens the board another holds";
    ASSERT_EQ(write_record(first, record(8)), 0u);
    EXPECT_EQ(read_area(second), record(8)) << "both handles reach the same MCU";
    second.reset();
    EXPECT_EQ(first.frontpanel_enabled(), 1);
}

TEST(Fpga, ConfigureNeedsAReadableFileAndAnswersItsFault) {
    TempDir dir;
    auto ok = simulator(boards({board("A", {{"faults", {{"frontpanel_enabled", 2}}}})}));
    SimPort p(*ok);
    ASSERT_EQ(p.open("A"), 0);
    EXPECT_EQ(p.configure(dir.file("missing.bit")), -7);
    EXPECT_EQ(p.configure(dir.file("")), -7) << "a folder is not a bitfile";
    EXPECT_EQ(ok->configure_fpga(p.handle(), nullptr), -7);
    EXPECT_EQ(p.frontpanel_enabled(), 0);
    EXPECT_EQ(p.configure(dir.bitfile()), 0);
    EXPECT_EQ(p.frontpanel_enabled(), 2);

    auto refused = simulator(boards({board("A", {{"faults", {{"configure_result", -3}}}})}));
    SimPort q(*refused);
    ASSERT_EQ(q.open("A"), 0);
    EXPECT_EQ(q.configure(dir.bitfile()), -3);
    EXPECT_EQ(q.frontpanel_enabled(), 0);
}

TEST(Trace, EveryCallWritesOneLineInItsFormat) {
    TempDir dir;
    const std::string odd_path = dir.file("a \"quoted\" name.bit");
    std::ofstream(odd_path) << "x";
    auto sim =
        simulator({{"trace", dir.file("trace.log")}, {"boards", {board("2140000A1B"), board("B", {{"model", 12}})}}});
    {
        SimPort p(*sim);
        auto& h = p.handle();
        char serial[11];
        std::vector<unsigned char> bytes(528);
        sim->device_count(h);
        sim->device_list_model(h, 1);
        sim->device_list_serial(h, 0, serial);
        sim->open_by_serial(h, nullptr);
        p.open("2140000A1B");
        p.reset();
        p.configure(dir.bitfile());
        p.configure(odd_path);
        p.frontpanel_enabled();
        p.set_wire_in(0x00, 0x20, 0x20);
        p.update_wire_ins();
        p.update_wire_outs();
        p.wire_out(0x31);
        p.trigger(0x48, 2);
        p.pipe_in(0x88, 528, bytes.data());
        p.block_pipe_in(0x88, 16, 528, bytes.data());
        p.pipe_out(0xB0, 528, bytes.data());
        p.block_pipe_out(0xB0, 16, 512, bytes.data());
        p.pipe_out(0x88, 4, bytes.data());
    }
    const auto lines = read_lines(dir.file("trace.log"));
    ASSERT_FALSE(lines.empty());
    const std::string h = lines[0].substr(0, lines[0].find(' '));
    std::vector<std::string> expected = {
        "Construct",
        "GetDeviceCount -> 2",
        "GetDeviceListModel 1 -> 12",
        "GetDeviceListSerial 0 \"2140000A1B\"",
        "OpenBySerial null -> -1",
        "OpenBySerial \"2140000A1B\" -> 0",
        "ResetFPGA -> 0",
        "ConfigureFPGA \"" + dir.bitfile() + "\" -> 0",
        "ConfigureFPGA \"" + dir.file("a \\\"quoted\\\" name.bit") + "\" -> 0",
        "IsFrontPanelEnabled -> 1",
        "SetWireInValue 0x00 0x00000020 0x00000020 -> 0",
        "UpdateWireIns -> 0",
        "UpdateWireOuts -> 0",
        "GetWireOutValue 0x31 -> 0x00000000",
        "ActivateTriggerIn 0x48 2 -> 0",
        "WriteToPipeIn 0x88 528 -> 528",
        "WriteToBlockPipeIn 0x88 16 528 -> 528",
        "ReadFromPipeOut 0xb0 528 -> 528",
        "ReadFromBlockPipeOut 0xb0 16 512 -> 512",
        "ReadFromPipeOut 0x88 4 -> -9",
        "Destruct",
    };
    for (auto& line : expected) line = h + " " + line;
    EXPECT_THAT(lines, ElementsAreArray(expected));
    EXPECT_THAT(h, testing::MatchesRegex("h[0-9]+"));
}

TEST(Trace, HandlesAreNumberedInConstructionOrder) {
    TempDir dir;
    auto sim = simulator({{"trace", dir.file("trace.log")}, {"boards", json::array()}});
    fpsim::Handle* a = sim->construct();
    fpsim::Handle* b = sim->construct();
    sim->destruct(a);
    sim->device_count(*b);
    sim->destruct(b);
    const auto lines = read_lines(dir.file("trace.log"));
    ASSERT_EQ(lines.size(), 5u);
    const unsigned first = std::stoul(lines[0].substr(1));
    const std::string ha = std::string("h").append(std::to_string(first));
    const std::string hb = std::string("h").append(std::to_string(first + 1));
    EXPECT_THAT(lines, ElementsAreArray({ha + " Construct", hb + " Construct", ha + " Destruct",
                                         hb + " GetDeviceCount -> 0", hb + " Destruct"}));
}

TEST(StateFile, AnAreaIsReadWhenItsBoardIsOpenedAndWrittenWhenAWriteCommits) {
    TempDir dir;
    const json config{{"state", dir.file("state.json")}, {"boards", {board("A"), board("B")}}};
    auto writer = simulator(config), reader = simulator(config);  // as two processes
    {
        SimPort early(*reader);
        ASSERT_TRUE(bring_up(early, "A", dir.bitfile()));
        EXPECT_EQ(read_area(early), std::vector<std::uint8_t>(528));
    }
    {
        SimPort p(*writer);
        ASSERT_TRUE(bring_up(p, "A", dir.bitfile()));
        ASSERT_EQ(write_record(p, record(4)), 0u);
    }
    EXPECT_EQ(json::parse(read_text(dir.file("state.json"))), (json{{"A", fpsim::to_hex(record(4))}}));
    SimPort later(*reader);
    ASSERT_TRUE(bring_up(later, "A", dir.bitfile()));
    EXPECT_EQ(read_area(later), record(4));
}

// Processes that share a state file share its boards, and a board has one holder at a
// time, as a USB claim allows; each board is claimed on its own.
TEST(StateFile, ABoardHeldInOneProcessIsRefusedInAnother) {
    TempDir dir;
    const json config{{"state", dir.file("state.json")}, {"boards", {board("A"), board("B")}}};
    auto first = simulator(config), second = simulator(config);  // as two processes
    {
        SimPort holder(*first);
        ASSERT_EQ(holder.open("A"), 0);
        SimPort other(*second);
        EXPECT_EQ(other.open("A"), -1);
        EXPECT_EQ(other.open("B"), 0);
        EXPECT_EQ(holder.open("B"), -1);
        ASSERT_EQ(holder.open("A"), 0) << "the holder's own board";
    }
    SimPort again(*second);
    EXPECT_EQ(again.open("A"), 0) << "a closed handle gave the board back";
    SimPort next(*first);
    EXPECT_EQ(next.open("B"), 0) << "an open of another board gave the earlier one back";
    EXPECT_EQ(again.open("B"), -1);

    // Without a state file each process has boards of its own.
    const json alone{{"boards", {board("A")}}};
    auto one = simulator(alone), two = simulator(alone);
    SimPort p(*one), q(*two);
    EXPECT_EQ(p.open("A"), 0);
    EXPECT_EQ(q.open("A"), 0);
}

TEST(StateFile, AWriteThatCannotBeSavedIsReportedAsFailed) {
    TempDir dir;
    auto sim = simulator({{"state", dir.file("missing/state.json")}, {"boards", {board("A")}}});
    SimPort p(*sim);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(bring_up(p, "A", dir.bitfile()));
    EXPECT_EQ(write_record(p, record(4)), 1u);
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("state not saved"));
    EXPECT_EQ(read_area(p), std::vector<std::uint8_t>(528));
}

TEST(StateFile, AnUnreadableEntryLeavesTheBoardsOwnArea) {
    TempDir dir;
    std::ofstream(dir.file("state.json")) << R"({"A": "00ff", "B": )" << json(std::string(1056, 'a')) << "}";
    auto sim = simulator({{"state", dir.file("state.json")},
                          {"boards", {board("A", {{"config_area", std::string(1056, '1')}}), board("B")}}});
    SimPort a(*sim), b(*sim);
    testing::internal::CaptureStderr();
    ASSERT_TRUE(bring_up(a, "A", dir.bitfile()));
    EXPECT_THAT(testing::internal::GetCapturedStderr(), testing::HasSubstr("state not read"));
    EXPECT_EQ(read_area(a), std::vector<std::uint8_t>(528, 0x11));
    ASSERT_TRUE(bring_up(b, "B", dir.bitfile()));
    EXPECT_EQ(read_area(b), std::vector<std::uint8_t>(528, 0xAA));

    ASSERT_EQ(write_record(a, record(2)), 0u);
    const json state = json::parse(read_text(dir.file("state.json")));
    EXPECT_EQ(state.value("A", ""), fpsim::to_hex(record(2)));
    EXPECT_EQ(state.value("B", ""), std::string(1056, 'a')) << "another board's entry was lost";
}
