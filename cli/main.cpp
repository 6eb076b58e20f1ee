// uvix-license: list, read and program UVIX boards from a terminal or a script. Every
// answer is the device layer's own; this file only reads arguments and prints.
#include <cstdio>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <glib.h>
#include <nlohmann/json.hpp>

#include <uvix/operations.h>

#include <velkor/info_json.h>
#include <velkor/resource_dir.h>

namespace {

constexpr std::string_view usage_text =
    "Usage:\n"
    "  uvix-license list [--json]\n"
    "  uvix-license read [SERIAL] [--output FILE]\n"
    "  uvix-license program LICENSE_FILE [SERIAL]\n"
    "  uvix-license --help | --version\n"
    "\n"
    "SERIAL is the board's FPGA serial as 'list' shows it; without it the first attached\n"
    "board is used. --resources DIR names the folder that holds zr7310a75.bit.\n"
    "--verbose shows the device layer's log on standard error.\n"
    "\n"
    "Exit status: 0 success, 1 the board answered a message, 2 a usage or file error.\n";

enum Exit { ok = 0, failed = 1, usage = 2 };

struct Arguments {
    std::string command;
    std::vector<std::string> operands;
    bool json = false;
    bool verbose = false;
    std::optional<std::string> output;
    std::optional<std::string> resources;
};

struct UsageError {
    std::string message;
};

Arguments parse(std::span<char*> argv) {
    Arguments args;
    for (std::size_t i = 0; i < argv.size(); ++i) {
        const std::string_view arg = argv[i];
        auto value = [&]() -> std::string {
            if (i + 1 >= argv.size()) throw UsageError{fmt::format("{} needs a value", arg)};
            return argv[++i];
        };
        if (arg == "--help" || arg == "-h" || arg == "--version") {
            args.command = arg == "--version" ? "version" : "help";
            return args;
        } else if (arg == "--json") {
            args.json = true;
        } else if (arg == "--verbose") {
            args.verbose = true;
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
    const auto max_operands = [&]() -> std::optional<std::size_t> {
        if (args.command == "list") return 0;
        if (args.command == "read") return 1;
        if (args.command == "program") return 2;
        return std::nullopt;
    }();
    if (args.command.empty()) throw UsageError{"no command given"};
    if (!max_operands) throw UsageError{fmt::format("unknown command {}", args.command)};
    if (args.operands.size() > *max_operands) throw UsageError{"too many arguments"};
    if (args.command == "program" && args.operands.empty()) throw UsageError{"program needs LICENSE_FILE"};
    if (args.json && args.command != "list") throw UsageError{"--json belongs to list"};
    if (args.output && args.command != "read") throw UsageError{"--output belongs to read"};
    return args;
}

// Without --verbose the device layer's log stays quiet: every failure it logs reaches
// the user as the operation's message anyway. With it (or with G_MESSAGES_DEBUG naming
// the domain) the log goes to standard error, before the message.
GLogWriterOutput log_writer(GLogLevelFlags level, const GLogField* fields, gsize n_fields, gpointer verbose) {
    const bool loud = *static_cast<const bool*>(verbose);
    if (!loud && (level & (G_LOG_LEVEL_WARNING | G_LOG_LEVEL_MESSAGE | G_LOG_LEVEL_INFO | G_LOG_LEVEL_DEBUG))) {
        for (gsize i = 0; i < n_fields; ++i)
            if (std::string_view(fields[i].key) == "GLIB_DOMAIN" && fields[i].length < 0 &&
                std::string_view(static_cast<const char*>(fields[i].value)) == "uvix")
                return G_LOG_WRITER_HANDLED;
    }
    return g_log_writer_default(level, fields, n_fields, nullptr);
}

void set_up_log(bool verbose) {
    static bool loud = false;
    loud = verbose || !g_log_writer_default_would_drop(G_LOG_LEVEL_DEBUG, "uvix");
    if (verbose) g_log_set_debug_enabled(TRUE);
    g_log_writer_default_set_use_stderr(TRUE);  // standard output carries only the answer
    g_log_set_writer_func(log_writer, &loud, nullptr);
}

int list(const std::string& resources, bool json) {
    // A failed enumeration lists nothing, as in the window; its reason is in the log.
    auto listing = uvix::try_get_uvix_info(resources);
    const auto boards = listing ? std::move(listing).value() : std::vector<uvix::UVIXInfo>{};
    if (json) {
        std::cout << nlohmann::json(boards).dump() << '\n';
        return ok;
    }
    if (boards.empty()) {
        std::cout << "No boards found.\n";
        return ok;
    }
    std::cout << fmt::format("{:<10} {:<12} {:<12} {:<12} {}\n", "Type", "UVIX Serial", "FPGA Serial", "ZR channels",
                             "ZSR channels");
    for (const auto& b : boards) {
        if (b.uvix_type == "Unknown")
            std::cout << fmt::format("{:<10} {:<12} {:<12} (could not be opened or read)\n", b.uvix_type, "-",
                                     b.fpga_serial);
        else
            std::cout << fmt::format("{:<10} {:<12} {:<12} {:<12} {}\n", b.uvix_type, b.uvix_serial, b.fpga_serial,
                                     fmt::format("{}/{}", b.rhd, b.max_rhd), fmt::format("{}/{}", b.rhs, b.max_rhs));
    }
    return ok;
}

int read(const std::string& resources, const std::string& serial, const std::optional<std::string>& output) {
    const auto record = uvix::try_read_license(resources, serial);
    if (!record) {
        std::cerr << record.message() << '\n';
        return failed;
    }
    const auto& answer = record.value();
    if (!output) {
        std::cout << answer << '\n';
        return ok;
    }
    std::ofstream file(*output, std::ios::binary | std::ios::trunc);
    if (!(file << answer) || !file.flush()) {
        std::cerr << fmt::format("uvix-license: cannot write {}\n", *output);
        return usage;
    }
    return ok;
}

// The licence file whole, as bytes; nullopt when it cannot be read.
std::optional<std::string> read_file(const std::string& path) {
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return std::nullopt;
    std::string text;
    char chunk[65536];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, file.get())) text.append(chunk, n);
    if (std::ferror(file.get())) return std::nullopt;
    return text;
}

int program(const std::string& resources, const std::string& license_file, const std::string& serial) {
    const auto text = read_file(license_file);
    if (!text) {
        std::cerr << fmt::format("uvix-license: cannot read licence file {}\n", license_file);
        return usage;
    }
    const auto outcome = uvix::try_upload_license(resources, *text, serial);
    if (!outcome) {
        std::cerr << outcome.message() << '\n';
        return failed;
    }
    std::cout << "License upload successfully\n";
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    Arguments args;
    try {
        args = parse(std::span(argv + 1, argc > 0 ? argc - 1 : 0));
    } catch (const UsageError& e) {
        std::cerr << fmt::format("uvix-license: {}\n\n{}", e.message, usage_text);
        return usage;
    }
    set_up_log(args.verbose);
    if (args.command == "help") {
        std::cout << usage_text;
        return ok;
    }
    if (args.command == "version") {
        std::cout << "uvix-license " VELKOR_VERSION "\n";
        return ok;
    }

    std::string resources;
    if (args.resources) {
        resources = *args.resources;
    } else if (auto dir = velkor::current_resource_directory()) {
        resources = velkor::join_path(*dir, "resources");
    } else {
        std::cerr << "uvix-license: the resources folder cannot be found; name it with --resources DIR\n";
        return usage;
    }

    const auto operand = [&](std::size_t i) { return i < args.operands.size() ? args.operands[i] : std::string(); };
    if (args.command == "list") return list(resources, args.json);
    if (args.command == "read") return read(resources, operand(0), args.output);
    return program(resources, operand(0), operand(1));
}
