#include "terminal_text.h"

#include <cstdint>

#include <fmt/format.h>

namespace uvix_cli {

namespace {

// The length of the well-formed UTF-8 sequence at the start of `s` whose character is
// not a control, or 0.
std::size_t printable_sequence(std::string_view s) {
    const auto byte = [&](std::size_t i) { return static_cast<std::uint8_t>(s[i]); };
    const std::uint8_t lead = byte(0);
    std::size_t length;
    char32_t c;
    if (lead >= 0x20 && lead < 0x7F) return 1;
    if (lead >= 0xC2 && lead <= 0xDF) {
        length = 2;
        c = lead & 0x1F;
    } else if (lead >= 0xE0 && lead <= 0xEF) {
        length = 3;
        c = lead & 0x0F;
    } else if (lead >= 0xF0 && lead <= 0xF4) {
        length = 4;
        c = lead & 0x07;
    } else {
        return 0;  // a C0 control, DEL, a continuation byte or a lead byte UTF-8 never uses
    }
    if (s.size() < length) return 0;
    for (std::size_t i = 1; i < length; ++i) {
        if ((byte(i) & 0xC0) != 0x80) return 0;
        c = (c << 6) | (byte(i) & 0x3F);
    }
    const bool overlong = (length == 3 && c < 0x800) || (length == 4 && c < 0x10000);
    const bool surrogate = c >= 0xD800 && c <= 0xDFFF;
    const bool c1_control = c >= 0x80 && c <= 0x9F;
    if (overlong || surrogate || c1_control || c > 0x10FFFF) return 0;
    return length;
}

}  // namespace

std::string escaped(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    while (!text.empty()) {
        if (text.front() == '\\') {
            out += "\\\\";
            text.remove_prefix(1);
        } else if (const auto n = printable_sequence(text); n > 0) {
            out.append(text.substr(0, n));
            text.remove_prefix(n);
        } else {
            out += fmt::format("\\x{:02x}", static_cast<std::uint8_t>(text.front()));
            text.remove_prefix(1);
        }
    }
    return out;
}

bool printable_serial(std::string_view serial) {
    if (serial.empty()) return false;
    for (const char c : serial)
        if (c < 0x20 || c > 0x7E) return false;
    return true;
}

}  // namespace uvix_cli
