// The pure pieces of the device operations: a board's record from its identity words,
// the licence text's decoding, the read-back's formatting and comparison.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <uvix/types.h>

namespace uvix {

struct UVIXIdentity {
    std::uint32_t device_serial = 0;    // wire-out 0x32
    std::uint32_t capability_word = 0;  // wire-out 0x31: model and channel counts
    std::uint32_t word_3f = 0;
    std::uint32_t word_30 = 0;
    std::uint32_t word_33 = 0;
    std::uint32_t word_34 = 0;
    std::uint32_t word_35 = 0;
    std::uint32_t word_36 = 0;
};

// The record of a board whose identity was read.
UVIXInfo describe_board(const UVIXIdentity& identity, std::string fpga_serial);
// The record of a board that could not be opened or read.
UVIXInfo unknown_board(std::string fpga_serial);

// Two hex digits per record byte; nullopt when a group has no digit where one is needed.
std::optional<std::vector<std::uint8_t>> decode_license(std::string_view text);
// Two lower-case hex digits per byte.
std::string format_record(std::span<const std::uint8_t> bytes);
// True when the licence text begins with the read-back text, ignoring letter case.
bool verify_license(std::string_view license_text, std::string_view readback);
// Invalid UTF-8 sequences replaced by U+FFFD.
std::string valid_utf8(std::string_view text);
// A board's serial as the logs show it: the empty serial picks the first board.
std::string shown_serial(std::string_view serial);

}  // namespace uvix
