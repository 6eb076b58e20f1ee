// The two stamps of a journal entry and a backup's name: the UTC time, and the SHA-256
// of a config area.
#pragma once

#include <chrono>
#include <cstdint>
#include <span>
#include <string>

namespace uvix {

// UTC, ISO 8601 with milliseconds: 2026-12-16T13:45:01.123Z.
std::string utc_timestamp(std::chrono::system_clock::time_point time = std::chrono::system_clock::now());
// Lower-case hex digits.
std::string sha256_hex(std::span<const std::uint8_t> bytes);

}  // namespace uvix
