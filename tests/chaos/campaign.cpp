#include "campaign.h"

#include "boards.h"

#include <algorithm>
#include <cstdlib>
#include <fstream>
#include <set>
#include <sstream>
#include <stdexcept>
#include <string_view>

#include <fmt/format.h>

#include <uvix/journal.h>
#include <uvix/stamps.h>
#include <uvix/backups.h>
#include <uvix/records.h>

#include <unistd.h>

namespace chaos {

using nlohmann::json;

namespace {

std::string hex_of(const std::vector<std::uint8_t>& bytes) {
    std::string text;
    for (auto b : bytes) text += fmt::format("{:02x}", b);
    return text;
}

std::vector<std::uint8_t> pattern(std::size_t size, unsigned multiplier, unsigned offset) {
    std::vector<std::uint8_t> bytes(size);
    for (std::size_t i = 0; i < size; ++i) bytes[i] = static_cast<std::uint8_t>((i * multiplier + offset) & 0xFF);
    return bytes;
}

std::string upper(std::string text) {
    for (auto& c : text)
        if (c >= 'a' && c <= 'f') c = static_cast<char>(c - 'a' + 'A');
    return text;
}

bool is_record_text(std::string_view text) {
    return text.size() == 1056 && std::all_of(text.begin(), text.end(),
                                              [](char c) { return (c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'); });
}

std::string shown_serial(const std::string& serial) { return serial.empty() ? "(first board)" : serial; }

// What a record text is, for the figures: whose original, or which licence.
std::string name_of_record(const std::string& text) {
    for (const auto& b : boards())
        if (b.original == text) return "original of " + b.serial;
    for (const auto& l : licences())
        if (l.kind == LicenceKind::valid && l.record == text) return l.name;
    return "";
}

}  // namespace

Settings settings_from_environment(std::uint64_t default_seed, long default_ops) {
    Settings s{default_seed, default_ops};
    if (const char* seed = std::getenv("CHAOS_SEED"); seed && *seed) s.seed = std::stoull(seed, nullptr, 0);
    if (const char* ops = std::getenv("CHAOS_OPS"); ops && *ops) s.ops = std::stol(ops);
    if (s.ops < 0) throw std::invalid_argument("CHAOS_OPS must not be negative");
    return s;
}

const std::vector<BoardSpec>& boards() {
    static const std::vector<BoardSpec> specs = [] {
        std::vector<BoardSpec> b;
        b.push_back({"2140000A1B", 0x1A2B, 0x08080000,
                     uvix::UVIXInfo{"UVIX One", "2140000A1B", "1A2B", 256, 128, 1024, 128}, std::string(1056, '0')});
        b.push_back({"2140000C2D", 0x3C4D, 0x10020100,
                     uvix::UVIXInfo{"UVIX Core", "2140000C2D", "3C4D", 256, 32, 512, 32}, hex_of(pattern(528, 7, 3))});
        b.push_back({"2140000E3F", 0x5E6F, 0x04040000,
                     uvix::UVIXInfo{"UVIX One", "2140000E3F", "5E6F", 128, 64, 1024, 128},
                     hex_of(pattern(528, 11, 200))});
        return b;
    }();
    return specs;
}

const std::vector<Licence>& licences() {
    static const std::vector<Licence> all = [] {
        std::vector<Licence> l;
        const auto valid = [&](std::string name, const std::vector<std::uint8_t>& bytes, bool upper_case) {
            const auto record = hex_of(bytes);
            l.push_back({std::move(name), LicenceKind::valid, (upper_case ? upper(record) : record) + "\n", record});
        };
        valid("licence-1.hex", pattern(528, 1, 0), false);
        valid("licence-2.hex", pattern(528, 13, 5), false);
        valid("licence-3-upper.hex", pattern(528, 29, 17), true);  // verified ignoring case
        std::string bad = hex_of(pattern(528, 3, 1));
        bad.replace(500, 2, "zz");
        l.push_back({"bad-hex.hex", LicenceKind::bad_hex, bad + "\n", ""});
        l.push_back({"short.hex", LicenceKind::short_record, hex_of(pattern(527, 5, 9)) + "\n", ""});
        l.push_back({"long.hex", LicenceKind::long_record, hex_of(pattern(532, 17, 33)) + "\n", ""});
        return l;
    }();
    return all;
}

json config(const std::filesystem::path& dir, std::uint64_t seed, double rate, bool trace_pid) {
    json list = json::array();
    std::uint64_t board_seed = seed;
    for (const auto& b : boards()) {
        board_seed = board_seed * 6364136223846793005ULL + 1442695040888963407ULL;  // a stream of its own
        list.push_back(with_board_settings({{"serial", b.serial},
                                            {"device_serial", b.device_serial},
                                            {"capability_word", fmt::format("0x{:08X}", b.capability_word)},
                                            {"config_area", b.original},
                                            {"chaos", {{"seed", board_seed}, {"rate", rate}}}}));
    }
    json c{{"trace", (dir / "trace.log").string()}, {"state", (dir / "state.json").string()}, {"boards", list}};
    if (trace_pid) c["trace_pid"] = true;
    return c;
}

Bench::Bench(std::uint64_t seed, double rate, bool trace_pid) : rate_(rate), trace_pid_(trace_pid) {
    static int counter = 0;
    dir_ = std::filesystem::temp_directory_path() /
           fmt::format("velkor-chaos-{}-{}", static_cast<long>(::getpid()), ++counter);
    std::filesystem::remove_all(dir_);
    std::filesystem::create_directories(dir_ / "resources");
    std::filesystem::create_directories(dir_ / "licences");
    std::filesystem::create_directories(state_home());
    std::filesystem::create_directories(lock_folder());
    std::ofstream(dir_ / "resources" / "zr7310a75.bit") << "stand-in design\n";
    for (const auto& l : licences()) std::ofstream(dir_ / "licences" / l.name, std::ios::binary) << l.text;
    std::ofstream(dir_ / "boards.json") << config(dir_, seed, rate, trace_pid).dump(2);
    ::setenv("FRONTPANEL_SIM_CONFIG", (dir_ / "boards.json").c_str(), 1);
    ::setenv("XDG_STATE_HOME", state_home().c_str(), 1);
    ::setenv("VELKOR_LOCK_FOLDER", lock_folder().c_str(), 1);
}

Bench::~Bench() {
    ::unsetenv("FRONTPANEL_SIM_CONFIG");
    ::unsetenv("VELKOR_LOCK_FOLDER");
    if (keep_) return;
    std::error_code ec;
    std::filesystem::remove_all(dir_, ec);
}

std::string Bench::config_with_seed(std::uint64_t seed, long n) const {
    std::filesystem::create_directories(dir_ / "configs");
    const auto path = dir_ / "configs" / fmt::format("boards-{}.json", n);
    std::ofstream(path) << config(dir_, seed, rate_, trace_pid_).dump(2);
    return path.string();
}

std::vector<std::string> Bench::trace() const {
    std::vector<std::string> lines;
    std::ifstream in(trace_path());
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

json Bench::state() const {
    std::ifstream in(state_path());
    if (!in) return json::object();
    return json::parse(in);
}

const char* op_name(Op op) {
    switch (op) {
        case Op::list:
            return "list";
        case Op::upload:
            return "upload";
        case Op::read:
            return "read";
        case Op::restore:
            return "restore";
    }
    return "?";
}

const std::vector<std::string>& known_messages() {
    static const std::vector<std::string> messages{
        // Opening a board (OkDevice, UVIX).
        "FrontPanel could not be initialised.",
        "No device found.",
        "Device could not be opened.  Is one connected?",
        "FPGA configuration failed with error : -1",
        "FrontPanel is not supported in this FPGA configuration.",
        "MCU is not idle",
        // Reading the config area.
        "Failed to read firmware 0",
        "Failed to read firmware",
        // The steps of an upload.
        "Invalid File Content",
        "Failed to write firmware",
        "Failed to write license",
        "Failed to verify license",
        "Failed to reset MCU",
        // Anything else the operations catch.
        "Unknown error",
    };
    return messages;
}

namespace {

bool is_upload_message(const std::string& text) {
    static const std::set<std::string> only_upload{"Invalid File Content", "Failed to write firmware",
                                                   "Failed to write license", "Failed to verify license",
                                                   "Failed to reset MCU"};
    return only_upload.count(text) > 0;
}

// A write's backup read that failed: the prefix and a read's message.
constexpr std::string_view backup_failed = "Could not back up the current license: ";

bool is_known_message(const std::string& text) {
    const auto& m = known_messages();
    if (text.starts_with(backup_failed)) {
        const auto reason = text.substr(backup_failed.size());
        return reason == "Failed to read firmware 0" || reason == "Failed to read firmware";
    }
    return std::find(m.begin(), m.end(), text) != m.end();
}

// The area a board ends with: its state file entry, or its original.
std::string final_area(const json& state, const BoardSpec& b) {
    return state.contains(b.serial) ? state[b.serial].get<std::string>() : b.original;
}

// The records a board may hold: its original and every valid licence uploaded to it
// (an upload to the first board may have gone to any of them).
std::map<std::string, std::set<std::string>> possible_records(const std::vector<Answer>& answers) {
    std::map<std::string, std::set<std::string>> possible;
    for (const auto& b : boards()) possible[b.serial].insert(b.original);
    for (const auto& a : answers) {
        if (a.op != Op::upload || a.licence < 0) continue;
        const auto& l = licences()[static_cast<std::size_t>(a.licence)];
        if (l.kind != LicenceKind::valid) continue;
        for (const auto& b : boards())
            if (a.serial.empty() || a.serial == b.serial) possible[b.serial].insert(l.record);
    }
    return possible;
}

// Whether `text` is one of `records` with exactly one byte inverted (every bit flipped).
bool one_byte_inverted(const std::string& text, const std::set<std::string>& records) {
    const auto bytes = uvix::decode_license(text);
    if (!bytes) return false;
    for (const auto& record : records) {
        const auto other = uvix::decode_license(record);
        if (!other || other->size() != bytes->size()) continue;
        int differing = 0;
        bool inverted = true;
        for (std::size_t i = 0; i < bytes->size() && differing < 2; ++i)
            if ((*bytes)[i] != (*other)[i]) {
                ++differing;
                inverted = inverted && ((*bytes)[i] ^ (*other)[i]) == 0xFF;
            }
        if (differing == 1 && inverted) return true;
    }
    return false;
}

struct HandleState {
    bool destructed = false;
    std::string board;  // the board it holds open
    bool needs_reset = false;
};

// `"text"` as the trace writes it, unescaped.
std::string unquote(std::string_view quoted) {
    std::string out;
    if (quoted.size() < 2 || quoted.front() != '"' || quoted.back() != '"') return std::string(quoted);
    for (std::size_t i = 1; i + 1 < quoted.size(); ++i) {
        if (quoted[i] == '\\' && i + 2 < quoted.size()) ++i;
        out += quoted[i];
    }
    return out;
}

}  // namespace

void check_trace(const std::vector<std::string>& lines, Figures& f) {
    std::map<std::string, HandleState> handles;
    std::map<std::string, std::string> holder;  // board -> the handle that holds it
    std::vector<std::string> order;             // handles in the order they were constructed
    auto violation = [&](std::size_t at, const std::string& what) {
        f.violations.push_back(fmt::format("trace line {}: {}: {}", at + 1, what, lines[at]));
    };
    for (std::size_t at = 0; at < lines.size(); ++at) {
        std::string_view line = lines[at];
        ++f.trace_lines;
        constexpr std::string_view mark = " [chaos]";
        if (line.ends_with(mark)) {
            ++f.faults;
            line.remove_suffix(mark.size());
        }
        const auto space = line.find(' ');
        if (space == line.npos) {
            violation(at, "not a call");
            continue;
        }
        const std::string handle(line.substr(0, space));
        std::string_view rest = line.substr(space + 1);
        const auto arrow = rest.rfind(" -> ");
        const std::string result = arrow == rest.npos ? "" : std::string(rest.substr(arrow + 4));
        const std::string_view call_and_args = arrow == rest.npos ? rest : rest.substr(0, arrow);
        const auto call_end = call_and_args.find(' ');
        const std::string call(call_and_args.substr(0, call_end));
        const std::string_view args = call_end == call_and_args.npos ? "" : call_and_args.substr(call_end + 1);

        if (call == "Construct") {
            if (handles.count(handle)) violation(at, "handle constructed twice");
            handles[handle] = {};
            order.push_back(handle);
            ++f.handles;
            continue;
        }
        auto it = handles.find(handle);
        if (it == handles.end() || it->second.destructed) {
            violation(at, "call on a handle that is not live");
            continue;
        }
        HandleState& h = it->second;
        const auto let_go = [&] {
            if (auto held = holder.find(h.board); held != holder.end() && held->second == handle) holder.erase(held);
            h.board.clear();
        };
        if (call == "OpenBySerial") {
            let_go();  // every open first closes the handle's board
            if (result == "0") {
                const std::string board = unquote(args);
                if (auto held = holder.find(board); held != holder.end()) {
                    violation(at, fmt::format("{} opened {} while {} held it", handle, board, held->second));
                    ++f.overlaps;
                }
                holder[board] = handle;
                h.board = board;
                ++f.opens;
            }
        } else if (call == "ConfigureFPGA") {
            if (result == "0" && !h.needs_reset) {
                h.needs_reset = true;
                ++f.configured;
            }
        } else if (call == "IsFrontPanelEnabled") {
            // A design without FrontPanel support fails the construction, which releases the
            // handle with Destruct alone, whatever was loaded.
            if (h.needs_reset && result != "1") {
                h.needs_reset = false;
                ++f.released;
            }
        } else if (call == "ResetFPGA") {
            if (h.needs_reset) {
                h.needs_reset = false;
                ++f.reset;
                if (result != "0") ++f.failed_resets;
            }
        } else if (call == "Destruct") {
            if (h.needs_reset)
                violation(at, fmt::format("{} was destructed with its FPGA configured and never reset", handle));
            let_go();
            h.destructed = true;
            ++f.destructed;
        }
    }
    for (const auto& handle : order)
        if (!handles[handle].destructed) f.violations.push_back(fmt::format("{} was never destructed", handle));
}

void check_answers(const std::vector<Answer>& answers, Figures& f) {
    const auto possible = possible_records(answers);
    std::set<std::string> every_record;
    for (const auto& [board, records] : possible) every_record.insert(records.begin(), records.end());
    for (const auto& a : answers) {
        ++f.answers;
        const auto violation = [&](const std::string& what) {
            f.violations.push_back(fmt::format("{} {} {}{}: {}", a.worker, op_name(a.op), shown_serial(a.serial),
                                               a.licence >= 0 ? " " + licences()[a.licence].name : "", what));
        };
        switch (a.op) {
            case Op::upload: {
                const auto kind = licences()[static_cast<std::size_t>(a.licence)].kind;
                // uvix-license refuses a record of ragged words before any board is opened.
                if (a.refused) {
                    ++f.texts["upload: a file refused before any board was opened"];
                    if (kind != LicenceKind::short_record)
                        violation(fmt::format("a licence that a board can take was refused: \"{}\"", a.text));
                    break;
                }
                ++f.texts[fmt::format("upload: {}", a.text.empty() ? "\"\" (success)" : a.text)];
                // A board that held the licence already is left as it is, nothing written.
                if (a.text == "unchanged") {
                    if (kind != LicenceKind::valid) violation("a licence of the wrong length was found on the board");
                    break;
                }
                if (kind == LicenceKind::bad_hex && a.text != "Invalid File Content")
                    violation(fmt::format("a licence that is not hex answered \"{}\"", a.text));
                else if (kind != LicenceKind::valid && a.text.empty())
                    violation("a licence of the wrong length was reported written");
                // Neither reaches the MCU: the short one is not whole words, the long one's
                // pipe-in is refused by the board.
                else if ((kind == LicenceKind::short_record || kind == LicenceKind::long_record) &&
                         a.text == "Failed to write license")
                    violation("a licence of the wrong length was refused by the MCU, which never sees it");
                else if (kind == LicenceKind::valid && a.text == "Invalid File Content")
                    violation("a valid licence was refused as not hex");
                else if (!a.text.empty() && !is_known_message(a.text))
                    violation(fmt::format("unknown answer \"{}\"", a.text));
                break;
            }
            case Op::restore: {
                ++f.texts[fmt::format("restore: {}", a.text.empty() ? "\"\" (success)" : a.text)];
                const bool no_backup = a.text == fmt::format("No backup of the board {} was found", a.serial);
                if (!a.text.empty() && !no_backup && !is_known_message(a.text))
                    violation(fmt::format("unknown answer \"{}\"", a.text));
                else if (a.text == "Invalid File Content")
                    violation("a backup was refused as not hex");
                break;
            }
            case Op::read: {
                if (is_record_text(a.text)) {
                    const auto name = name_of_record(a.text);
                    const auto& allowed = a.serial.empty() ? every_record : possible.at(a.serial);
                    // A download is one read, and a pipe-out transfer may deliver the whole
                    // length with one byte inverted: such a record is counted, not failed.
                    if (!allowed.count(a.text) && one_byte_inverted(a.text, allowed)) {
                        ++f.read_damaged;
                        ++f.texts["read: a record with one byte inverted in transit"];
                        break;
                    }
                    ++f.texts["read: " + (name.empty() ? "an unknown record" : "record: " + name)];
                    if (!allowed.count(a.text)) violation("answered a record that the board never held: " + a.text);
                } else {
                    ++f.texts["read: " + a.text];
                    if (!is_known_message(a.text) || is_upload_message(a.text))
                        violation(fmt::format("unknown answer \"{}\"", a.text));
                }
                break;
            }
            case Op::list: {
                ++f.texts[fmt::format("list: {} records", a.listing.size())];
                std::size_t next = 0;  // boards list in config order, each at most once
                for (const auto& r : a.listing) {
                    ++f.listed_records;
                    while (next < boards().size() && boards()[next].serial != r.fpga_serial) ++next;
                    if (next == boards().size()) {
                        violation(
                            fmt::format("listed \"{}\" out of order or not a board ({})", r.fpga_serial, r.uvix_type));
                        break;
                    }
                    const auto& expected = boards()[next++];
                    if (r == uvix::unknown_board(expected.serial)) {
                        ++f.listed_unknown;
                    } else if (!(r == expected.record)) {
                        // The identity comes from one wire-out snapshot whose transfer result
                        // the device layer does not look at, and a faulted GetWireOutValue
                        // has no error to see: such a record is counted, not failed.
                        if (r.uvix_type == "UVIX One" || r.uvix_type == "UVIX Core")
                            ++f.listed_misread;
                        else
                            violation(fmt::format("listed {} as \"{}\"", expected.serial, r.uvix_type));
                    }
                }
                break;
            }
        }
    }
}

void check_areas(const json& state, const std::vector<Answer>& answers, Figures& f) {
    const auto possible = possible_records(answers);
    for (const auto& b : boards()) {
        const std::string area = final_area(state, b);
        const auto name = name_of_record(area);
        f.areas[b.serial] = name.empty() ? "an unknown record" : name;
        if (!possible.at(b.serial).count(area))
            f.violations.push_back(fmt::format(
                "board {} holds a record that is neither its original nor one written to it: {}", b.serial, area));
    }
}

void check_journal(const std::filesystem::path& state_dir, const json& state, const std::vector<Answer>& answers,
                   Figures& f) {
    const auto history = uvix::read_history(state_dir);
    f.journal_entries = static_cast<long>(history.entries.size());
    f.journal_skipped = static_cast<long>(history.skipped);
    f.journal_folded = static_cast<long>(history.folded);
    if (history.skipped)
        f.violations.push_back(fmt::format("journal: {} lines are not whole entries", history.skipped));
    // Nothing was killed: every start line has its closing line.
    for (const auto& e : history.entries)
        if (e.interrupted)
            f.violations.push_back(fmt::format("journal: the {} of {} at {} has a start line and no end", e.action,
                                               e.fpga_serial, e.time));

    // One entry per operation that journals, with the operation's answer as its result.
    std::map<std::string, std::multiset<std::string>> asked, journaled;
    for (const auto& a : answers) {
        if (a.op == Op::upload && !a.refused) asked["program"].insert(a.text);
        if (a.op == Op::read) asked["download"].insert(is_record_text(a.text) ? "" : a.text);
        if (a.op == Op::restore) asked["restore"].insert(a.text);
    }
    for (const auto& e : history.entries) journaled[e.action].insert(e.result);
    for (const auto& action : {"program", "download", "restore"})
        if (asked[action] != journaled[action])
            f.violations.push_back(fmt::format("journal: {} {} entries for {} operations, or their results differ",
                                               journaled[action].size(), action, asked[action].size()));

    // The last entry of each board that read its area holds the area's hash. A roll-back
    // that ended by writing the licence once more did not read the area after it.
    std::map<std::string, const uvix::HistoryEntry*> last;
    for (const auto& e : history.entries)
        if (e.after_sha256)
            last[e.fpga_serial] = &e;
        else if (e.last_written)
            last[e.fpga_serial] = nullptr;
    for (const auto& b : boards()) {
        const auto it = last.find(b.serial);
        if (it == last.end() || it->second == nullptr) continue;
        ++f.journal_hashes;
        const auto bytes = uvix::decode_license(final_area(state, b)).value();
        if (*it->second->after_sha256 != uvix::sha256_hex(bytes))
            f.violations.push_back(fmt::format(
                "journal: the last entry of {} ({} at {}) gives the area's hash as {}, "
                "the area's is {}",
                b.serial, it->second->action, it->second->time, *it->second->after_sha256, uvix::sha256_hex(bytes)));
    }

    // Every backup is whole, named by the entry of the write it was taken for, and a record
    // that the board may have held.
    const auto possible = possible_records(answers);
    std::map<std::string, std::string> board_of_backup;
    for (const auto& e : history.entries)
        if (e.backup) board_of_backup[*e.backup] = e.fpga_serial;
    std::error_code ec;
    for (const auto& file : std::filesystem::directory_iterator(state_dir / "backups", ec)) {
        const auto name = file.path().filename().string();
        if (name.starts_with(".")) {
            f.violations.push_back("backups: a temporary file was left: " + name);
            continue;
        }
        ++f.backups;
        std::string record;
        try {
            record = uvix::load_backup(state_dir, name);
        } catch (const std::exception& e) {
            f.violations.push_back(fmt::format("backups: {}", e.what()));
            continue;
        }
        const auto board = board_of_backup.find(name);
        if (board == board_of_backup.end()) {
            f.violations.push_back("backups: no journal entry names " + name);
        } else if (!possible.count(board->second) || !possible.at(board->second).count(record)) {
            f.violations.push_back(
                fmt::format("backups: {} of {} holds a record the board never held: {}", name, board->second, record));
        }
    }
}

std::string report(const std::string& part, const Settings& s, long operations, const Figures& f, double seconds) {
    std::ostringstream out;
    out << fmt::format("chaos {}: seed {} (replay: CHAOS_SEED={} CHAOS_OPS={}), {} operations in {:.1f} s\n", part,
                       s.seed, s.seed, s.ops, operations, seconds);
    out << fmt::format("  faults injected: {} of {} FrontPanel calls\n", f.faults, f.trace_lines);
    out << fmt::format(
        "  handles: {} constructed, {} destructed; {} board opens, {} while another handle held the board\n", f.handles,
        f.destructed, f.opens, f.overlaps);
    out << fmt::format(
        "  FPGA configured on {} handles, {} reset before Destruct ({} resets refused by a fault), {} released with "
        "Destruct alone after a failed construction\n",
        f.configured, f.reset, f.failed_resets, f.released);
    out << fmt::format(
        "  answers: {} checked; listings showed {} records, {} of them Unknown, {} with identity words misread\n",
        f.answers, f.listed_records, f.listed_unknown, f.listed_misread);
    out << fmt::format(
        "  downloads: {} answered a record with one byte inverted in transit (one read, as a download is: counted, "
        "not failed)\n",
        f.read_damaged);
    for (const auto& [text, count] : f.texts) out << fmt::format("    {:6}  {}\n", count, text);
    for (const auto& [board, holds] : f.areas) out << fmt::format("  area of {}: {}\n", board, holds);
    out << fmt::format(
        "  journal: {} entries ({} lines skipped, {} start lines each closed), the last of {} boards agrees with the "
        "area; {} backups, each whole and a record its board held\n",
        f.journal_entries, f.journal_skipped, f.journal_folded, f.journal_hashes, f.backups);
    if (f.violations.empty()) {
        out << "  invariants: all held\n";
    } else {
        out << fmt::format("  VIOLATIONS: {} (seed {})\n", f.violations.size(), s.seed);
        std::size_t shown = 0;
        for (const auto& v : f.violations) {
            if (++shown > 40) {
                out << fmt::format("    ... and {} more\n", f.violations.size() - 40);
                break;
            }
            out << "    " << v << '\n';
        }
    }
    return out.str();
}

}  // namespace chaos
