// The MCU configuration protocol over the FPGA design's endpoints, written against any
// owning pointer to a BasicDevice.
#pragma once

#include <chrono>
#include <cstdint>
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

// Polls the status word until it decodes to `wanted`, at least once, every `timing.poll`
// (50 ms), until more than `timing.mcu_timeout` (3000 ms) have passed.
template <typename DevicePtr, typename Status>
bool wait_mcu(DevicePtr& device, Status wanted, const Timing& timing) {
    using clock = std::chrono::steady_clock;  // immune to wall-clock steps
    const auto start = clock::now();
    for (;;) {
        device->read_registers();
        if (Status(decode_status(device->get_register(endpoint::status))) == wanted) return true;
        std::this_thread::sleep_for(timing.poll);  // resumes after a signal
        if (clock::now() - start > timing.mcu_timeout) return false;
    }
}

// Writes a record into the config area, pausing `timing.write_pause` (500 ms) between its
// start and its commit; true when the MCU reports success. A failed transfer throws a
// DeviceError.
template <typename DevicePtr>
bool write_config(DevicePtr& device, const std::vector<std::uint8_t>& record, const Timing& timing) {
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
    device->trigger(endpoint::trigger, trigger_bit::start);
    wait_mcu(device, UVIXStatus::Done, timing);
    std::this_thread::sleep_for(timing.write_pause);
    device->trigger(endpoint::trigger, trigger_bit::commit);
    wait_mcu(device, UVIXStatus::Done, timing);
    device->read_registers();
    return device->get_register(endpoint::write_result) == 0;
}

// Reads the 528-byte config area. A failed transfer throws a DeviceError.
template <typename DevicePtr>
std::vector<std::uint8_t> read_config(DevicePtr& device, const Timing& timing) {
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
    if (!device->trigger(endpoint::trigger, trigger_bit::start))
        throw DeviceError("Failed to read firmware", "read_config: the start trigger was not taken");
    wait_mcu(device, UVIXStatus::Done, timing);
    std::vector<std::uint8_t> result(config_area_size, 0);
    if (const auto moved = device->read(endpoint::pipe_out, result.size(), result.data(), 1);
        moved != static_cast<std::int64_t>(config_area_size))
        throw DeviceError("Failed to read firmware",
                          fmt::format("read_config: pipe-out {} of {} bytes", moved, config_area_size));
    return reverse_words(result);
}

}  // namespace uvix
