// The MCU's write and read sequences, written once for any "port" that offers the
// FrontPanel calls as members, so tests drive a simulator in-process and the probe drives
// the shared library with the same steps.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <uvix/registers.h>

#include "records.h"

namespace simtest {

namespace reg = uvix::registers;
namespace ep = uvix::registers::endpoint;

inline constexpr std::uint32_t busy = reg::status_bit::busy, done = reg::status_bit::done;

inline std::vector<std::uint8_t> record(int seed) { return test_record(seed); }

using reg::reverse_words;

template <class Port>
std::uint32_t status(Port& p) {
    p.update_wire_outs();
    return static_cast<std::uint32_t>(p.wire_out(ep::status));
}

template <class Port>
bool wait_status(Port& p, std::uint32_t wanted, std::chrono::milliseconds timeout = std::chrono::seconds(5)) {
    auto deadline = std::chrono::steady_clock::now() + timeout;
    while (status(p) != wanted) {
        if (std::chrono::steady_clock::now() > deadline) return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return true;
}

// Loads the design and waits for the idle MCU; false at the first step that fails.
template <class Port>
bool load_design(Port& p, const std::string& bitfile) {
    return p.configure(bitfile) == 0 && p.frontpanel_enabled() == 1 && wait_status(p, 0);
}

template <class Port>
bool bring_up(Port& p, const std::string& serial, const std::string& bitfile) {
    return p.open(serial) == 0 && load_design(p, bitfile);
}

// The write sequence; the write result word, or nothing when a transfer failed.
template <class Port>
std::optional<std::uint32_t> write_record(Port& p, const std::vector<std::uint8_t>& rec) {
    auto wire = reverse_words(rec);
    if (p.pipe_in(ep::pipe_in, static_cast<long>(wire.size()), wire.data()) != static_cast<long>(wire.size()))
        return std::nullopt;
    p.set_wire_in(ep::write_control, reg::write_select, reg::write_select);
    p.update_wire_ins();
    p.trigger(ep::trigger, reg::trigger_bit::start);
    if (!wait_status(p, done)) return std::nullopt;
    p.trigger(ep::trigger, reg::trigger_bit::commit);
    if (!wait_status(p, done)) return std::nullopt;
    p.update_wire_outs();
    return static_cast<std::uint32_t>(p.wire_out(ep::write_result));
}

// The read sequence; the 528 area bytes in record order, or nothing when a transfer failed.
template <class Port>
std::optional<std::vector<std::uint8_t>> read_area(Port& p) {
    std::vector<std::uint8_t> filler(reg::config_area_size, reg::read_filler), wire(528);
    if (p.block_pipe_in(ep::pipe_in, 16, 528, filler.data()) != 528) return std::nullopt;
    p.set_wire_in(ep::write_control, 0, 0xFFFFFFFF);
    p.update_wire_ins();
    p.set_wire_in(ep::read_control, 0, reg::read_select);
    p.update_wire_ins();
    p.trigger(ep::trigger, reg::trigger_bit::start);
    if (!wait_status(p, done)) return std::nullopt;
    if (p.pipe_out(ep::pipe_out, 528, wire.data()) != 528) return std::nullopt;
    return reverse_words(wire);
}

}  // namespace simtest
