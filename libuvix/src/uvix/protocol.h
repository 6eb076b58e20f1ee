// The MCU configuration protocol over the FPGA design's endpoints, written against any
// owning pointer to a BasicDevice.
#pragma once

#include <chrono>
#include <algorithm>
#include <cstdint>
#include <optional>
#include <utility>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include <uvix/error.h>
#include <uvix/registers.h>
#include <uvix/timing.h>

namespace uvix {

enum class UVIXStatus : std::uint32_t { Idle = 0, Busy = 4, Done = 8, Error = 16 };

using namespace registers;

constexpr UVIXStatus decode_status(std::uint32_t word) {
    if (word & status_bit::busy) return UVIXStatus::Busy;
    if (word & status_bit::error) return UVIXStatus::Error;
    if (word & status_bit::done) return UVIXStatus::Done;
    return word ? UVIXStatus::Busy : UVIXStatus::Idle;
}

// What the protocol saw of the MCU's status, from one step to the next. An MCU takes a
// trigger some time after it arrives, and until then its status word still reads what it
// read before: the Done of the step before looks like the Done of the step just asked
// for. A wait after a trigger therefore takes a status as the new step's only once the
// MCU has shown that it took the step, or once as much time has passed since the trigger
// as this MCU took to show an earlier step.
struct McuTrail {
    using clock = std::chrono::steady_clock;  // immune to wall-clock steps

    std::optional<UVIXStatus> last;  // what the latest poll read
    // How long after a trigger this MCU was seen to show a step: zero while every step
    // showed by the first poll after its trigger (a board that answers at once).
    clock::duration lag{0};

    // The step under way: what the status read when it was triggered, and when.
    std::optional<UVIXStatus> before;
    clock::time_point sent{}, given{};  // just before the trigger call, just after it
    int polls = 0;                      // since the trigger
    bool shown = false;                 // the status has read something else since

