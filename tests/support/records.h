// Licence records for tests: one of its own for each seed, as bytes and as the text of a
// licence file.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

// 528 bytes; byte i is i * 7 + seed (mod 256), so no two seeds give the same record and
// none is all zeros, the area of a fresh simulated board.
inline std::vector<std::uint8_t> test_record(int seed) {
    std::vector<std::uint8_t> r(528);
    for (std::size_t i = 0; i < r.size(); ++i) r[i] = static_cast<std::uint8_t>(i * 7 + static_cast<std::size_t>(seed));
    return r;
}

// The same record as a licence file holds it: 1056 lower-case hex digits.
inline std::string record_text(int seed) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    for (std::uint8_t byte : test_record(seed)) {
        text += digits[byte >> 4];
        text += digits[byte & 0x0F];
    }
    return text;
}
