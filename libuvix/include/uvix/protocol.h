// The MCU configuration protocol over the FPGA design's endpoints, written against any
// owning pointer to a BasicDevice.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <stdexcept>
#include <thread>
#include <vector>

#include <uvix/timing.h>

namespace uvix {

enum class UVIXStatus : std::uint32_t { Idle = 0, Busy = 4, Done = 8, Error = 16 };

namespace endpoint {
inline constexpr unsigned int write_control = 0x00;  // wire-in: bit 5 selects a write
inline constexpr unsigned int read_control = 0x02;   // wire-in: bit 1 cleared for a read
inline constexpr unsigned int status = 0x22;         // wire-out: MCU status word
inline constexpr unsigned int write_result = 0x37;   // wire-out: 0 after a good write
inline constexpr unsigned int trigger = 0x48;        // trigger-in
inline constexpr unsigned int pipe_in = 0x88;
inline constexpr unsigned int pipe_out = 0xB0;
}  // namespace endpoint

namespace trigger_bit {
inline constexpr int start = 2;    // start the staged write or read
inline constexpr int restart = 3;  // first step of an MCU restart
inline constexpr int commit = 4;   // second step of a write and of a restart
}  // namespace trigger_bit

inline constexpr std::size_t config_area_size = 528;
inline constexpr std::uint8_t read_filler = 0x58;

constexpr UVIXStatus decode_status(std::uint32_t word) {
    if (word & 0x04) return UVIXStatus::Busy;
    if (word & 0x10) return UVIXStatus::Error;
    if (word & 0x08) return UVIXStatus::Done;
    return word ? UVIXStatus::Busy : UVIXStatus::Idle;
}

// Reverses the byte order of every whole 4-byte word; the record travels this way in both
// directions. A trailing partial word is left as it is.
inline std::vector<std::uint8_t> reverse_words(std::span<const std::uint8_t> bytes) {
    std::vector<std::uint8_t> out(bytes.begin(), bytes.end());
    for (std::size_t i = 0; i + 4 <= out.size(); i += 4) {
        out[i] = bytes[i + 3];
        out[i + 1] = bytes[i + 2];
        out[i + 2] = bytes[i + 1];
        out[i + 3] = bytes[i];
    }
    return out;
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
// start and its commit; true when the MCU reports success.
template <typename DevicePtr>
bool write_config(DevicePtr& device, const std::vector<std::uint8_t>& record, const Timing& timing) {
    // Only whole words can be reordered; a ragged record is refused before any transfer.
    if (record.size() % 4 != 0) throw std::runtime_error("Failed to write firmware");
    const auto buffer = reverse_words(record);
    if (device->write(endpoint::pipe_in, buffer.size(), buffer.data(), 1) != static_cast<std::int64_t>(buffer.size()))
        throw std::runtime_error("Failed to write firmware");
    device->set_register(endpoint::write_control, 0x20, 0x20);
    device->send_registers();
    device->trigger(endpoint::trigger, trigger_bit::start);
    wait_mcu(device, UVIXStatus::Done, timing);
    std::this_thread::sleep_for(timing.write_pause);
    device->trigger(endpoint::trigger, trigger_bit::commit);
    wait_mcu(device, UVIXStatus::Done, timing);
    device->read_registers();
    return device->get_register(endpoint::write_result) == 0;
}

// Reads the 528-byte config area.
template <typename DevicePtr>
std::vector<std::uint8_t> read_config(DevicePtr& device, const Timing& timing) {
    const std::vector<std::uint8_t> filler(config_area_size, read_filler);
    if (device->write(endpoint::pipe_in, filler.size(), filler.data(), 16) !=
        static_cast<std::int64_t>(config_area_size))
        throw std::runtime_error("Failed to read firmware 0");
    device->set_register(endpoint::write_control, 0, 0xFFFFFFFF);
    device->send_registers();
    device->set_register(endpoint::read_control, 0, 0x02);
    device->send_registers();
    // A read that never started leaves the pipe empty: its zeros are not the area.
    if (!device->trigger(endpoint::trigger, trigger_bit::start)) throw std::runtime_error("Failed to read firmware");
    wait_mcu(device, UVIXStatus::Done, timing);
    std::vector<std::uint8_t> result(config_area_size, 0);
    if (device->read(endpoint::pipe_out, result.size(), result.data(), 1) !=
        static_cast<std::int64_t>(config_area_size))
        throw std::runtime_error("Failed to read firmware");
    return reverse_words(result);
}

}  // namespace uvix
