// uvix-license watch: waits for boards, with FrontPanel's device list alone (no board is
// opened while it waits), and licenses each newly attached board that one of the files
// names, through the same compared, backed-up, verified Program as program-all.
#pragma once

#include <chrono>
#include <filesystem>
#include <functional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>
#include <uvix/operations.h>

#include "program_all.h"

namespace uvix_cli {

struct WatchOptions {
    bool rewrite = false;  // write also a board that already holds its licence
    uvix::Timing timing = {};
    std::filesystem::path state_folder = {};
    std::filesystem::path lock_folder = {};
    std::chrono::milliseconds poll = std::chrono::milliseconds(500);  // between two looks at the device list
    std::vector<std::string> dangling = {};  // the folders' links to nothing: said first, and in the report
    // Asked between looks; true ends the watch once the boards being licensed are done.
    std::function<bool()> stop = [] { return false; };
    // What happens, as it happens, one call at a time: a board attached, licensed,
    // left alone or gone ("2140000A1B: attached", a report line, "Board 2140000A1B: unplugged").
    std::function<void(const std::string&)> on_line = {};
    BoardObserver observer = {};
    uvix::UsbPlaces usb = {};  // where a board that another process holds open is seen
};

struct WatchReport {
    std::vector<BoardOutcome> boards;   // every board handled, in the order each was done
    std::vector<std::string> dangling;  // links in the folders that lead to no file, left out

    // 0 when every board that a file names was licensed (programmed, or holding its
    // licence already) at its last attachment; 1 otherwise.
    int exit_status() const;
    std::string summary() const;  // one line
    nlohmann::json as_json() const;
};

// Watches until options.stop() says so, then waits for the Programs that run.
WatchReport watch(std::string_view resource_path, std::span<const std::string> files, const WatchOptions& options);

}  // namespace uvix_cli
