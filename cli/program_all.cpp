#include "program_all.h"

#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <memory>
#include <set>
#include <system_error>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <uvix/license_names.h>

namespace fs = std::filesystem;

namespace uvix_cli {

namespace {

std::string file_name(const std::string& path) { return fs::path(path).filename().string(); }

std::string board_name(const uvix::UVIXInfo& info) {
    if (info.uvix_type == "Unknown") return fmt::format("Board {}", info.fpga_serial);
    return fmt::format("UVIX {} ({})", info.uvix_serial, info.fpga_serial);
}

const char* status_key(BoardOutcome::Status status) {
    switch (status) {
        case BoardOutcome::Status::programmed:
            return "programmed";
        case BoardOutcome::Status::failed:
            return "failed";
        case BoardOutcome::Status::planned:
            return "planned";
        case BoardOutcome::Status::no_file:
            return "no_file";
        case BoardOutcome::Status::several_files:
            return "several_files";
        case BoardOutcome::Status::unreadable:
            return "unreadable";
    }
    return "";
}

std::string plural(std::size_t n, std::string_view one, std::string_view many) {
    return fmt::format("{} {}", n, n == 1 ? one : many);
}

}  // namespace

std::optional<std::string> read_license_file(const std::string& path) {
    std::unique_ptr<std::FILE, decltype(&std::fclose)> file(std::fopen(path.c_str(), "rb"), &std::fclose);
    if (!file) return std::nullopt;
    std::string text;
    char chunk[65536];
    while (std::size_t n = std::fread(chunk, 1, sizeof chunk, file.get())) text.append(chunk, n);
    if (std::ferror(file.get())) return std::nullopt;
    return text;
}

std::vector<std::string> collect_license_files(std::span<const std::string> paths) {
    std::vector<std::string> files;
    std::set<fs::path> seen;
    const auto add = [&](const fs::path& path) {
        std::error_code ec;
        auto canonical = fs::weakly_canonical(path, ec);
        if (ec) canonical = path;
        if (seen.insert(canonical).second) files.push_back(path.string());
    };
    for (const auto& path : paths) {
        std::error_code ec;
        const auto status = fs::status(path, ec);
        if (fs::is_directory(status)) {
            std::vector<fs::path> inside;
            for (const auto& entry : fs::directory_iterator(path, ec))
                if (uvix::has_license_suffix(entry.path().filename().string()) && entry.is_regular_file(ec))
                    inside.push_back(entry.path());
            if (ec) throw PathError{fmt::format("cannot read the folder {}: {}", path, ec.message())};
            std::sort(inside.begin(), inside.end());
            for (const auto& file : inside) add(file);
        } else if (fs::exists(status)) {
            add(path);
        } else {
            throw PathError{fmt::format("no such file or folder: {}", path)};
        }
    }
    return files;
}

ProgramAllReport program_all(std::string_view resource_path, std::span<const std::string> files,
                             const ProgramAllOptions& options) {
    ProgramAllReport report;
    report.dry_run = options.dry_run;
    const auto boards = uvix::get_uvix_info(resource_path, {.timing = options.timing}).value;
    const auto plan = uvix::plan_licenses(boards, files);
    report.unmatched = plan.unmatched;
    report.names_several = plan.names_several;

    for (const auto& planned : plan.boards) {
        BoardOutcome outcome;
        outcome.info = planned.info;
        outcome.files = planned.files;
        if (planned.files.empty()) {
            outcome.status = BoardOutcome::Status::no_file;
        } else if (planned.files.size() > 1) {
            outcome.status = BoardOutcome::Status::several_files;
        } else if (options.dry_run) {
            outcome.status = BoardOutcome::Status::planned;
        } else if (const auto text = read_license_file(planned.files.front()); !text) {
            outcome.status = BoardOutcome::Status::failed;
            outcome.message = fmt::format("cannot read license file {}", planned.files.front());
        } else {
            uvix::OperationOptions program{.source = file_name(planned.files.front()),
                                           .timing = options.timing,
                                           .state_folder = options.state_folder};
            if (options.observer) program.observer = options.observer(planned.info);
            auto done = uvix::upload_license(resource_path, *text, planned.info.fpga_serial, program);
            if (options.done) options.done();
            outcome.status = done.ok() ? BoardOutcome::Status::programmed : BoardOutcome::Status::failed;
            outcome.message = done.message();
            outcome.program = std::move(done.value);
        }
        report.boards.push_back(std::move(outcome));
    }
    for (const auto& info : plan.unreadable) {
        BoardOutcome outcome;
        outcome.info = info;
        outcome.status = BoardOutcome::Status::unreadable;
        report.boards.push_back(std::move(outcome));
    }
    return report;
}

int ProgramAllReport::exit_status() const {
    std::size_t matched = 0;
    for (const auto& b : boards) {
        if (b.status == BoardOutcome::Status::failed || b.status == BoardOutcome::Status::several_files) return 1;
        if (b.status == BoardOutcome::Status::programmed || b.status == BoardOutcome::Status::planned) ++matched;
    }
    return matched > 0 ? 0 : 1;
}

std::string ProgramAllReport::text() const {
    std::string out;
    std::size_t count[6] = {};
    for (const auto& b : boards) {
        ++count[static_cast<int>(b.status)];
        const auto name = board_name(b.info);
        switch (b.status) {
            case BoardOutcome::Status::programmed:
                out += fmt::format("{}: programmed with {}; backup kept: {}\n", name, b.files.front(),
                                   b.program->entry.backup.value_or("-"));
                break;
            case BoardOutcome::Status::planned:
                out += fmt::format("{}: would be programmed with {}\n", name, b.files.front());
                break;
            case BoardOutcome::Status::failed: {
                std::string after;
                if (b.program && b.program->entry.rolled_back)
                    after =
                        *b.program->entry.rolled_back
                            ? " (the board holds its previous license)"
                            : fmt::format(" (the previous license could not be put back: uvix-license restore {} {})",
                                          b.info.fpga_serial, b.program->entry.backup.value_or(""));
                out += fmt::format("{}: failed with {}: {}{}\n", name, b.files.front(), b.message, after);
                break;
            }
            case BoardOutcome::Status::no_file:
                out += fmt::format("{}: no file\n", name);
                break;
            case BoardOutcome::Status::several_files:
                out += fmt::format("{}: more than one file, left alone: {}\n", name, fmt::join(b.files, ", "));
                break;
            case BoardOutcome::Status::unreadable:
                out += fmt::format("{}: could not be opened or read\n", name);
                break;
        }
    }
    for (const auto& file : unmatched) out += fmt::format("{}: names no listed board\n", file);
    for (const auto& file : names_several) out += fmt::format("{}: names more than one listed board, not used\n", file);

    using S = BoardOutcome::Status;
    const auto n = [&](S s) { return count[static_cast<int>(s)]; };
    std::vector<std::string> parts;
    if (dry_run)
        parts.push_back(fmt::format("{} would be programmed", plural(n(S::planned), "board", "boards")));
    else
        parts.push_back(fmt::format("{} of {} programmed", n(S::programmed),
                                    plural(n(S::programmed) + n(S::failed), "matched board", "matched boards")));
    if (n(S::failed) > 0) parts.push_back(fmt::format("{} failed", n(S::failed)));
    if (n(S::no_file) > 0) parts.push_back(fmt::format("{} without a file", n(S::no_file)));
    if (n(S::several_files) > 0) parts.push_back(fmt::format("{} with more than one file", n(S::several_files)));
    if (n(S::unreadable) > 0) parts.push_back(fmt::format("{} could not be read", n(S::unreadable)));
    if (!unmatched.empty())
        parts.push_back(fmt::format("{} no listed board", plural(unmatched.size(), "file names", "files name")));
    if (!names_several.empty())
        parts.push_back(
            fmt::format("{} more than one board", plural(names_several.size(), "file names", "files name")));
    out += fmt::format("{}\n", fmt::join(parts, ", "));
    return out;
}

nlohmann::json ProgramAllReport::as_json() const {
    nlohmann::json list = nlohmann::json::array();
    nlohmann::json summary{{"programmed", 0}, {"failed", 0},        {"planned", 0},
                           {"no_file", 0},    {"several_files", 0}, {"unreadable", 0}};
    for (const auto& b : boards) {
        summary[status_key(b.status)] = summary[status_key(b.status)].get<int>() + 1;
        list.push_back({{"uvix_type", b.info.uvix_type},
                        {"uvix_serial", b.info.uvix_serial},
                        {"fpga_serial", b.info.fpga_serial},
                        {"status", status_key(b.status)},
                        {"files", b.files},
                        {"result", b.message},
                        {"entry", b.program ? nlohmann::json(b.program->entry) : nlohmann::json(nullptr)}});
    }
    summary["unmatched"] = unmatched.size();
    summary["names_several"] = names_several.size();
    return {{"dry_run", dry_run}, {"boards", list},          {"unmatched", unmatched}, {"names_several", names_several},
            {"summary", summary}, {"ok", exit_status() == 0}};
}

}  // namespace uvix_cli
