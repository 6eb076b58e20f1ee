// Journal text -> entries: reading never throws, every line is an entry, a skipped line
// or a start line folded into a later line, entries written back (a closing line each,
// a start line for an interrupted one) read as themselves, and a journal cut anywhere (a
// write torn by a crash) loses at most its last line.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include <uvix/journal.h>

// A property that does not hold: which one, then the crash libFuzzer records.
#define check(condition)  \
    ((condition) ? void() \
                 : (std::fprintf(stderr, "%s:%d: %s does not hold\n", __FILE__, __LINE__, #condition), std::abort()))

namespace {

std::size_t line_count(std::string_view text) {
    std::size_t lines = 0;
    for (char c : text) lines += c == '\n';
    return lines + (!text.empty() && text.back() != '\n');
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const uvix::History history = uvix::parse_history(text);
    check(history.entries.size() + history.skipped + history.folded == line_count(text));
    for (const auto& entry : history.entries) {
        check(entry.action == "program" || entry.action == "download" || entry.action == "restore");
        check(!entry.interrupted || (entry.action != "download" && entry.backup));
    }

    std::string journal;
    for (const auto& entry : history.entries) journal += uvix::journal_line(entry) + "\n";
    const uvix::History again = uvix::parse_history(journal);
    check(again.skipped == 0 && again.folded == 0 && again.entries == history.entries);

    // The rewritten journal cut short: every whole line before the cut is still read.
    if (journal.empty()) return 0;
    const std::size_t cut = size == 0 ? 0 : (static_cast<std::size_t>(data[0]) * 257 + data[size - 1]) % journal.size();
    const uvix::History torn = uvix::parse_history(std::string_view(journal).substr(0, cut));
    std::size_t whole = 0;
    for (std::size_t i = 0; i < cut; ++i) whole += journal[i] == '\n';
    // A line cut just before its end of line is whole; one cut anywhere else is skipped.
    const bool partial = cut > 0 && journal[cut - 1] != '\n';
    if (partial && journal[cut] == '\n') ++whole;
    check(torn.entries.size() == whole && torn.skipped == (partial && journal[cut] != '\n'));
    for (std::size_t i = 0; i < whole; ++i) check(torn.entries[i] == history.entries[i]);
    return 0;
}
