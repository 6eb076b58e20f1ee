#include "watch.h"

#include <algorithm>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <nlohmann/json.hpp>

#include <uvix/license_names.h>

#include "terminal_text.h"

namespace uvix_cli {

namespace {

using Status = BoardOutcome::Status;

bool licensed(Status status) { return status == Status::programmed || status == Status::unchanged; }

// The waits between two looks at the device list, cut short once `stop` says so.
void pause(const WatchOptions& options) {
    const auto until = std::chrono::steady_clock::now() + options.poll;
    while (!options.stop() && std::chrono::steady_clock::now() < until)
        std::this_thread::sleep_for(std::min<std::chrono::milliseconds>(options.poll, std::chrono::milliseconds(50)));
}

}  // namespace

WatchReport watch(std::string_view resource_path, std::span<const std::string> files, const WatchOptions& options) {
    WatchReport report{.dangling = options.dangling};
    std::mutex lock;                      // the report, the busy and licensed sets, and on_line
    std::set<std::string> busy;           // boards being identified or licensed
    std::set<std::string> licensed_here;  // boards licensed in this watch: left alone when they come back
    const auto say = [&](const std::string& line) {
        if (options.on_line) options.on_line(line);
    };

    // One board, from its identity to its outcome, on a thread of its own.
    const auto handle = [&](std::string serial) {
        BoardOutcome outcome;
        auto found = uvix::identify_board(
            resource_path, serial, {.timing = options.timing, .lock_folder = options.lock_folder, .usb = options.usb});
        if (!found.ok()) {
            outcome.info = unknown_board(serial);
            outcome.status = Status::unreadable;
            outcome.message = found.message();
        } else {
            std::vector<std::string> naming;
            for (const auto& file : files)
                if (uvix::license_names_board(file, found.value.uvix_serial)) naming.push_back(file);
            outcome = license_board(resource_path, found.value, std::move(naming),
                                    {.rewrite = options.rewrite,
                                     .timing = options.timing,
                                     .state_folder = options.state_folder,
                                     .lock_folder = options.lock_folder,
                                     .usb = options.usb},
                                    options.observer);
        }
        std::lock_guard guard(lock);
        say(outcome_line(outcome, false) + (outcome.status == Status::no_file ? "; left alone" : ""));
        if (licensed(outcome.status)) licensed_here.insert(serial);
        busy.erase(serial);
        report.boards.push_back(std::move(outcome));
    };

    for (const auto& link : report.dangling) say(dangling_line(link));

    // The thread of each board being handled, joined once it is done, so that a long
    // watch keeps no finished threads.
    std::map<std::string, std::jthread> running;
    std::set<std::string> present;
    while (!options.stop()) {
        const auto listed = uvix::list_serials();
        std::vector<std::jthread> done;
        if (listed.ok()) {
            const std::set<std::string> now(listed.value.begin(), listed.value.end());
            std::lock_guard guard(lock);
            for (auto it = running.begin(); it != running.end();) {
                if (busy.contains(it->first)) {
                    ++it;
                } else {
                    done.push_back(std::move(it->second));
                    it = running.erase(it);
                }
            }
            for (const auto& serial : listed.value) {
                if (present.contains(serial) || busy.contains(serial)) continue;
                if (licensed_here.contains(serial)) {
                    say(fmt::format("Board {}: attached again; licensed already in this watch, left alone",
                                    escaped(serial)));
                    continue;
                }
                say(fmt::format("Board {}: attached", escaped(serial)));
                busy.insert(serial);
                if (auto old = running.find(serial); old != running.end()) done.push_back(std::move(old->second));
                running.insert_or_assign(serial, std::jthread(handle, serial));
            }
            for (const auto& serial : present)
                if (!now.contains(serial)) say(fmt::format("Board {}: unplugged", escaped(serial)));
            present = now;
        }
        done.clear();  // joined outside the lock: each has ended or is ending
        pause(options);
    }
    running.clear();  // joins: a Program that runs is never cut short
    return report;
}

int WatchReport::exit_status() const {
    // A board's last outcome decides for it.
    std::map<std::string, Status> last;
    for (const auto& b : boards) last[b.info.fpga_serial] = b.status;
    for (const auto& [serial, status] : last)
        if (status == Status::failed || status == Status::several_files) return 1;
    return 0;
}

std::string WatchReport::summary() const {
    const StatusCounts n(boards);
    const auto licensed = n[Status::programmed] + n[Status::unchanged];
    const auto matched = licensed + n[Status::failed];
    std::vector<std::string> parts{
        fmt::format("{} of {} matched {} licensed", licensed, matched, matched == 1 ? "board" : "boards")};
    if (licensed > 0)
        parts.back() += fmt::format(" ({} programmed, {} held {} already)", n[Status::programmed], n[Status::unchanged],
                                    n[Status::unchanged] == 1 ? "its license" : "their licenses");
    for (auto& part : unlicensed_parts(n)) parts.push_back(std::move(part));
    if (!dangling.empty()) parts.push_back(dangling_summary(dangling.size()));
    return fmt::format("{}", fmt::join(parts, ", "));
}

nlohmann::json WatchReport::as_json() const {
    nlohmann::json list = nlohmann::json::array();
    for (const auto& b : boards) list.push_back(outcome_json(b));
    return {{"boards", list}, {"dangling", dangling}, {"summary", summary()}, {"ok", exit_status() == 0}};
}

}  // namespace uvix_cli
