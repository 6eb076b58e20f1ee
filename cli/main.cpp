// uvix-license: list, read, program and restore UVIX boards, and show their history, from
// a terminal or a script. Every answer is the device layer's own; this file only reads
// arguments and prints.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iostream>
#include <memory>
#include <optional>
#include <ranges>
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
#include <velkor/state_folder.h>

#include "args.h"
#include "doctor.h"
#include "program_all.h"
#include "timing.h"

namespace {

constexpr std::string_view usage_text =
    "Usage:\n"
    "  uvix-license list [--json | --serials]\n"
    "  uvix-license read [SERIAL] [--output FILE] [--json] [--progress=json]\n"
    "  uvix-license program LICENSE_FILE [SERIAL] [--force] [--json] [--progress=json]\n"
    "  uvix-license program-all PATH... [--dry-run] [--json]\n"
    "  uvix-license restore SERIAL [BACKUP] [--json] [--progress=json]\n"
    "  uvix-license history [SERIAL] [--json]\n"
    "  uvix-license doctor [--json]\n"
    "  uvix-license --help | --version\n"
    "\n"
    "SERIAL is the board's FPGA serial as 'list' shows it; without it the first attached\n"
    "board is used, or for program the board the license file's name names (a part of the\n"
    "name equal to its UVIX serial: license_1A2B.hex names 1A2B). program refuses a file\n"
    "whose name names another attached board unless --force is given. program-all programs\n"
    "every attached board named by one of the files (a folder gives its .hex files), one\n"
    "after another, and reports each board; --dry-run prints that plan only. Every program\n"
    "and restore first keeps a backup of the board's license and puts it back when the\n"
    "write fails; restore writes the board's newest backup (an interrupted operation's\n"
    "too), or BACKUP as 'history' names it.\n"
    "--json prints the journal entry of a read, program or restore (for program-all its\n"
    "report) as one JSON object. --progress=json prints each step as one JSON object on\n"
    "standard error. --resources DIR names the folder that holds zr7310a75.bit.\n"
    "--verbose shows the device layer's log on standard error. list --serials prints the\n"
    "boards' FPGA serials alone, without opening a board. doctor checks what the tool needs\n"
    "and says how to mend what is missing.\n"
    "\n"
    "Exit status: 0 success, 1 the board or the history answered a message (doctor: a\n"
    "check failed; program-all: not every matched board was programmed), 2 a usage or\n"
    "file error.\n";

enum Exit { ok = 0, failed = 1, usage = 2, no_library = 3 };

using uvix_cli::Arguments;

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
// must neither wait nor reset a board another program is about to use.
int list_serials() {
    const auto serials = uvix::list_serials();
    if (!serials.ok()) {
        std::cerr << serials.error->message << '\n';
        return failed;
    }
    for (const auto& serial : serials.value) std::cout << serial << '\n';
    return ok;
}

std::string local_time(const std::string& utc);

// On standard error, for each listed board whose last write was interrupted: what it was
// and how to put back the record the board held before it.
void note_interrupted(const std::vector<uvix::UVIXInfo>& boards, const uvix::OperationOptions& options) {
    const auto history = uvix::license_history(std::nullopt, options);
    if (!history.ok()) return;  // a history that cannot be read has nothing to add to a listing
    for (const auto& e : uvix::interrupted_operations(history.value.entries)) {
        const auto board = std::find_if(boards.begin(), boards.end(), [&](const uvix::UVIXInfo& b) {
            return b.fpga_serial == e.fpga_serial && b.uvix_type != "Unknown";
        });
        if (board == boards.end()) continue;
        std::cerr << fmt::format(
            "uvix-license: the last {} of UVIX {} ({}) did not finish ({}). Its previous license is kept: "
            "uvix-license restore {}\n",
            e.action, board->uvix_serial, e.fpga_serial, local_time(e.time), e.fpga_serial);
    }
}

int list(const std::string& resources, const uvix::OperationOptions& options, bool json) {
    // A failed enumeration lists nothing, as in the window, and says why.
    const auto listing = uvix::get_uvix_info(resources, options);
    if (!listing.ok()) std::cerr << listing.error->message << '\n';
    const auto& boards = listing.value;
    note_interrupted(boards, options);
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
                std::cerr << velkor::progress_event(operation_, serial_, p).dump() << std::endl;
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
    if (e.backup) std::cerr << fmt::format("Backup kept: {}\n", *e.backup);
    if (!e.result.empty() && e.rolled_back) {
        if (*e.rolled_back)
            std::cerr << "The board holds its previous license.\n";
        else if (e.last_written == "license")
            std::cerr << fmt::format(
                "The previous license could not be put back; the board was given this license once more. Its "
                "backup stays: uvix-license restore {} {}\n",
                e.fpga_serial, e.backup.value_or(""));
        else
            std::cerr << fmt::format(
                "The previous license could not be put back; its backup stays: uvix-license restore {} {}\n",
                e.fpga_serial, e.backup.value_or(""));
    }
    if (op.value.journal_error)
        std::cerr << fmt::format("uvix-license: the history was not written: {}\n", *op.value.journal_error);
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
    if (args.json) std::cout << entry_json(op, true).dump() << '\n';
    if (!op.ok()) {
        std::cerr << op.error->message << '\n';
        return failed;
    }
    if (!output) {
        if (!args.json) std::cout << op.value.record << '\n';
        return ok;
    }
    std::ofstream file(*output, std::ios::binary | std::ios::trunc);
    if (!(file << op.value.record) || !file.flush()) {
        std::cerr << fmt::format("uvix-license: cannot write {}\n", *output);
        return usage;
    }
    return ok;
}

// The end of a program or a restore: notes, then the JSON or the success line on
// standard output, the message last on standard error.
int finish_write(const uvix::Result<uvix::Operation>& op, bool json) {
    print_notes(op);
    if (json) std::cout << entry_json(op, false).dump() << '\n';
    if (!op.ok()) {
        std::cerr << op.error->message << '\n';
        return failed;
    }
    if (!json) std::cout << "License upload successfully\n";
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
    const auto text = uvix_cli::read_license_file(license_file);
    if (!text) {
        std::cerr << fmt::format("uvix-license: cannot read license file {}\n", license_file);
        return usage;
    }
    g_autofree gchar* name = g_path_get_basename(license_file.c_str());
    std::string target = serial;
    options.source = name;

    // The board the file's name names, from one listing; a name that cannot name any
    // board needs none.
    if (uvix::could_name_a_board(name)) {
        const auto boards = uvix::get_uvix_info(resources, options).value;
        const auto named = uvix::boards_named(name, boards);
        const auto is_target = [&](const uvix::UVIXInfo& b) { return b.fpga_serial == serial; };
        if (named.empty()) {
            // As ever: the board given, or the first attached one.
        } else if (serial.empty()) {
            if (named.size() > 1) {
                std::cerr << fmt::format(
                    "uvix-license: {} names more than one attached board ({}); name the board to program with "
                    "SERIAL\n",
                    name, boards_words(named));
                return usage;
            }
            target = named.front().fpga_serial;
            std::cerr << fmt::format("Board: {}, which {} names\n", board_words(named.front()), name);
        } else if (std::none_of(named.begin(), named.end(), is_target)) {
            const auto it = std::find_if(boards.begin(), boards.end(), is_target);
            const auto other =
                it != boards.end() && it->uvix_type != "Unknown" ? board_words(*it) : fmt::format("board {}", serial);
            if (!args.force) {
                std::cerr << fmt::format("uvix-license: {} is for {}, not for {}; --force programs it anyway\n", name,
                                         boards_words(named), other);
                return usage;
            }
            options.forced_over =
                fmt::format("{}", fmt::join(named | std::views::transform(&uvix::UVIXInfo::uvix_serial), ", "));
            std::cerr << fmt::format("{} is for {}; programming {} as --force asks\n", name, boards_words(named),
                                     other);
        }
    }

    ProgressDisplay progress(args.progress_json, "program", target);
    options.observer = progress.observer();
    const auto op = uvix::upload_license(resources, *text, target, options);
    progress.clear();
    if (const auto& e = op.value.entry; target.empty() && !e.uvix_serial.empty())
        std::cerr << fmt::format("Board: the first attached board, UVIX {} ({})\n", e.uvix_serial, e.fpga_serial);
    return finish_write(op, args.json);
}

// Every attached board named by one of the files, programmed one after another.
int program_all(const std::string& resources, const uvix::OperationOptions& base, const Arguments& args) {
    std::vector<std::string> files;
    try {
        files = uvix_cli::collect_license_files(args.operands);
    } catch (const uvix_cli::PathError& e) {
        std::cerr << fmt::format("uvix-license: {}\n", e.message);
        return usage;
    }
    std::unique_ptr<ProgressDisplay> progress;
    const uvix_cli::ProgramAllOptions options{
        .dry_run = args.dry_run,
        .timing = base.timing,
        .state_folder = base.state_folder,
        .observer =
            [&](const uvix::UVIXInfo& board) {
                progress = std::make_unique<ProgressDisplay>(false, "program", board.fpga_serial);
                return progress->observer();
            },
        .done = [&] { progress->clear(); },
    };
    const auto report = uvix_cli::program_all(resources, files, options);
    for (const auto& board : report.boards)
        if (board.program && board.program->journal_error)
            std::cerr << fmt::format("uvix-license: the history was not written: {}\n", *board.program->journal_error);
    std::cout << (args.json ? report.as_json().dump() + "\n" : report.text());
    return report.exit_status();
}

int restore(const std::string& resources, uvix::OperationOptions options, const std::string& serial,
            const std::string& backup, const Arguments& args) {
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

int history(const uvix::OperationOptions& options, const std::optional<std::string>& serial, bool json, bool verbose) {
    const auto journal =
        uvix::license_history(serial ? std::optional<std::string_view>(*serial) : std::nullopt, options);
    if (!journal.ok()) {
        std::cerr << fmt::format("uvix-license: {}\n", journal.error->message);
        return failed;
    }
    // The device layer's log says it too, but only with --verbose.
    if (journal.value.skipped > 0 && !verbose)
        std::cerr << fmt::format("uvix-license: skipped {} line(s) of {} that are not history entries\n",
                                 journal.value.skipped, (options.state_folder / uvix::history_file_name).string());
    const auto& entries = journal.value.entries;
    if (json) {
        std::cout << nlohmann::json(entries).dump() << '\n';
        return ok;
    }
    if (entries.empty()) {
        std::cout << (serial ? fmt::format("No history for board {}.\n", *serial) : "No history yet.\n");
        return ok;
    }
    std::cout << fmt::format("{:<19}  {:<10}  {:<8}  {:<33}  {}\n", "Time", "Board", "Action", "Backup", "Result");
    for (const auto& e : entries)
        std::cout << fmt::format("{:<19}  {:<10}  {:<8}  {:<33}  {}\n", local_time(e.time),
                                 e.fpga_serial.empty() ? "-" : e.fpga_serial, e.action, e.backup.value_or("-"),
                                 e.interrupted      ? "interrupted (did not finish)"
                                 : e.result.empty() ? "OK"
                                                    : e.result);
    return ok;
}

}  // namespace

int main(int argc, char** argv) {
    // As in the application: the environment must not choose the FPGA design loaded into
    // the boards.
    if (!velkor::appimage_environment_ok()) {
        std::cerr << velkor::appimage_refusal << '\n';
        return usage;
    }
    Arguments args;
    try {
        const std::vector<std::string_view> words(argv + (argc > 0 ? 1 : 0), argv + argc);
        args = uvix_cli::parse(words);
    } catch (const uvix_cli::UsageError& e) {
        std::cerr << fmt::format("uvix-license: {}\n\n{}", e.message, usage_text);
        return usage;
    }
    set_up_log(args.verbose);
    // The state folder is worked out once, here; every operation is handed it.
    const uvix::OperationOptions options{.timing = uvix_cli::protocol_timing, .state_folder = velkor::state_folder()};
    if (args.command == "history")
        return history(options, args.operands.empty() ? std::nullopt : std::optional(args.operands[0]), args.json,
                       args.verbose);
    if (args.command == "help") {
        std::cout << usage_text;
        return ok;
    }
    if (args.command == "version") {
        std::cout << "uvix-license " VELKOR_VERSION "\n";
        return ok;
    }
    if (args.command == "doctor")
        return uvix_cli::doctor(args.resources, options.state_folder, args.json) ? ok : failed;

    // Every other command reaches the boards through the FrontPanel library.
    if (const auto& library = frontpanel::library(); !library.loaded) {
        std::cerr << frontpanel::notice(library);
        return no_library;
    }
    if (args.command == "list" && args.serials) return list_serials();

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
    if (args.command == "list") return list(resources, options, args.json);
    if (args.command == "read") return read(resources, options, operand(0), args.output, args);
    if (args.command == "restore") return restore(resources, options, operand(0), operand(1), args);
    if (args.command == "program-all") return program_all(resources, options, args);
    return program(resources, options, operand(0), operand(1), args);
}
