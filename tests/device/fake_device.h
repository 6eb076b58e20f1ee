// A scripted board for protocol tests: it logs every call and answers the status word
// from a script (the last entry repeats).
#pragma once

#include <chrono>
#include <cstdint>
#include <deque>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <uvix/basic_device.h>
#include <uvix/registers.h>

struct FakeDevice : uvix::Device {
    std::vector<std::string> calls;
    std::deque<unsigned int> status_script{0};
    std::map<unsigned int, unsigned int> wire_outs;  // everything but the status word
    std::vector<std::uint8_t> pipe_in;               // bytes of the last plain pipe-in
    std::vector<std::uint8_t> pipe_out;              // what a pipe-out read delivers
    std::int64_t write_shortfall = 0, read_shortfall = 0;
    bool triggers_lost = false;  // every trigger answers that the board did not take it
    int status_polls = 0;
    bool* destroyed = nullptr;
    // The first `stalled_updates` wire-out refreshes each take `stall` (a transfer that
    // waits out the library's timeout); `stall_ended` is when the last of them returned.
    int stalled_updates = 0;
    std::chrono::milliseconds stall{0};
    std::chrono::steady_clock::time_point stall_ended{};

    ~FakeDevice() override {
        if (destroyed) *destroyed = true;
    }

    void set_register(unsigned int ep, unsigned int value, unsigned int mask) override {
        calls.push_back(fmt::format("set {:#04x} {:#x} {:#x}", ep, value, mask));
    }
    void set_register(unsigned int ep, unsigned int value) override { set_register(ep, value, 0xFFFFFFFF); }
    void send_registers() override { calls.push_back("send"); }
    void read_registers() override {
        calls.push_back("update");
        if (stalled_updates > 0) {
            --stalled_updates;
            std::this_thread::sleep_for(stall);
            stall_ended = std::chrono::steady_clock::now();
        }
    }
    unsigned int get_register(unsigned int ep) override {
        calls.push_back(fmt::format("get {:#04x}", ep));
        if (ep != uvix::registers::endpoint::status) return wire_outs[ep];
        ++status_polls;
        const unsigned int word = status_script.front();
        if (status_script.size() > 1) status_script.pop_front();
        return word;
    }
    bool trigger(unsigned int ep, int bit) override {
        calls.push_back(fmt::format("trigger {:#04x} {}", ep, bit));
        return !triggers_lost;
    }
    std::int64_t write(unsigned int ep, std::uint64_t length, const std::uint8_t* data, std::uint64_t block) override {
        calls.push_back(fmt::format("write {:#04x} {} block {}", ep, length, block));
        if (block < 2) pipe_in.assign(data, data + length);
        return static_cast<std::int64_t>(length) - write_shortfall;
    }
    std::int64_t read(unsigned int ep, std::uint64_t length, std::uint8_t* data, std::uint64_t block) override {
        calls.push_back(fmt::format("read {:#04x} {} block {}", ep, length, block));
        for (std::uint64_t i = 0; i < length && i < pipe_out.size(); ++i) data[i] = pipe_out[i];
        return static_cast<std::int64_t>(length) - read_shortfall;
    }
};
