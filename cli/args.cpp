#include "args.h"

#include <cstdint>

#include <fmt/format.h>

namespace uvix_cli {

namespace {

// How many operands a command takes at most; nullopt for a command that does not exist.
std::optional<std::size_t> max_operands(std::string_view command) {
    if (command == "list" || command == "doctor" || command == "install-udev-rule") return 0;
    if (command == "read" || command == "history") return 1;
    if (command == "program" || command == "restore") return 2;
    if (command == "program-all" || command == "watch") return SIZE_MAX;
    return std::nullopt;
}

bool takes_value(std::string_view arg) {
    return arg == "--output" || arg == "-o" || arg == "--resources" || arg == "--sha256" || arg == "--checksums" ||
           arg == "--jobs" || arg == "-j";
}

// Whether a word of the line, before --help or --version and not an option's value, is --json.
bool mentions_json(std::span<const std::string_view> argv) {
    for (std::size_t i = 0; i < argv.size(); ++i) {
        if (argv[i] == "--json") return true;
        if (argv[i] == "--help" || argv[i] == "-h" || argv[i] == "--version") return false;
        if (takes_value(argv[i])) ++i;
    }
    return false;
}

std::size_t jobs_value(std::string_view text) {
    std::size_t n = 0;
    for (char c : text) {
        if (c < '0' || c > '9' || n > 100000)
            throw UsageError{fmt::format("--jobs needs a positive number, not {}", text)};
        n = n * 10 + static_cast<std::size_t>(c - '0');
    }
    if (n == 0) throw UsageError{fmt::format("--jobs needs a positive number, not {}", text)};
    return n;
}

Arguments parse_words(std::span<const std::string_view> argv);

}  // namespace

Arguments parse(std::span<const std::string_view> argv) {
    try {
        return parse_words(argv);
    } catch (UsageError& e) {
        e.json = mentions_json(argv);
        throw;
    }
}

namespace {

Arguments parse_words(std::span<const std::string_view> argv) {
    Arguments args;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string_view arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argv.size()) throw UsageError{fmt::format("{} needs a value", arg)};
            return std::string(argv[++i]);
        };
        if (arg == "--help" || arg == "-h" || arg == "--version") {
            Arguments only;
            only.command = arg == "--version" ? "version" : "help";
            only.json = args.json;
            return only;
        } else if (arg == "--json") {
            args.json = true;
        } else if (arg == "--progress=json") {
            args.progress_json = true;
        } else if (arg == "--verbose") {
            args.verbose = true;
        } else if (arg == "--force") {
            args.force = true;
        } else if (arg == "--dry-run") {
            args.dry_run = true;
        } else if (arg == "--rewrite") {
            args.rewrite = true;
        } else if (arg == "--sha256") {
            args.sha256 = value();
        } else if (arg == "--checksums") {
            args.checksums = value();
        } else if (arg == "--jobs" || arg == "-j") {
            args.jobs = jobs_value(value());
        } else if (arg == "--serials") {
            args.serials = true;
        } else if (arg == "--csv") {
            args.csv = true;
        } else if (arg == "--output" || arg == "-o") {
            args.output = value();
        } else if (arg == "--resources") {
            args.resources = value();
        } else if (arg.size() > 1 && arg.starts_with('-')) {
            throw UsageError{fmt::format("unknown option {}", arg)};
        } else if (args.command.empty()) {
            args.command = arg;
        } else {
            args.operands.emplace_back(arg);
        }
    }
    if (args.command.empty()) throw UsageError{"no command given"};
    const auto most = max_operands(args.command);
    if (!most) throw UsageError{fmt::format("unknown command {}", args.command)};
    if (args.operands.size() > *most) throw UsageError{"too many arguments"};
    if (args.command == "program" && args.operands.empty()) throw UsageError{"program needs LICENSE_FILE"};
    if (args.command == "program-all" && args.operands.empty()) throw UsageError{"program-all needs PATH"};
    if (args.command == "watch" && args.operands.empty()) throw UsageError{"watch needs PATH"};
    if (args.command == "restore" && args.operands.empty()) throw UsageError{"restore needs SERIAL"};
    if (args.force && args.command != "program" && args.command != "restore")
        throw UsageError{"--force belongs to program and restore"};
    if (args.dry_run && args.command != "program-all") throw UsageError{"--dry-run belongs to program-all"};
    if (args.output && args.command != "read") throw UsageError{"--output belongs to read"};
    const bool programs = args.command == "program" || args.command == "program-all" || args.command == "watch";
    if (args.rewrite && !programs) throw UsageError{"--rewrite belongs to program, program-all and watch"};
    if (args.sha256 && args.command != "program") throw UsageError{"--sha256 belongs to program"};
    if (args.checksums && args.command != "program-all" && args.command != "watch")
        throw UsageError{"--checksums belongs to program-all and watch"};
    if (args.jobs && args.command != "program-all") throw UsageError{"--jobs belongs to program-all"};
    if (args.serials && args.command != "list") throw UsageError{"--serials belongs to list"};
    if (args.serials && args.json) throw UsageError{"--serials and --json do not go together"};
    if (args.csv && args.command != "history") throw UsageError{"--csv belongs to history"};
    if (args.csv && args.json) throw UsageError{"--csv and --json do not go together"};
    if (args.progress_json && args.command != "read" && args.command != "program" && args.command != "restore")
        throw UsageError{"--progress=json belongs to read, program and restore"};
    return args;
}

}  // namespace

}  // namespace uvix_cli
