// Licence text -> record -> read-back text: each pair of bytes decodes as the C library's
// base-16 conversion reads it, letter case never matters, a canonical text's record
// formats back to the text and verifies against it, and any record survives
// formatting and decoding.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <uvix/records.h>

// A property that does not hold: which one, then the crash libFuzzer records.
#define check(condition)  \
    ((condition) ? void() \
                 : (std::fprintf(stderr, "%s:%d: %s does not hold\n", __FILE__, __LINE__, #condition), std::abort()))

namespace {

// strtol(…, 16) on the pair alone: at least one digit after optional white space and
// sign, the value taken modulo 256.
std::optional<std::uint8_t> reference_pair(char first, char second) {
    const char pair[3] = {first, second, '\0'};
    char* end = nullptr;
    const long value = std::strtol(pair, &end, 16);
    if (end == pair) return std::nullopt;
    return static_cast<std::uint8_t>(value);
}

std::optional<std::vector<std::uint8_t>> reference_decode(std::string_view text) {
    std::vector<std::uint8_t> record;
    for (std::size_t p = 0; p + 1 < text.size(); p += 2) {
        const auto byte = reference_pair(text[p], text[p + 1]);
        if (!byte) return std::nullopt;
        record.push_back(*byte);
    }
    return record;
}

std::string with_case(std::string_view text, bool upper) {
    std::string out(text);
    for (char& c : out) {
        if (upper && c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
        if (!upper && c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

bool is_hex_digit(char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F'); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    const auto record = uvix::decode_license(text);
    check(record == reference_decode(text));
    if (record) check(record->size() == text.size() / 2);
    const std::string lower = with_case(text, false), upper = with_case(text, true);
    check(uvix::decode_license(lower) == record && uvix::decode_license(upper) == record);

    // Canonical hex (an unpaired last digit is ignored): the record's read-back text is
    // the licence text's own prefix, in lower case, and verifies in either case.
    bool canonical = true;
    for (char c : text) canonical = canonical && is_hex_digit(c);
    if (canonical) {
        check(record.has_value());
        const std::string readback = uvix::format_record(*record);
        check(readback == lower.substr(0, 2 * record->size()));
        check(uvix::verify_license(text, readback) && uvix::verify_license(upper, readback) &&
              uvix::verify_license(lower, with_case(readback, true)));
    }
    if (record) check(uvix::decode_license(uvix::format_record(*record)) == record);

    // The input's bytes as a record.
    const std::vector<std::uint8_t> bytes(data, data + size);
    const std::string formatted = uvix::format_record(bytes);
    check(formatted.size() == 2 * size && uvix::decode_license(formatted) == bytes);

    // Verification, with the input split into a licence text and a read-back text at its
    // first newline: only letter case is ignored, and only a prefix verifies.
    const auto cut = text.find('\n');
    const std::string_view license = std::string_view(text).substr(0, cut);
    const std::string_view readback =
        cut == std::string::npos ? std::string_view(text).substr(0, size / 2) : std::string_view(text).substr(cut + 1);
    const bool verified = uvix::verify_license(license, readback);
    check(verified == uvix::verify_license(with_case(license, true), with_case(readback, false)));
    check(verified == uvix::verify_license(with_case(license, false), with_case(readback, true)));
    if (verified) check(readback.size() <= license.size());
    for (std::size_t n : {std::size_t{0}, readback.size(), license.size()}) {
        const std::string prefix(license.substr(0, n));
        check(uvix::verify_license(license, prefix));
        if (!prefix.empty()) {
            std::string changed = prefix;
            changed[(static_cast<std::size_t>(data[0]) * 31) % changed.size()] ^= 1;  // never a case change
            check(!uvix::verify_license(license, changed));
        }
    }
    check(!uvix::verify_license(license, std::string(license) + "0"));
    return 0;
}
