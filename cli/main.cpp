// uvix-license: list, read, program and restore UVIX boards, and show their history, from
// a terminal or a script. Every answer is the device layer's own; this file only reads
// arguments and prints.
#include <algorithm>
#include <atomic>
#include <csignal>
#include <cstdlib>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <ranges>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <glib.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <frontpanel/library.h>
#include <uvix/history.h>
#include <uvix/license_names.h>
#include <uvix/operations.h>

#include <velkor/appimage.h>
#include <velkor/info_json.h>
#include <velkor/progress_json.h>
#include <velkor/resource_dir.h>
#include <velkor/folders.h>

#include "args.h"
#include "checksums.h"
#include "doctor.h"
#include "license_file.h"
#include "program_all.h"
#include "terminal_text.h"
#include "timing.h"
#include "udev_rule.h"
#include "watch.h"

namespace {

constexpr std::string_view usage_text =
    "Usage:\n"
    "  uvix-license list [--json | --serials]\n"
    "  uvix-license read [SERIAL] [--output FILE] [--json] [--progress=json]\n"
    "  uvix-license program LICENSE_FILE [SERIAL] [--force] [--rewrite] [--sha256 HEX] [--json]\n"
    "                       [--progress=json]\n"
    "  uvix-license program-all PATH... [--dry-run] [--rewrite] [--jobs N] [--checksums FILE] [--json]\n"
    "  uvix-license watch PATH... [--rewrite] [--checksums FILE] [--json]\n"
    "  uvix-license restore SERIAL [BACKUP] [--force] [--json] [--progress=json]\n"
    "  uvix-license history [SERIAL] [--json | --csv]\n"
    "  uvix-license doctor [--json]\n"
    "  uvix-license install-udev-rule\n"
    "  uvix-license --help | --version\n"
    "\n"
    "SERIAL is the board's FPGA serial as 'list' shows it; without it the first attached\n"
    "board is used, or for program the board the license file's name names (a part of the\n"
    "name equal to its UVIX serial: license_1A2B.hex names 1A2B). program refuses a file\n"
    "whose name names another attached board unless --force is given. program-all programs\n"
    "every attached board named by one of the files (a folder gives its .hex files), side by\n"
    "side (--jobs N or -j N: at most N at once; --jobs 1 one after another), and reports each\n"
    "board as it is done; --dry-run reads the boards and prints which would be written.\n"
    "watch waits for boards and licenses each newly attached board that one of the files\n"
    "names, once, until Ctrl-C. A board that already holds its license is not written again\n"
    "(\"nothing written\"); --rewrite writes it anyway. --sha256 HEX and --checksums FILE\n"
    "(sha256sum's format, names relative to FILE's folder) refuse a file whose digest\n"
    "differs or is not listed, before any board is opened. Every program and restore first\n"
    "keeps a backup of the board's license and puts it back when the write fails; restore\n"
    "writes the board's newest backup (an interrupted operation's too), or BACKUP as\n"
    "'history' names it (another board's only with --force).\n"
    "--json prints the answer as one JSON value on standard output, whatever happens: the\n"
    "journal entry of a read, program or restore, program-all's or watch's report; on a\n"
    "failure an object with \"error\": {\"message\", \"exit_status\"}, beside the entry or\n"
    "report when there is one. --progress=json prints each step as one JSON object on\n"
    "standard error. --resources DIR names the folder that holds zr7310a75.bit.\n"
    "--verbose shows the device layer's log on standard error. list --serials prints the\n"
    "boards' FPGA serials alone, without opening a board. history --csv writes the history\n"
    "as CSV, oldest first, for a spreadsheet. doctor checks what the tool needs and says how\n"
    "to mend what is missing. install-udev-rule (as root) puts the udev rule that this copy\n"
    "carries into /etc/udev/rules.d and applies it to the attached boards, for a copy that\n"
    "no package installed (the AppImage).\n"
    "\n"
    "Exit status: 0 success, 1 the board or the history answered a message (doctor: a\n"
    "check failed; program-all and watch: not every matched board was licensed), 2 a usage\n"
    "or file error, or a digest that differs, 3 no FrontPanel library.\n";

enum Exit { ok = 0, failed = 1, usage = 2, no_library = 3 };

using uvix_cli::Arguments;

// JSON as written: text that is not UTF-8 (a file's name, a serial) gets U+FFFD, never a throw.
std::string json_text(const nlohmann::json& value) {
    return value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}

// With --json, standard output carries one JSON value whatever happens: the command's
// answer and, when the exit status is not 0, "error": {"message", "exit_status"} (beside
// the answer's members when it is an object). The human text goes to standard error.
struct JsonAnswer {
    bool wanted = false;
    std::optional<nlohmann::json> value;
    std::string error;  // the first failure said
};
JsonAnswer answer;

// A line on standard error, with what came from a board or a file escaped.
void say(const std::string& line) { std::cerr << uvix_cli::escaped(line) << '\n'; }

// A failure said on standard error, as ever, and kept for the JSON answer.
int say_failure(int status, const std::string& message) {
    say(message);
    if (answer.error.empty()) answer.error = message;
    return status;
}

// Writes the JSON answer, once, and hands the status on.
int finish(int status) {
    if (!answer.wanted) return status;
    nlohmann::json out = answer.value ? std::move(*answer.value) : nlohmann::json::object();
    if (status != 0) {
        if (!out.is_object()) out = nlohmann::json::object();
        out["error"] = {{"message", answer.error.empty() ? fmt::format("exit status {}", status) : answer.error},
                        {"exit_status", status}};
    }
    std::cout << json_text(out) << '\n' << std::flush;
    answer.wanted = false;
    return status;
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

// The serials alone, one a line, from FrontPanel's device list: for completion, which
// must neither wait nor reset a board another program is about to use. A serial that is
// not printable ASCII is left out: completion would offer it as terminal controls or
// split it into other words (`list` shows it escaped).
int list_serials() {
    const auto serials = uvix::list_serials();
    if (!serials.ok()) return say_failure(failed, serials.error->message);
    for (const auto& serial : serials.value)
        if (uvix_cli::printable_serial(serial)) std::cout << serial << '\n';
    return ok;
}

std::string local_time(const std::string& utc);

// On standard error, for each listed board whose last write was interrupted: what it was
// and how to put back the record the board held before it.
void note_interrupted(const std::vector<uvix::UVIXInfo>& boards, const uvix::OperationOptions& options) {
    const auto unfinished = uvix::unfinished_operations(options);
    if (!unfinished.ok()) return;  // a history that cannot be read has nothing to add to a listing
    for (const auto& e : unfinished.value) {
        const auto board = std::find_if(boards.begin(), boards.end(), [&](const uvix::UVIXInfo& b) {
            return b.fpga_serial == e.fpga_serial && b.uvix_type != "Unknown";
        });
        if (board == boards.end()) continue;
        say(
            fmt::format("uvix-license: the last {} of UVIX {} ({}) did not finish ({}). Its previous license is kept: "
                        "uvix-license restore {}",
                        e.action, board->uvix_serial, e.fpga_serial, local_time(e.time), e.fpga_serial));
    }
}

int list(const std::string& resources, const uvix::OperationOptions& options, bool json) {
    // A failed enumeration lists nothing, as in the window, and says why.
    const auto listing = uvix::get_uvix_info(resources, options);
    if (!listing.ok()) say(listing.error->message);
    const auto& boards = listing.value;
    note_interrupted(boards, options);
    // Which program holds each "Unknown" board open, as far as this process can see.
    std::map<std::string, std::string> users;
    for (const auto& b : boards)
        if (b.uvix_type == "Unknown")
            if (const auto user = uvix::board_user(b.fpga_serial, options.usb)) users[b.fpga_serial] = user->text();
    if (json) {
        for (const auto& [serial, user] : users)
            say(fmt::format("uvix-license: board {} is in use by {}; it was not opened", serial, user));
        answer.value = boards;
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
            std::cout << uvix_cli::escaped(fmt::format("{:<10} {:<12} {:<12} ({})", b.uvix_type, "-", b.fpga_serial,
                                                       users.contains(b.fpga_serial)
                                                           ? "in use by " + users.at(b.fpga_serial) + "; not opened"
                                                           : std::string("could not be opened or read")))
                      << '\n';
        else
            std::cout << uvix_cli::escaped(fmt::format("{:<10} {:<12} {:<12} {:<12} {}", b.uvix_type, b.uvix_serial,
                                                       b.fpga_serial, fmt::format("{}/{}", b.rhd, b.max_rhd),
                                                       fmt::format("{}/{}", b.rhs, b.max_rhs)))
                      << '\n';
    }
    return ok;
}

// The progress of one operation on standard error: one line rewritten in place on a
// terminal, one JSON object a line with --progress=json, nothing otherwise.
class ProgressDisplay {
public:
    ProgressDisplay(bool json, std::string operation, std::string serial)
        : json_(json),
          terminal_(!json && ::isatty(STDERR_FILENO) == 1),
          operation_(std::move(operation)),
          serial_(std::move(serial)) {}

    uvix::Observer observer() {
        if (json_)
            return [this](const uvix::Progress& p) {
                std::cerr << json_text(velkor::progress_event(operation_, serial_, p)) << std::endl;
            };
        if (terminal_)
            return [this](const uvix::Progress& p) {
                std::string step(uvix::step_name(p.step));
                std::replace(step.begin(), step.end(), '_', ' ');
                std::cerr << fmt::format("\r\033[K{} {:3.0f}%", step, p.fraction * 100) << std::flush;
                shown_ = true;
            };
        return {};
    }

    // Clears the line, so that what follows starts on a clean one.
    void clear() {
        if (std::exchange(shown_, false)) std::cerr << "\r\033[K" << std::flush;
    }

private:
    bool json_, terminal_;
    std::string operation_, serial_;
    bool shown_ = false;
};

// What stderr says of an operation before its message: the backup kept, whether a
// failed write was put back, a journal that could not be written.
void print_notes(const uvix::Result<uvix::Operation>& op) {
    const auto& e = op.value.entry;
    if (e.backup) say(fmt::format("Backup kept: {}", *e.backup));
    if (!e.result.empty() && e.rolled_back) {
        if (*e.rolled_back)
            say("The board holds its previous license.");
        else if (e.last_written == "license")
            say(fmt::format(
                "The previous license could not be put back; the board was given this license once more. Its "
                "backup stays: uvix-license restore {} {}",
                e.fpga_serial, e.backup.value_or("")));
        else
            say(fmt::format("The previous license could not be put back; its backup stays: uvix-license restore {} {}",
                            e.fpga_serial, e.backup.value_or("")));
    }
    if (op.value.journal_error)
        say(fmt::format("uvix-license: the history was not written: {}", *op.value.journal_error));
}

nlohmann::json entry_json(const uvix::Result<uvix::Operation>& op, bool with_record) {
    nlohmann::json j = op.value.entry;
    if (with_record && op.ok()) j["record"] = op.value.record;
    return j;
}

int read(const std::string& resources, uvix::OperationOptions options, const std::string& serial,
         const std::optional<std::string>& output, const Arguments& args) {
    ProgressDisplay progress(args.progress_json, "download", serial);
    options.observer = progress.observer();
    const auto op = uvix::read_license(resources, serial, options);
    progress.clear();
    if (op.value.journal_error) print_notes(op);
    if (args.json) answer.value = entry_json(op, true);
    if (!op.ok()) return say_failure(failed, op.error->message);
    if (!output) {
        if (!args.json) std::cout << op.value.record << '\n';
        return ok;
    }
    std::ofstream file(*output, std::ios::binary | std::ios::trunc);
    if (!(file << op.value.record) || !file.flush())
        return say_failure(usage, fmt::format("uvix-license: cannot write {}", *output));
    return ok;
}

// The end of a program or a restore: notes, then the JSON or the success line on
// standard output, the message last on standard error.
int finish_write(const uvix::Result<uvix::Operation>& op, bool json) {
    print_notes(op);
    if (json) answer.value = entry_json(op, false);
    if (!op.ok()) return say_failure(failed, op.error->message);
    if (json) return ok;
    if (op.value.unchanged)
        std::cout << uvix_cli::escaped(
                         fmt::format("UVIX {} already holds this license; nothing written", op.value.entry.uvix_serial))
                  << '\n';
    else
        std::cout << "License upload successfully\n";
    return ok;
}

std::string board_words(const uvix::UVIXInfo& info) {
    return fmt::format("UVIX {} ({})", info.uvix_serial, info.fpga_serial);
}

std::string boards_words(const std::vector<uvix::UVIXInfo>& boards) {
    return fmt::format("{}", fmt::join(boards | std::views::transform(board_words), ", "));
}

int program(const std::string& resources, uvix::OperationOptions options, const std::string& license_file,
            const std::string& serial, const Arguments& args) {
    // Read and checked whole before any board is opened.
    const auto text = uvix_cli::read_license_file(license_file);
    if (!text.ok())
        return say_failure(
            usage, fmt::format("uvix-license: cannot read license file {}: {}", license_file, text.error->message));
    if (args.sha256) {
        try {
            uvix_cli::check_sha256(license_file, text.value, *args.sha256);
        } catch (const uvix_cli::ChecksumError& e) {
            return say_failure(usage, fmt::format("uvix-license: {}", e.message));
        }
    }
    g_autofree gchar* name = g_path_get_basename(license_file.c_str());
    std::string target = serial;
    options.source = name;
    options.skip_if_same = !args.rewrite;

    // The board the file's name names, from one listing; a name that cannot name any
    // board needs none, and neither does a text that is no licence (the Program refuses
    // it before it opens a board).
    if (uvix::could_name_a_board(name) && uvix::is_license_text(text.value)) {
        const auto boards = uvix::get_uvix_info(resources, options).value;
        const auto named = uvix::boards_named(name, boards);
        const auto is_target = [&](const uvix::UVIXInfo& b) { return b.fpga_serial == serial; };
        if (named.empty()) {
            // As ever: the board given, or the first attached one.
        } else if (serial.empty()) {
            if (named.size() > 1) {
                return say_failure(usage, fmt::format("uvix-license: {} names more than one attached board ({}); name "
                                                      "the board to program with SERIAL",
                                                      name, boards_words(named)));
            }
            target = named.front().fpga_serial;
            say(fmt::format("Board: {}, which {} names", board_words(named.front()), name));
        } else if (std::none_of(named.begin(), named.end(), is_target)) {
            const auto it = std::find_if(boards.begin(), boards.end(), is_target);
            const auto other =
                it != boards.end() && it->uvix_type != "Unknown" ? board_words(*it) : fmt::format("board {}", serial);
            if (!args.force)
                return say_failure(
                    usage, fmt::format("uvix-license: {} is for {}, not for {}; --force programs it anyway", name,
                                       boards_words(named), other));
            options.forced_over =
                fmt::format("{}", fmt::join(named | std::views::transform(&uvix::UVIXInfo::uvix_serial), ", "));
            say(fmt::format("{} is for {}; programming {} as --force asks", name, boards_words(named), other));
        }
    }

    ProgressDisplay progress(args.progress_json, "program", target);
    options.observer = progress.observer();
    const auto op = uvix::upload_license(resources, text.value, target, options);
    progress.clear();
    if (const auto& e = op.value.entry; target.empty() && !e.uvix_serial.empty())
        say(fmt::format("Board: the first attached board, UVIX {} ({})", e.uvix_serial, e.fpga_serial));
    return finish_write(op, args.json);
}

// The licence files of program-all and watch: the paths' files, each read with its
// bounds and checked against --checksums when it is given, all before any board is
// opened. Answers the exit status of a refusal, or nullopt.
std::optional<int> gather_files(const Arguments& args, uvix_cli::LicenseFiles& found) {
    try {
        found = uvix_cli::collect_license_files(args.operands);
    } catch (const uvix_cli::PathError& e) {
        return say_failure(usage, fmt::format("uvix-license: {}", e.message));
    }
    try {
        const auto list =
            args.checksums ? std::optional<uvix_cli::ChecksumList>(std::in_place, *args.checksums) : std::nullopt;
        for (const auto& file : found.files) {
            const auto text = uvix_cli::read_license_file(file);
            if (!text.ok())
                return say_failure(
                    usage, fmt::format("uvix-license: cannot read license file {}: {}", file, text.error->message));
            if (list) list->check(file, text.value);
        }
    } catch (const uvix_cli::ChecksumError& e) {
        return say_failure(usage, fmt::format("uvix-license: {}", e.message));
    }
    return std::nullopt;
}

// The steps of the boards being programmed at once, on one line of a terminal rewritten
// in place ("2140000A1B writing 55% | 2140000C2D verifying 80%"); nothing elsewhere.
// The report's lines go above it as each board is done.
class BoardsProgress {
public:
    BoardsProgress() : terminal_(::isatty(STDERR_FILENO) == 1) {}

    uvix::Observer observer(const uvix::UVIXInfo& board) {
        if (!terminal_) return {};
        return [this, serial = board.fpga_serial](const uvix::Progress& p) {
            std::lock_guard lock(mutex_);
            if (p.step == uvix::Step::finished || p.step == uvix::Step::failed)
                steps_.erase(serial);
            else
                steps_[serial] = p;
            draw();
        };
    }

    // A line of the report, above the progress line.
    void line(std::ostream& out, const std::string& text) {
        std::lock_guard lock(mutex_);
        if (shown_) std::cerr << "\r\033[K" << std::flush;
        out << text << '\n' << std::flush;
        shown_ = false;
        draw();
    }

    void clear() {
        std::lock_guard lock(mutex_);
        if (std::exchange(shown_, false)) std::cerr << "\r\033[K" << std::flush;
    }

private:
    void draw() {
        if (!terminal_ || steps_.empty()) return;
        std::vector<std::string> parts;
        for (const auto& [serial, p] : steps_) {
            std::string step(uvix::step_name(p.step));
            std::replace(step.begin(), step.end(), '_', ' ');
            parts.push_back(fmt::format("{} {} {:.0f}%", uvix_cli::escaped(serial), step, p.fraction * 100));
        }
        std::cerr << fmt::format("\r\033[K{}", fmt::join(parts, " | ")) << std::flush;
        shown_ = true;
    }

    bool terminal_;
    std::mutex mutex_;
    std::map<std::string, uvix::Progress> steps_;
    bool shown_ = false;
};

void note_journal_errors(const std::vector<uvix_cli::BoardOutcome>& boards) {
    for (const auto& board : boards)
        if (board.program && board.program->journal_error)
            say(fmt::format("uvix-license: the history was not written: {}", *board.program->journal_error));
}

// Every attached board named by one of the files, programmed side by side; each board's
// line as soon as it is done (on standard error with --json), then the rest.
int program_all(const std::string& resources, const uvix::OperationOptions& base, const Arguments& args) {
    uvix_cli::LicenseFiles found;
    if (const auto refused = gather_files(args, found)) return *refused;
    BoardsProgress progress;
    std::ostream& lines = args.json ? std::cerr : std::cout;
    const uvix_cli::ProgramAllOptions options{
        .dry_run = args.dry_run,
        .rewrite = args.rewrite,
        .jobs = args.jobs.value_or(0),
        .timing = base.timing,
        .state_folder = base.state_folder,
        .lock_folder = base.lock_folder,
        .dangling = found.dangling,
        .usb = base.usb,
        .observer = [&](const uvix::UVIXInfo& board) { return progress.observer(board); },
        .on_board = [&](const uvix_cli::BoardOutcome& b) { progress.line(lines, outcome_line(b, args.dry_run)); },
    };
    const auto report = uvix_cli::program_all(resources, found.files, options);
    progress.clear();
    note_journal_errors(report.boards);
    lines << report.tail() << std::flush;
    if (args.json) answer.value = report.as_json();
    const int status = report.exit_status();
    if (status != ok) answer.error = "not every matched board was programmed";
    return status;
}

volatile std::sig_atomic_t interrupted = 0;

// Boards licensed as they are plugged in, until Ctrl-C (or SIGTERM); then the summary.
int watch(const std::string& resources, const uvix::OperationOptions& base, const Arguments& args) {
    uvix_cli::LicenseFiles found;
    if (const auto refused = gather_files(args, found)) return *refused;
    const auto& files = found.files;
    struct sigaction on_signal = {};
    on_signal.sa_handler = [](int) { interrupted = 1; };
    sigemptyset(&on_signal.sa_mask);
    sigaction(SIGINT, &on_signal, nullptr);
    sigaction(SIGTERM, &on_signal, nullptr);

    BoardsProgress progress;
    std::ostream& lines = args.json ? std::cerr : std::cout;
    std::cerr << fmt::format("Waiting for boards ({} license {}); Ctrl-C ends\n", files.size(),
                             files.size() == 1 ? "file" : "files");
    const uvix_cli::WatchOptions options{
        .rewrite = args.rewrite,
        .timing = base.timing,
        .state_folder = base.state_folder,
        .lock_folder = base.lock_folder,
        .dangling = found.dangling,
        .stop = [] { return interrupted != 0; },
        .on_line = [&](const std::string& line) { progress.line(lines, line); },
        .observer = [&](const uvix::UVIXInfo& board) { return progress.observer(board); },
        .usb = base.usb,
    };
    const auto report = uvix_cli::watch(resources, files, options);
    progress.clear();
    note_journal_errors(report.boards);
    lines << report.summary() << '\n' << std::flush;
    if (args.json) answer.value = report.as_json();
    const int status = report.exit_status();
    if (status != ok) answer.error = "not every matched board was licensed";
    return status;
}

// The UVIX serial of the board whose backup `name` is: the journal's entry that took it,
// else the name's first part ("1A2B-20261216T145056.285Z.hex").
std::string backup_board(const std::vector<uvix::HistoryEntry>& entries, const std::string& name) {
    for (const auto& e : entries)
        if (e.backup == name && !e.uvix_serial.empty()) return e.uvix_serial;
    return name.substr(0, name.find('-'));
}

int restore(const std::string& resources, uvix::OperationOptions options, const std::string& serial,
            const std::string& backup, const Arguments& args) {
    // A backup named by the user must be one that this very board's history gave, as the
    // window's Restore allows; --force writes another all the same, and journals it so.
    if (!backup.empty()) {
        const auto history = uvix::license_history(std::nullopt, options);
        const auto& entries = history.value.entries;
        const bool of_this_board = std::any_of(entries.begin(), entries.end(), [&](const uvix::HistoryEntry& e) {
            return e.fpga_serial == serial && e.backup == backup;
        });
        if (!of_this_board && !args.force) {
            if (!history.ok()) return say_failure(failed, fmt::format("uvix-license: {}", history.error->message));
            return say_failure(usage, fmt::format("uvix-license: no such backup of this board: {} ('uvix-license "
                                                  "history {}' names its backups); --force restores it anyway",
                                                  backup, serial));
        }
        if (!of_this_board) {
            options.forced_over = backup_board(entries, backup);
            say(fmt::format("{} is not a backup of board {}; restoring it as --force asks", backup, serial));
        }
    }
    ProgressDisplay progress(args.progress_json, "restore", serial);
    options.observer = progress.observer();
    const auto op = uvix::restore_license(resources, serial, backup, options);
    progress.clear();
    return finish_write(op, args.json);
}

// "2026-12-16T13:45:01.123Z" in local time, to the second; the text itself when it is
// not such a time.
std::string local_time(const std::string& utc) {
    g_autoptr(GDateTime) time = g_date_time_new_from_iso8601(utc.c_str(), nullptr);
    if (!time) return utc;
    g_autoptr(GDateTime) local = g_date_time_to_local(time);
    g_autofree gchar* text = local ? g_date_time_format(local, "%Y-%m-%d %H:%M:%S") : nullptr;
    return text ? text : utc;
}

int history(const uvix::OperationOptions& options, const std::optional<std::string>& serial, const Arguments& args) {
    const bool json = args.json, verbose = args.verbose;
    const auto journal =
        uvix::license_history(serial ? std::optional<std::string_view>(*serial) : std::nullopt, options);
    if (!journal.ok()) return say_failure(failed, fmt::format("uvix-license: {}", journal.error->message));
    // The device layer's log says it too, but only with --verbose.
    if (journal.value.skipped > 0 && !verbose)
        say(fmt::format("uvix-license: skipped {} line(s) of {} that are not history entries", journal.value.skipped,
                        (options.state_folder / uvix::history_file_name).string()));
    const auto& entries = journal.value.entries;
    if (args.csv) {
        std::cout << uvix::history_csv({entries.rbegin(), entries.rend()});
        return ok;
    }
    if (json) {
        answer.value = entries;
        return ok;
    }
    if (entries.empty()) {
        std::cout << (serial ? uvix_cli::escaped(fmt::format("No history for board {}.", *serial)) : "No history yet.")
                  << '\n';
        return ok;
    }
    std::cout << fmt::format("{:<19}  {:<10}  {:<8}  {:<33}  {}\n", "Time", "Board", "Action", "Backup", "Result");
    for (const auto& e : entries)
        std::cout << uvix_cli::escaped(fmt::format("{:<19}  {:<10}  {:<8}  {:<33}  {}", local_time(e.time),
                                                   e.fpga_serial.empty() ? "-" : e.fpga_serial, e.action,
                                                   e.backup.value_or("-"),
                                                   e.interrupted      ? "interrupted (did not finish)"
                                                   : e.result.empty() ? "OK"
                                                                      : e.result))
                  << '\n';
    return ok;
}

// Where the boards' USB devices are looked up. Under a umockdev testbed (UMOCKDEV_DIR, as
// its preload library reads it) other processes open the device nodes inside the testbed,
// and their open-file links name them there.
uvix::UsbPlaces usb_places() {
    uvix::UsbPlaces places;
    const char* testbed = std::getenv("UMOCKDEV_DIR");
    if (testbed && *testbed == '/') places.dev.push_back(std::filesystem::path(testbed) / "dev");
    return places;
}

// The command the arguments name, its answer in `answer`.
int run(const Arguments& args) {
    set_up_log(args.verbose);
    uvix::set_journal_author(uvix::this_process("uvix-license", VELKOR_VERSION, "cli"));
    // The folders are worked out once, here; every operation is handed them.
    const uvix::OperationOptions options{.timing = uvix_cli::protocol_timing,
                                         .state_folder = velkor::state_folder(),
                                         .lock_folder = velkor::lock_folder(),
                                         .usb = usb_places()};
    if (args.command == "history")
        return history(options, args.operands.empty() ? std::nullopt : std::optional(args.operands[0]), args);
    if (args.command == "help") {
        if (args.json)
            answer.value = {{"usage", usage_text}};
        else
            std::cout << usage_text;
        return ok;
    }
    if (args.command == "version") {
        if (args.json)
            answer.value = {{"version", VELKOR_VERSION}};
        else
            std::cout << "uvix-license " VELKOR_VERSION "\n";
        return ok;
    }
    if (args.command == "doctor") {
        if (!args.json) return uvix_cli::doctor(args.resources, options.state_folder, false, options.usb) ? ok : failed;
        answer.value =
            uvix_cli::checks_json(uvix_cli::doctor_checks(args.resources, options.state_folder, options.usb));
        if ((*answer.value)["ok"] == true) return ok;
        answer.error = "a check failed";
        return failed;
    }
    if (args.command == "install-udev-rule") {
        // The rule lies beside the resources folder of the copy that carries it.
        const auto dir = velkor::current_resource_directory();
        const uvix_cli::UdevRuleInstall job{
            .source = dir ? std::filesystem::path(*dir) / uvix_cli::udev_rule_name : std::filesystem::path(),
            .rules_dir = "/etc/udev/rules.d",
            .root = geteuid() == 0,
            .command = uvix_cli::install_udev_rule_command()};
        std::ostringstream out, err;
        const int status = uvix_cli::install_udev_rule(job, out, err);
        std::string said = err.str();
        if (said.ends_with('\n')) said.pop_back();
        if (status != ok) return say_failure(status, said);
        if (!said.empty()) std::cerr << said << '\n';
        if (args.json)
            answer.value = {{"installed", (job.rules_dir / uvix_cli::udev_rule_name).string()},
                            {"applied", said.empty()}};
        else
            std::cout << out.str();
        return ok;
    }

    // Every other command reaches the boards through the FrontPanel library.
    if (const auto& library = frontpanel::library(); !library.loaded) {
        std::string notice = frontpanel::notice(library);
        if (notice.ends_with('\n')) notice.pop_back();
        // Its lines stay lines; what the loader said is escaped within them.
        for (std::size_t start = 0, end; start <= notice.size(); start = end + 1) {
            end = std::min(notice.find('\n', start), notice.size());
            say(notice.substr(start, end - start));
        }
        if (answer.error.empty()) answer.error = notice;
        return no_library;
    }
    if (args.command == "list" && args.serials) return list_serials();

    std::string resources;
    if (args.resources) {
        resources = *args.resources;
    } else if (auto dir = velkor::current_resource_directory()) {
        resources = velkor::join_path(*dir, "resources");
    } else {
        return say_failure(usage, "uvix-license: the resources folder cannot be found; name it with --resources DIR");
    }

    const auto operand = [&](std::size_t i) { return i < args.operands.size() ? args.operands[i] : std::string(); };
    if (args.command == "list") return list(resources, options, args.json);
    if (args.command == "read") return read(resources, options, operand(0), args.output, args);
    if (args.command == "restore") return restore(resources, options, operand(0), operand(1), args);
    if (args.command == "program-all") return program_all(resources, options, args);
    if (args.command == "watch") return watch(resources, options, args);
    return program(resources, options, operand(0), operand(1), args);
}

}  // namespace

int main(int argc, char** argv) {
    const std::vector<std::string_view> words(argv + (argc > 0 ? 1 : 0), argv + argc);
    // As in the application: the environment must not choose the FPGA design loaded into
    // the boards.
    if (!velkor::appimage_environment_ok()) {
        answer.wanted = std::find(words.begin(), words.end(), "--json") != words.end();
        return finish(say_failure(usage, std::string(velkor::appimage_refusal)));
    }
    Arguments args;
    try {
        args = uvix_cli::parse(words);
    } catch (const uvix_cli::UsageError& e) {
        answer.wanted = e.json;
        answer.error = fmt::format("uvix-license: {}", e.message);
        std::cerr << fmt::format("uvix-license: {}\n\n{}", e.message, usage_text);
        return finish(usage);
    }
    answer.wanted = args.json;
    try {
        return finish(run(args));
    } catch (const std::exception& e) {
        return finish(say_failure(failed, fmt::format("uvix-license: {}", e.what())));
    }
}
