#include <uvix/records.h>

#include <iterator>

#include <fmt/format.h>
#include <glib.h>

namespace uvix {

UVIXInfo describe_board(const UVIXIdentity& identity, std::string fpga_serial) {
    const std::uint32_t v = identity.capability_word;
    const std::int32_t byte1 = (v >> 8) & 0xFF, byte2 = (v >> 16) & 0xFF, byte3 = v >> 24;
    const bool core = byte1 == 1;
    return UVIXInfo{
        .uvix_type = core ? "UVIX Core" : "UVIX One",
        .fpga_serial = std::move(fpga_serial),
        .uvix_serial = fmt::format("{:X}", identity.device_serial),
        .rhd = core ? (byte3 * 32) >> 1 : byte3 * 32,
        .rhs = byte2 * 16,
        .max_rhd = core ? 512 : 1024,
        .max_rhs = core ? 32 : 128,
    };
}

UVIXInfo unknown_board(std::string fpga_serial) {
    return UVIXInfo{.uvix_type = "Unknown", .fpga_serial = std::move(fpga_serial), .uvix_serial = ""};
}

namespace {

int hex_value(unsigned char c) {
    if (c >= '0' && c <= '9') return c - '0';
    if (c >= 'a' && c <= 'f') return c - 'a' + 10;
    if (c >= 'A' && c <= 'F') return c - 'A' + 10;
    return -1;
}

bool is_space(unsigned char c) { return c == ' ' || (c >= '\t' && c <= '\r'); }

char lower(char c) { return c >= 'A' && c <= 'Z' ? char(c - 'A' + 'a') : c; }

}  // namespace

// Each pair reads as a base-16 string-to-integer conversion reads two bytes: leading
// white space, one optional sign, then at least one digit.
std::optional<std::vector<std::uint8_t>> decode_license(std::string_view text) {
    std::vector<std::uint8_t> record;
    record.reserve(text.size() / 2);
    for (std::size_t p = 0; p + 1 < text.size(); p += 2) {
        const unsigned char c1 = text[p], c2 = text[p + 1];
        const int d1 = hex_value(c1), d2 = hex_value(c2);
        int value;
        if (d1 >= 0)
            value = d2 >= 0 ? 16 * d1 + d2 : d1;
        else if (d2 < 0)
            return std::nullopt;
        else if (is_space(c1) || c1 == '+')
            value = d2;
        else if (c1 == '-')
            value = (256 - d2) % 256;
        else
            return std::nullopt;
        record.push_back(static_cast<std::uint8_t>(value));
    }
    return record;
}

std::string format_record(std::span<const std::uint8_t> bytes) {
    std::string text;
    text.reserve(bytes.size() * 2);
    for (std::uint8_t b : bytes) fmt::format_to(std::back_inserter(text), "{:02x}", b);
    return text;
}

bool verify_license(std::string_view license_text, std::string_view readback) {
    const auto prefix = license_text.substr(0, readback.size());
    if (prefix.size() != readback.size()) return false;
    for (std::size_t i = 0; i < prefix.size(); ++i)
        if (lower(prefix[i]) != lower(readback[i])) return false;
    return true;
}

std::string valid_utf8(std::string_view text) {
    if (text.empty()) return {};
    g_autofree char* valid = g_utf8_make_valid(text.data(), static_cast<gssize>(text.size()));
    return valid;
}

std::string shown_serial(std::string_view serial) { return serial.empty() ? "(first board)" : valid_utf8(serial); }

}  // namespace uvix
