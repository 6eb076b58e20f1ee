// uvix-license's command line: any words are read into arguments or refused with a
// UsageError, and what is read says the same when written out and read again.
#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <string>
#include <string_view>
#include <vector>

#include "args.h"

namespace {

// The words that stand for the arguments, in a canonical order.
std::vector<std::string> words_of(const uvix_cli::Arguments& a) {
    if (a.command == "help" || a.command == "version") {
        std::vector<std::string> words;
        if (a.json) words.emplace_back("--json");
        words.emplace_back(a.command == "help" ? "--help" : "--version");
        return words;
    }
    std::vector<std::string> words{a.command};
    words.insert(words.end(), a.operands.begin(), a.operands.end());
    if (a.json) words.emplace_back("--json");
    if (a.progress_json) words.emplace_back("--progress=json");
    if (a.verbose) words.emplace_back("--verbose");
    if (a.serials) words.emplace_back("--serials");
    if (a.force) words.emplace_back("--force");
    if (a.dry_run) words.emplace_back("--dry-run");
    if (a.rewrite) words.emplace_back("--rewrite");
    if (a.csv) words.emplace_back("--csv");
    if (a.sha256) words.insert(words.end(), {"--sha256", *a.sha256});
    if (a.checksums) words.insert(words.end(), {"--checksums", *a.checksums});
    if (a.jobs) words.insert(words.end(), {"--jobs", std::to_string(*a.jobs)});
    if (a.output) words.insert(words.end(), {"--output", *a.output});
    if (a.resources) words.insert(words.end(), {"--resources", *a.resources});
    return words;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    // Input: the words, each ended by a newline (the last one need not be).
    const std::string_view input(reinterpret_cast<const char*>(data), size);
    std::vector<std::string_view> words;
    for (std::size_t start = 0; start < input.size();) {
        const auto end = std::min(input.find('\n', start), input.size());
        words.push_back(input.substr(start, end - start));
        start = end + 1;
    }

    uvix_cli::Arguments args;
    try {
        args = uvix_cli::parse(words);
    } catch (const uvix_cli::UsageError& e) {
        if (e.message.empty() || e.message.find('\n') != std::string::npos) std::abort();
        return 0;
    }

    static const std::vector<std::string_view> commands{"list",    "read",    "program", "program-all",       "watch",
                                                        "restore", "history", "doctor",  "install-udev-rule", "help",
                                                        "version"};
    if (std::find(commands.begin(), commands.end(), args.command) == commands.end()) std::abort();
    for (const auto& operand : args.operands)
        if (operand.size() > 1 && operand.starts_with('-')) std::abort();  // an option taken for an operand
    if (args.output && args.command != "read") std::abort();
    if ((args.force && args.command != "program" && args.command != "restore") ||
        (args.dry_run && args.command != "program-all"))
        std::abort();
    if ((args.jobs && (*args.jobs == 0 || args.command != "program-all")) || (args.sha256 && args.command != "program"))
        std::abort();

    const auto again = words_of(args);
    const std::vector<std::string_view> views(again.begin(), again.end());
    if (uvix_cli::parse(views) != args) std::abort();
    return 0;
}