    // Notes what a poll read.
    void saw(UVIXStatus status) {
        ++polls;
        if (before && status != *before && !shown) {
            shown = true;
            if (polls > 1) lag = std::max(lag, clock::now() - sent);
        }
        last = status;
    }
    // Whether a status read by the poll that began at `asked` is the step's own.
    bool current(clock::time_point asked) const {
        return !before || shown || lag == clock::duration::zero() || asked - given >= lag;
    }
};

namespace detail {

// Polls the status word until `done` takes it, as wait_mcu below does, and answers the
// status it read last.
template <typename DevicePtr, typename Done>
std::pair<bool, UVIXStatus> poll_mcu(DevicePtr& device, const Timing& timing, McuTrail& trail, Done&& done) {
    const auto start = McuTrail::clock::now();
    for (;;) {
        const auto asked = McuTrail::clock::now();
        device->read_registers();
        const auto status = decode_status(device->get_register(endpoint::status));
        trail.saw(status);
        if (done(status) && trail.current(asked)) return {true, status};
        // Once the time is up, a poll that took long (a stalled transfer) ends the wait at
        // once; a wait still lasts one pause at least.
        if (const auto elapsed = McuTrail::clock::now() - start; elapsed > timing.mcu_timeout && elapsed >= timing.poll)
            return {false, status};
        std::this_thread::sleep_for(timing.poll);  // resumes after a signal
        if (McuTrail::clock::now() - start > timing.mcu_timeout) return {false, status};
    }
}

}  // namespace detail

// Triggers one of the MCU's steps and notes it in `trail`; true when the board took the
// pulse.
template <typename DevicePtr>
bool trigger_step(DevicePtr& device, int bit, McuTrail& trail) {
    trail.before = trail.last;
    trail.polls = 0;
    trail.shown = false;
    trail.sent = McuTrail::clock::now();
    const bool taken = device->trigger(endpoint::trigger, bit);
    trail.given = McuTrail::clock::now();
    return taken;
}

// Polls the status word until it decodes to `wanted`, at least once, every `timing.poll`
// (50 ms), until more than `timing.mcu_timeout` (3000 ms) have passed. After a trigger
// noted in `trail`, only a status that is the step's own counts.
template <typename DevicePtr, typename Status>
bool wait_mcu(DevicePtr& device, Status wanted, const Timing& timing, McuTrail& trail) {
    return detail::poll_mcu(device, timing, trail, [&](UVIXStatus s) { return Status(s) == wanted; }).first;
}

template <typename DevicePtr, typename Status>
bool wait_mcu(DevicePtr& device, Status wanted, const Timing& timing) {
    McuTrail trail;
    return wait_mcu(device, wanted, timing, trail);
}

// The status once the MCU shows the step noted in `trail` (at the first poll on a board
// that answers at once), or as the last poll read it when the wait's time is up.
template <typename DevicePtr>
UVIXStatus step_status(DevicePtr& device, const Timing& timing, McuTrail& trail) {
    return detail::poll_mcu(device, timing, trail, [](UVIXStatus) { return true; }).second;
}

// Writes a record into the config area, pausing `timing.write_pause` (500 ms) between its
// start and its commit; true when the MCU reports success. A failed transfer throws a
// DeviceError.
template <typename DevicePtr>
bool write_config(DevicePtr& device, const std::vector<std::uint8_t>& record, const Timing& timing, McuTrail& trail) {
    // Only whole words can be reordered; a ragged record is refused before any transfer.
    if (record.size() % 4 != 0)
        throw DeviceError("Failed to write firmware",
                          fmt::format("write_config: a record of {} bytes is not whole words", record.size()));
    const auto buffer = reverse_words(record);
    if (const auto moved = device->write(endpoint::pipe_in, buffer.size(), buffer.data(), 1);
        moved != static_cast<std::int64_t>(buffer.size()))
        throw DeviceError("Failed to write firmware",
                          fmt::format("write_config: pipe-in {} of {} bytes", moved, buffer.size()));
    device->set_register(endpoint::write_control, write_select, write_select);
    device->send_registers();
    trigger_step(device, trigger_bit::start, trail);
    wait_mcu(device, UVIXStatus::Done, timing, trail);
    std::this_thread::sleep_for(timing.write_pause);
    trigger_step(device, trigger_bit::commit, trail);
    wait_mcu(device, UVIXStatus::Done, timing, trail);
    device->read_registers();
    return device->get_register(endpoint::write_result) == 0;
}

template <typename DevicePtr>
bool write_config(DevicePtr& device, const std::vector<std::uint8_t>& record, const Timing& timing) {
    McuTrail trail;
    return write_config(device, record, timing, trail);
}

// Reads the 528-byte config area. A failed transfer throws a DeviceError.
template <typename DevicePtr>
std::vector<std::uint8_t> read_config(DevicePtr& device, const Timing& timing, McuTrail& trail) {
    const std::vector<std::uint8_t> filler(config_area_size, read_filler);
    if (const auto moved = device->write(endpoint::pipe_in, filler.size(), filler.data(), 16);
        moved != static_cast<std::int64_t>(config_area_size))
        throw DeviceError("Failed to read firmware 0",
                          fmt::format("read_config: block pipe-in {} of {} bytes", moved, config_area_size));
    device->set_register(endpoint::write_control, 0, 0xFFFFFFFF);
    device->send_registers();
    device->set_register(endpoint::read_control, 0, read_select);
    device->send_registers();
    // A read that never started leaves the pipe empty: its zeros are not the area.
    if (!trigger_step(device, trigger_bit::start, trail))
        throw DeviceError("Failed to read firmware", "read_config: the start trigger was not taken");
    wait_mcu(device, UVIXStatus::Done, timing, trail);
    std::vector<std::uint8_t> result(config_area_size, 0);
    if (const auto moved = device->read(endpoint::pipe_out, result.size(), result.data(), 1);
        moved != static_cast<std::int64_t>(config_area_size))
        throw DeviceError("Failed to read firmware",
                          fmt::format("read_config: pipe-out {} of {} bytes", moved, config_area_size));
    return reverse_words(result);
}

template <typename DevicePtr>
std::vector<std::uint8_t> read_config(DevicePtr& device, const Timing& timing) {
    McuTrail trail;
    return read_config(device, timing, trail);
}

}  // namespace uvix
