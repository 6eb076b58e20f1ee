// The device operations: what the command layer and the CLI call. None of them throws.
// Each comes in two forms: a typed one (try_*) whose Result says success or failure, and
// the public one that answers the system's texts (a failure as its message, a failed
// listing as no records).
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <uvix/result.h>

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

// Every attached board of the supported model, one record per board, after a 1 s pause.
// A board that fails to open or answer is listed as "Unknown"; the listing fails only
// when the boards cannot be enumerated.
Result<std::vector<UVIXInfo>> try_get_uvix_info(std::string_view resource_path);
std::vector<UVIXInfo> get_uvix_info(std::string_view resource_path);

// Writes, verifies and activates a licence. upload_license answers "" on success,
// otherwise the message.
Result<void> try_upload_license(std::string_view resource_path, std::string_view license_hex,
                                std::string_view fpga_serial);
std::string upload_license(std::string_view resource_path, std::string_view license_hex, std::string_view fpga_serial);

// The board's 528-byte record as 1056 lower-case hex digits. read_license answers the
// record or the message.
Result<std::string> try_read_license(std::string_view resource_path, std::string_view fpga_serial);
std::string read_license(std::string_view resource_path, std::string_view fpga_serial);

}  // namespace uvix
