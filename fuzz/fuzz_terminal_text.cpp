// What uvix-license prints of a board's or a file's text, and the serials completion may
// offer: an escaped text holds no control and no broken UTF-8, and reads back as the
// text; a serial offered is printable ASCII alone.
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>

#include "terminal_text.h"

namespace {

int hex_digit(char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    return -1;
}

// The text an escaped one stands for; aborts on an escape that escaped() never writes.
std::string unescaped(std::string_view shown) {
    std::string text;
    for (std::size_t i = 0; i < shown.size(); ++i) {
        if (shown[i] != '\\') {
            text += shown[i];
        } else if (i + 1 < shown.size() && shown[i + 1] == '\\') {
            text += '\\';
            ++i;
        } else if (i + 3 < shown.size() && shown[i + 1] == 'x' && hex_digit(shown[i + 2]) >= 0 &&
                   hex_digit(shown[i + 3]) >= 0) {
            text += static_cast<char>(hex_digit(shown[i + 2]) * 16 + hex_digit(shown[i + 3]));
            i += 3;
        } else {
            std::abort();
        }
    }
    return text;
}

// Whether `s` is well-formed UTF-8 without a C0 or C1 control or DEL.
bool printable_utf8(std::string_view s) {
    for (std::size_t i = 0; i < s.size();) {
        const auto b = static_cast<std::uint8_t>(s[i]);
        std::size_t n = b < 0x80 ? 1 : b >= 0xF0 ? 4 : b >= 0xE0 ? 3 : 2;
        if (b < 0x20 || b == 0x7F || (b >= 0x80 && b < 0xC2) || b > 0xF4 || i + n > s.size()) return false;
        char32_t c = n == 1 ? b : b & (0x7F >> n);
        for (std::size_t k = 1; k < n; ++k) {
            const auto next = static_cast<std::uint8_t>(s[i + k]);
            if ((next & 0xC0) != 0x80) return false;
            c = (c << 6) | (next & 0x3F);
        }
        if ((n == 3 && c < 0x800) || (n == 4 && c < 0x10000) || (c >= 0xD800 && c <= 0xDFFF) || c > 0x10FFFF ||
            (c >= 0x80 && c <= 0x9F))
            return false;
        i += n;
    }
    return true;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    const auto shown = uvix_cli::escaped(input);
    if (!printable_utf8(shown) || unescaped(shown) != input) std::abort();
    // Text that needs no escape is kept as it is.
    if (printable_utf8(input) && input.find('\\') == std::string_view::npos && shown != input) std::abort();

    if (uvix_cli::printable_serial(input)) {
        if (input.empty()) std::abort();
        for (const char c : input)
            if (c < 0x20 || c > 0x7E) std::abort();
    }
    return 0;
}
