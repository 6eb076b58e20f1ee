// A detected board's record: what a listing answers and what the licence-name rule and
// the record codecs speak of.
#pragma once

#include <cstdint>
#include <string>

namespace uvix {

struct UVIXInfo {
    std::string uvix_type;    // "UVIX One", "UVIX Core" or "Unknown"
    std::string fpga_serial;  // FrontPanel's serial, at most 10 characters
    std::string uvix_serial;  // device serial, upper-case hex; empty when Unknown
    std::int32_t rhd = 0;
    std::int32_t rhs = 0;
    std::int32_t max_rhd = 0;
    std::int32_t max_rhs = 0;

    bool operator==(const UVIXInfo&) const = default;
};

}  // namespace uvix
