// Which board a licence file is for, from the file's name. A name names a board when one
// of its parts (the name without ".hex", split at every character that is not a letter
// or a digit) equals the board's UVIX serial, compared without regard to case:
// license_1A2B.hex, 1a2b.hex and UVIX-1A2B_v2.hex name 1A2B; license_1A2B3.hex and
// 1A2B.txt do not. The page applies the same rule (ui/src/lib/license_names.js); both
// are held to the cases of tests/data/license_file_names.json.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <uvix/types.h>

namespace uvix {

// Whether a file's name ends in ".hex", in any case: the names of licence files.
bool has_license_suffix(std::string_view file_name);

// The parts of a file's name (its last path component), empty ones left out; none when
// the name does not end in ".hex" (any case). Bytes that are not valid UTF-8 separate.
std::vector<std::string> license_name_parts(std::string_view file_name);

// Whether the file's name names the board of this UVIX serial. An empty serial (a board
// that could not be read) is never named.
bool license_names_board(std::string_view file_name, std::string_view uvix_serial);

// The known boards (not "Unknown") among `boards` that the file's name names, in their
// order.
std::vector<UVIXInfo> boards_named(std::string_view file_name, std::span<const UVIXInfo> boards);

// Whether any part of the name could be a UVIX serial at all (one to eight hexadecimal
// digits): when none can, the name names no board and no listing is needed to know it.
bool could_name_a_board(std::string_view file_name);

// Licence files matched to the listed boards, for programming several boards at once.
// Nothing is guessed: a board named by two files gets neither, a file that names two
// boards is given to neither.
struct LicensePlan {
    struct Board {
        UVIXInfo info;
        std::vector<std::string> files;  // the files that name it and no other board
    };
    std::vector<Board> boards;               // the known boards, in their order
    std::vector<UVIXInfo> unreadable;        // the "Unknown" records
    std::vector<std::string> unmatched;      // files that name no listed board
    std::vector<std::string> names_several;  // files that name more than one listed board
};

// `files` are paths; the rule looks at their last component. Their order is kept.
LicensePlan plan_licenses(std::span<const UVIXInfo> boards, std::span<const std::string> files);

}  // namespace uvix
