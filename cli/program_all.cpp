#include "program_all.h"

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <map>
#include <filesystem>
#include <memory>
#include <mutex>
#include <set>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <uvix/license_names.h>

#include "license_file.h"
#include "terminal_text.h"

namespace fs = std::filesystem;

namespace uvix_cli {

namespace {

std::string file_name(const std::string& path) { return fs::path(path).filename().string(); }

using Status = BoardOutcome::Status;

const char* status_key(Status status) {
    switch (status) {
        case Status::programmed:
            return "programmed";
        case Status::failed:
            return "failed";
        case Status::planned:
            return "planned";
        case Status::no_file:
            return "no_file";
        case Status::several_files:
            return "several_files";
        case Status::unreadable:
            return "unreadable";
        case Status::unchanged:
            return "unchanged";
    }
    return "";
}

std::string plural(std::size_t n, std::string_view one, std::string_view many) {
    return fmt::format("{} {}", n, n == 1 ? one : many);
}

}  // namespace

uvix::UVIXInfo unknown_board(const std::string& fpga_serial) {
    uvix::UVIXInfo info;
    info.uvix_type = "Unknown";
    info.fpga_serial = fpga_serial;
    return info;
}

std::string board_name(const uvix::UVIXInfo& info) {
    if (info.uvix_type == "Unknown") return fmt::format("Board {}", info.fpga_serial);
    return fmt::format("UVIX {} ({})", info.uvix_serial, info.fpga_serial);
}

void side_by_side(std::size_t count, std::size_t jobs, const std::function<void(std::size_t)>& work) {
    const std::size_t threads = jobs == 0 ? count : std::min(jobs, count);
    if (threads <= 1) {
        for (std::size_t i = 0; i < count; ++i) work(i);
        return;
    }
    std::atomic<std::size_t> next = 0;
    std::vector<std::jthread> pool;
    pool.reserve(threads);
    for (std::size_t t = 0; t < threads; ++t)
        pool.emplace_back([&] {
            for (std::size_t i; (i = next++) < count;) work(i);
        });
}

std::vector<uvix::UVIXInfo> list_boards(std::string_view resource_path, const uvix::OperationOptions& options,
                                        std::size_t jobs, std::map<std::string, std::string>* why) {
    std::this_thread::sleep_for(options.timing.listing_pause);
    const auto serials = uvix::list_serials().value;  // a failed enumeration lists nothing
    std::vector<uvix::UVIXInfo> boards(serials.size());
    std::vector<std::string> messages(serials.size());
    side_by_side(serials.size(), jobs, [&](std::size_t i) {
        auto found = uvix::identify_board(resource_path, serials[i], options);
        boards[i] = found.ok() ? std::move(found.value) : unknown_board(serials[i]);
        messages[i] = found.message();
    });
    if (why)
        for (std::size_t i = 0; i < serials.size(); ++i)
            if (!messages[i].empty()) (*why)[serials[i]] = messages[i];
    return boards;
}

BoardOutcome program_one(std::string_view resource_path, const uvix::UVIXInfo& info, const std::string& file,
                         const ProgramOneOptions& options) {
    BoardOutcome outcome;
    outcome.info = info;
    outcome.files = {file};
    const auto text = read_license_file(file);
    if (!text.ok()) {
        outcome.status = Status::failed;
        outcome.message = fmt::format("cannot read license file {}: {}", file, text.error->message);
        return outcome;
    }
    if (options.dry_run) {
        if (options.rewrite) {
            outcome.status = Status::planned;
            return outcome;
        }
        auto held =
            uvix::holds_license(resource_path, text.value, info.fpga_serial,
                                {.timing = options.timing, .lock_folder = options.lock_folder, .usb = options.usb});
        outcome.status = !held.ok() ? Status::failed : held.value ? Status::unchanged : Status::planned;
        outcome.message = held.message();
        return outcome;
    }
    auto done = uvix::upload_license(resource_path, text.value, info.fpga_serial,
                                     {.source = file_name(file),
                                      .observer = options.observer,
                                      .timing = options.timing,
                                      .state_folder = options.state_folder,
                                      .skip_if_same = !options.rewrite,
                                      .lock_folder = options.lock_folder,
                                      .usb = options.usb});
    outcome.status = !done.ok() ? Status::failed : done.value.unchanged ? Status::unchanged : Status::programmed;
    outcome.message = done.message();
    outcome.program = std::move(done.value);
    return outcome;
}

BoardOutcome license_board(std::string_view resource_path, const uvix::UVIXInfo& info, std::vector<std::string> files,
                           ProgramOneOptions one, const BoardObserver& observer) {
    if (files.size() == 1) {
        if (observer) one.observer = observer(info);
        return program_one(resource_path, info, files.front(), one);
    }
    BoardOutcome outcome;
    outcome.info = info;
    outcome.status = files.empty() ? Status::no_file : Status::several_files;
    outcome.files = std::move(files);
    return outcome;
}

StatusCounts::StatusCounts(std::span<const BoardOutcome> boards) {
    for (const auto& b : boards) ++counts_[static_cast<std::size_t>(b.status)];
}

std::vector<std::string> unlicensed_parts(const StatusCounts& n) {
    std::vector<std::string> parts;
    if (n[Status::failed] > 0) parts.push_back(fmt::format("{} failed", n[Status::failed]));
    if (n[Status::no_file] > 0) parts.push_back(fmt::format("{} without a file", n[Status::no_file]));
    if (n[Status::several_files] > 0)
        parts.push_back(fmt::format("{} with more than one file", n[Status::several_files]));
    if (n[Status::unreadable] > 0) parts.push_back(fmt::format("{} could not be read", n[Status::unreadable]));
    return parts;
}

namespace {

std::string outcome_text(const BoardOutcome& b, bool dry_run) {
    const auto name = board_name(b.info);
    switch (b.status) {
        case Status::programmed:
            return fmt::format("{}: programmed with {}; backup kept: {}", name, b.files.front(),
                               b.program->entry.backup.value_or("-"));
        case Status::unchanged:
            return dry_run
                       ? fmt::format("{}: already holds the license of {}; would not be written", name, b.files.front())
                       : fmt::format("{}: already holds the license of {}; nothing written", name, b.files.front());
        case Status::planned:
            return fmt::format("{}: would be programmed with {}", name, b.files.front());
        case Status::failed: {
            std::string after;
            if (b.program && b.program->entry.rolled_back)
                after = *b.program->entry.rolled_back
                            ? " (the board holds its previous license)"
                            : fmt::format(" (the previous license could not be put back: uvix-license restore {} {})",
                                          b.info.fpga_serial, b.program->entry.backup.value_or(""));
            return fmt::format("{}: failed with {}: {}{}", name, b.files.front(), b.message, after);
        }
        case Status::no_file:
            return fmt::format("{}: no file", name);
        case Status::several_files:
            return fmt::format("{}: more than one file, left alone: {}", name, fmt::join(b.files, ", "));
        case Status::unreadable:
            return b.message.empty() ? fmt::format("{}: could not be opened or read", name)
                                     : fmt::format("{}: could not be opened or read: {}", name, b.message);
    }
    return name;
}

}  // namespace

std::string outcome_line(const BoardOutcome& b, bool dry_run) { return escaped(outcome_text(b, dry_run)); }

std::string dangling_line(const std::string& link) {
    return escaped(fmt::format("{}: a link to no file, left out", link));
}

std::string dangling_summary(std::size_t links) {
    return fmt::format("{} to no file left out", plural(links, "link", "links"));
}

nlohmann::json outcome_json(const BoardOutcome& b) {
    return {{"uvix_type", b.info.uvix_type},
            {"uvix_serial", b.info.uvix_serial},
            {"fpga_serial", b.info.fpga_serial},
            {"status", status_key(b.status)},
            {"files", b.files},
            {"result", b.message},
            {"entry", b.program ? nlohmann::json(b.program->entry) : nlohmann::json(nullptr)}};
}

LicenseFiles collect_license_files(std::span<const std::string> paths) {
    LicenseFiles found;
    std::set<fs::path> seen;
    const auto add = [&](const fs::path& path) {
        std::error_code ec;
        auto canonical = fs::weakly_canonical(path, ec);
        if (ec) canonical = path;
        if (seen.insert(canonical).second) found.files.push_back(path.string());
    };
    for (const auto& path : paths) {
        std::error_code ec;
        const auto status = fs::status(path, ec);
        if (fs::is_directory(status)) {
            std::vector<fs::path> inside;
            std::vector<std::string> dangling;
            for (const auto& entry : fs::directory_iterator(path, ec)) {
                if (!uvix::has_license_suffix(entry.path().filename().string())) continue;
                // A link whose target is not there (or a loop) is left out, as a FIFO or
                // a folder is; so is an entry gone since the folder was listed.
                std::error_code gone;
                if (entry.is_regular_file(gone))
                    inside.push_back(entry.path());
                else if (gone && entry.is_symlink())
                    dangling.push_back(entry.path().string());
                else if (gone && gone != std::errc::no_such_file_or_directory)
                    throw PathError{fmt::format("cannot read the folder {}: {}", path, gone.message())};
            }
            if (ec) throw PathError{fmt::format("cannot read the folder {}: {}", path, ec.message())};
            std::sort(inside.begin(), inside.end());
            std::sort(dangling.begin(), dangling.end());
            for (const auto& file : inside) add(file);
            found.dangling.insert(found.dangling.end(), dangling.begin(), dangling.end());
        } else if (fs::exists(status)) {
            add(path);
        } else {
            throw PathError{fmt::format("no such file or folder: {}", path)};
        }
    }
    return found;
}

ProgramAllReport program_all(std::string_view resource_path, std::span<const std::string> files,
                             const ProgramAllOptions& options) {
    ProgramAllReport report;
    report.dry_run = options.dry_run;
    std::map<std::string, std::string> why;
    const auto boards =
        list_boards(resource_path, {.timing = options.timing, .lock_folder = options.lock_folder, .usb = options.usb},
                    options.jobs, &why);
    const auto plan = uvix::plan_licenses(boards, files);
    report.unmatched = plan.unmatched;
    report.names_several = plan.names_several;
    report.dangling = options.dangling;

    std::mutex told;
    const auto tell = [&](const BoardOutcome& outcome) {
        if (!options.on_board) return;
        std::lock_guard lock(told);
        options.on_board(outcome);
    };
    // Every board in its turn (with one job, the listing's order): a matched one
    // programmed, any other only told.
    report.boards.resize(plan.boards.size());
    const ProgramOneOptions one{.dry_run = options.dry_run,
                                .rewrite = options.rewrite,
                                .timing = options.timing,
                                .state_folder = options.state_folder,
                                .lock_folder = options.lock_folder,
                                .usb = options.usb};
    side_by_side(plan.boards.size(), options.jobs, [&](std::size_t i) {
        const auto& planned = plan.boards[i];
        report.boards[i] = license_board(resource_path, planned.info, planned.files, one,
                                         options.dry_run ? BoardObserver{} : options.observer);
        tell(report.boards[i]);
    });
    for (const auto& info : plan.unreadable) {
        BoardOutcome outcome;
        outcome.info = info;
        outcome.status = Status::unreadable;
        if (const auto reason = why.find(info.fpga_serial); reason != why.end()) outcome.message = reason->second;
        report.boards.push_back(std::move(outcome));
        tell(report.boards.back());
    }
    return report;
}

int ProgramAllReport::exit_status() const {
    std::size_t matched = 0;
    for (const auto& b : boards) {
        if (b.status == BoardOutcome::Status::failed || b.status == BoardOutcome::Status::several_files) return 1;
        if (b.status == Status::programmed || b.status == Status::planned || b.status == Status::unchanged) ++matched;
    }
    return matched > 0 ? 0 : 1;
}

std::string ProgramAllReport::text() const {
    std::string out;
    for (const auto& b : boards) out += outcome_line(b, dry_run) + "\n";
    return out + tail();
}

std::string ProgramAllReport::tail() const {
    std::string out;
    const StatusCounts n(boards);
    for (const auto& file : unmatched) out += escaped(fmt::format("{}: names no listed board", file)) + "\n";
    for (const auto& file : names_several)
        out += escaped(fmt::format("{}: names more than one listed board, not used", file)) + "\n";
    for (const auto& link : dangling) out += dangling_line(link) + "\n";

    std::vector<std::string> parts;
    if (dry_run) {
        parts.push_back(fmt::format("{} would be programmed", plural(n[Status::planned], "board", "boards")));
        if (const auto u = n[Status::unchanged]; u > 0)
            parts.push_back(
                fmt::format("{} {}", u, u == 1 ? "holds its license already" : "hold their licenses already"));
    } else {
        const auto matched = n[Status::programmed] + n[Status::unchanged] + n[Status::failed];
        parts.push_back(fmt::format("{} of {} programmed", n[Status::programmed],
                                    plural(matched, "matched board", "matched boards")));
        if (const auto u = n[Status::unchanged]; u > 0)
            parts.push_back(fmt::format("{} {} (nothing written)", u,
                                        u == 1 ? "held its license already" : "held their licenses already"));
    }
    for (auto& part : unlicensed_parts(n)) parts.push_back(std::move(part));
    if (!unmatched.empty())
        parts.push_back(fmt::format("{} no listed board", plural(unmatched.size(), "file names", "files name")));
    if (!names_several.empty())
        parts.push_back(
            fmt::format("{} more than one board", plural(names_several.size(), "file names", "files name")));
    if (!dangling.empty()) parts.push_back(dangling_summary(dangling.size()));
    out += fmt::format("{}\n", fmt::join(parts, ", "));
    return out;
}

nlohmann::json ProgramAllReport::as_json() const {
    nlohmann::json list = nlohmann::json::array();
    nlohmann::json summary{{"programmed", 0}, {"unchanged", 0},     {"failed", 0},    {"planned", 0},
                           {"no_file", 0},    {"several_files", 0}, {"unreadable", 0}};
    for (const auto& b : boards) {
        summary[status_key(b.status)] = summary[status_key(b.status)].get<int>() + 1;
        list.push_back(outcome_json(b));
    }
    summary["unmatched"] = unmatched.size();
    summary["names_several"] = names_several.size();
    summary["dangling"] = dangling.size();
    return {{"dry_run", dry_run},   {"boards", list},     {"unmatched", unmatched},  {"names_several", names_several},
            {"dangling", dangling}, {"summary", summary}, {"ok", exit_status() == 0}};
}

}  // namespace uvix_cli
