// The device operations: what the command layer and the CLI call. None of them throws;
// every failure comes back as text (or as an "Unknown" record).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

namespace uvix {

// One detected board.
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

// Lists every attached board of the supported model, one record per board, after a 1 s
// pause. A board that fails to open or answer is listed as "Unknown".
std::vector<UVIXInfo> get_uvix_info(std::string_view resource_path);

// Writes, verifies and activates a licence. "" on success, otherwise the message.
std::string upload_license(std::string_view resource_path, std::string_view license_hex, std::string_view fpga_serial);

// The board's 528-byte record as 1056 lower-case hex digits, otherwise the message.
std::string read_license(std::string_view resource_path, std::string_view fpga_serial);

}  // namespace uvix
