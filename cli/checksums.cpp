#include "checksums.h"

#include <algorithm>
#include <cctype>
#include <fstream>
#include <iterator>
#include <system_error>

#include <fmt/format.h>

#include <glib.h>

namespace fs = std::filesystem;

namespace uvix_cli {

namespace {

bool is_digest(std::string_view text) {
    return text.size() == 64 && std::all_of(text.begin(), text.end(), [](unsigned char c) { return std::isxdigit(c); });
}

std::string lower(std::string_view text) {
    std::string out(text);
    std::transform(out.begin(), out.end(), out.begin(), [](unsigned char c) { return std::tolower(c); });
    return out;
}

fs::path canonical_or_as_is(const fs::path& path) {
    std::error_code ec;
    auto canonical = fs::weakly_canonical(path, ec);
    return ec ? path.lexically_normal() : canonical;
}

std::string file_name(const std::string& path) { return fs::path(path).filename().string(); }

// A sha256sum name written after a leading backslash: "\\" is a backslash, "\n" a line
// feed. Answers false for any other escape.
bool unescape(std::string& name) {
    std::string out;
    for (std::size_t i = 0; i < name.size(); ++i) {
        if (name[i] != '\\') {
            out += name[i];
        } else if (i + 1 < name.size() && (name[i + 1] == '\\' || name[i + 1] == 'n')) {
            out += name[++i] == 'n' ? '\n' : '\\';
        } else {
            return false;
        }
    }
    name = std::move(out);
    return true;
}

}  // namespace

std::string sha256_of(std::string_view bytes) {
    g_autofree gchar* hex =
        g_compute_checksum_for_data(G_CHECKSUM_SHA256, reinterpret_cast<const guchar*>(bytes.data()), bytes.size());
    return hex;
}

void check_sha256(const std::string& file, std::string_view bytes, std::string_view expected) {
    if (!is_digest(expected))
        throw ChecksumError{fmt::format("--sha256 needs 64 hexadecimal digits, not {}", expected)};
    const auto actual = sha256_of(bytes);
    if (actual != lower(expected))
        throw ChecksumError{fmt::format("{}: its SHA-256 is {}, not {} as --sha256 gives; nothing was written",
                                        file_name(file), actual, lower(expected))};
}

ChecksumList::ChecksumList(const std::string& list_file) : list_file_(list_file) {
    std::error_code ec;
    if (!fs::is_regular_file(list_file, ec))
        throw ChecksumError{fmt::format("cannot read the checksums file {}: not a regular file", list_file)};
    std::ifstream in(list_file, std::ios::binary);
    if (!in) throw ChecksumError{fmt::format("cannot read the checksums file {}", list_file)};
    const auto folder = fs::path(list_file).parent_path();
    std::size_t number = 0;
    for (std::string line; std::getline(in, line);) {
        ++number;
        if (!line.empty() && line.back() == '\r') line.pop_back();
        if (line.find_first_not_of(" \t") == std::string::npos) continue;
        const bool escaped = line.starts_with('\\');
        const std::string_view rest = std::string_view(line).substr(escaped ? 1 : 0);
        // DIGEST, a space, then ' ' (text) or '*' (binary), then the name.
        if (rest.size() < 67 || !is_digest(rest.substr(0, 64)) || rest[64] != ' ' ||
            (rest[65] != ' ' && rest[65] != '*'))
            throw ChecksumError{fmt::format("{} line {}: not a sha256sum line", list_file, number)};
        std::string name(rest.substr(66));
        if (escaped && !unescape(name))
            throw ChecksumError{fmt::format("{} line {}: not a sha256sum line", list_file, number)};
        const fs::path path(name);
        lines_.push_back({canonical_or_as_is(path.is_absolute() ? path : folder / path), lower(rest.substr(0, 64))});
    }
    if (in.bad()) throw ChecksumError{fmt::format("cannot read the checksums file {}", list_file)};
}

void ChecksumList::check(const std::string& file, std::string_view bytes) const {
    const auto path = canonical_or_as_is(file);
    const auto actual = sha256_of(bytes);
    const auto line = std::find_if(lines_.begin(), lines_.end(), [&](const Line& l) { return l.path == path; });
    if (line == lines_.end())
        throw ChecksumError{fmt::format("{} (SHA-256 {}) is not in the checksums file {}; nothing was written", file,
                                        actual, list_file_)};
    if (line->digest != actual)
        throw ChecksumError{fmt::format("{}: its SHA-256 is {}, not {} as {} gives; nothing was written", file, actual,
                                        line->digest, list_file_)};
}

}  // namespace uvix_cli
