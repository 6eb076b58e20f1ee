// Licence files checked against the digests a lab was given: one digest on the command
// line (program --sha256) or a list in sha256sum's format (--checksums), before any
// board is opened.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace uvix_cli {

// A file whose digest differs from the one given or that the list lacks, or a digest or
// list that cannot be used; the message is one line and names both digests where there
// are two.
struct ChecksumError {
    std::string message;
};

// The SHA-256 of the bytes, as 64 lower-case hexadecimal digits.
std::string sha256_of(std::string_view bytes);

// Throws ChecksumError unless `expected` (64 hexadecimal digits, either case) is the
// digest of `bytes`, the content of `file`.
void check_sha256(const std::string& file, std::string_view bytes, std::string_view expected);

// The lines of a sha256sum list: "DIGEST  NAME" or "DIGEST *NAME", a name relative to the
// list's folder unless absolute, a line that starts with a backslash naming a file with
// "\\" and "\n" escaped in its name; blank lines are skipped.
class ChecksumList {
public:
    // Reads the list; throws ChecksumError when it cannot be read or a line is not such a line.
    explicit ChecksumList(const std::string& list_file);

    // Throws ChecksumError unless the list names `file` (by its canonical path) with the
    // digest of `bytes`.
    void check(const std::string& file, std::string_view bytes) const;

private:
    struct Line {
        std::filesystem::path path;  // canonical where it can be made so
        std::string digest;          // lower case
    };
    std::string list_file_;
    std::vector<Line> lines_;
};

}  // namespace uvix_cli
