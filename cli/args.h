// The command line of uvix-license, read into what main() acts on.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace uvix_cli {

struct Arguments {
    std::string command;  // list, read, program, program-all, watch, restore, history, doctor,
                          // install-udev-rule, help or version
    std::vector<std::string> operands;
    bool json = false;
    bool progress_json = false;
    bool verbose = false;
    bool force = false;    // program, restore: a file of another board is written all the same
    bool dry_run = false;  // program-all: the plan only
    bool rewrite = false;  // program, program-all, watch: write also a board that holds the licence already
    bool serials = false;  // list: the FPGA serials alone, no board opened
    bool csv = false;      // history: as CSV
    std::optional<std::string> output;
    std::optional<std::string> resources;
    std::optional<std::string> sha256;     // program: the licence file's expected SHA-256, as given
    std::optional<std::string> checksums;  // program-all, watch: a sha256sum list the files must be in
    std::optional<std::size_t> jobs;       // program-all: at most this many boards at once (> 0)

    bool operator==(const Arguments&) const = default;
};

// A command line that names no command, an unknown one, or options and operands that
// do not belong to it; the message is one line without the program's name.
struct UsageError {
    std::string message;
    bool json = false;  // --json is among the words (as an option, not as a value)
};

// The arguments after the program's name, read from left to right. --help, -h and
// --version end the reading: what follows them is not looked at (--json before them is
// kept). Throws UsageError.
Arguments parse(std::span<const std::string_view> argv);

}  // namespace uvix_cli
