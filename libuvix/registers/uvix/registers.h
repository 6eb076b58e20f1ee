// The register map of the board's FPGA design, as the MCU configuration protocol uses it:
// endpoints, their bits, the status word, the model code and the config area. The device
// layer, the simulated boards and the tests' fakes all take them from here.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace uvix::registers {

inline constexpr int model = 43;  // FrontPanel's model code of the supported board

namespace endpoint {
inline constexpr unsigned int write_control = 0x00;  // wire-in: write_select set makes the next start a write
inline constexpr unsigned int read_control = 0x02;   // wire-in: read_select cleared makes it a read
inline constexpr unsigned int status = 0x22;         // wire-out: the MCU's status word (status_bit)
inline constexpr unsigned int word_30 = 0x30;        // wire-out: identity word, kept as read
inline constexpr unsigned int capability = 0x31;     // wire-out: channels and maxima of the board
inline constexpr unsigned int device_serial = 0x32;  // wire-out: the board's own serial
inline constexpr unsigned int word_33 = 0x33;        // wire-out: identity word, kept as read
inline constexpr unsigned int word_34 = 0x34;        // wire-out: identity word, kept as read
inline constexpr unsigned int word_35 = 0x35;        // wire-out: identity word; non-zero is noted
inline constexpr unsigned int word_36 = 0x36;        // wire-out: identity word, kept as read
inline constexpr unsigned int write_result = 0x37;   // wire-out: 0 after a good write
inline constexpr unsigned int word_3f = 0x3F;        // wire-out: identity word, kept as read
inline constexpr unsigned int trigger = 0x48;        // trigger-in: the MCU's steps (trigger_bit)
inline constexpr unsigned int pipe_in = 0x88;        // pipe-in: a record to write, or a read's filler
inline constexpr unsigned int pipe_out = 0xB0;       // pipe-out: the area a read delivers
}  // namespace endpoint

inline constexpr unsigned int write_select = 0x20;  // write_control's bit 5
inline constexpr unsigned int read_select = 0x02;   // read_control's bit 1

namespace trigger_bit {
inline constexpr int start = 2;    // start the staged write or read
inline constexpr int restart = 3;  // first step of an MCU restart
inline constexpr int commit = 4;   // second step of a write and of a restart
}  // namespace trigger_bit

namespace status_bit {
inline constexpr std::uint32_t busy = 0x04;   // working; wins over the others
inline constexpr std::uint32_t done = 0x08;   // the last step finished
inline constexpr std::uint32_t error = 0x10;  // the last step failed; wins over done
}  // namespace status_bit

inline constexpr std::size_t config_area_size = 528;  // bytes of the record the MCU keeps
inline constexpr std::uint8_t read_filler = 0x58;     // what a read sends through pipe_in first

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

}  // namespace uvix::registers
