// Simulated boards for one test: a config file with its own trace and state files,
// named through FRONTPANEL_SIM_CONFIG, a resources folder with a stand-in bitfile, and
// a state folder of its own, so the backups and the journal of the operations under test
// never reach the user's ~/.local/state, and a lock folder of its own, so tests that run
// side by side never wait for each other's boards. quick() hands them to an operation; a
// uvix-license run finds them through the XDG_STATE_HOME and VELKOR_LOCK_FOLDER set here.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include <uvix/operations.h>

#include <unistd.h>

#include "boards.h"
#include "scratch.h"
#include "quick_timing.h"
#include "records.h"

class SimBoards {
public:
    // `settings` are further keys of the config, such as "claim" or "trace_pid".
    explicit SimBoards(nlohmann::json boards, const nlohmann::json& settings = nlohmann::json::object()) {
        dir_ = scratch_folder("velkor-sim-");
        std::filesystem::create_directories(dir_ / "resources");
        std::ofstream(dir_ / "resources" / "zr7310a75.bit") << "stand-in design\n";
        std::filesystem::create_directories(dir_ / "locks");
        for (auto& entry : boards) entry = with_board_settings(std::move(entry));
        nlohmann::json config{{"trace", trace_path()}, {"state", state_path()}, {"boards", std::move(boards)}};
        config.update(settings);
        std::ofstream(dir_ / "boards.json") << config.dump(2);
        ::setenv("FRONTPANEL_SIM_CONFIG", (dir_ / "boards.json").c_str(), 1);
        std::filesystem::create_directories(dir_ / "state-home");
        ::setenv("XDG_STATE_HOME", (dir_ / "state-home").c_str(), 1);
        ::setenv("VELKOR_LOCK_FOLDER", lock_folder().c_str(), 1);
    }
    ~SimBoards() {
        ::unsetenv("FRONTPANEL_SIM_CONFIG");
        ::unsetenv("XDG_STATE_HOME");
        ::unsetenv("VELKOR_LOCK_FOLDER");
        std::error_code ec;
        std::filesystem::remove_all(dir_, ec);
    }
    SimBoards(const SimBoards&) = delete;
    SimBoards& operator=(const SimBoards&) = delete;

    std::string resources() const { return (dir_ / "resources").string(); }
    std::string bitfile() const { return (dir_ / "resources" / "zr7310a75.bit").string(); }
    std::string trace_path() const { return (dir_ / "trace.log").string(); }
    std::string state_path() const { return (dir_ / "state.json").string(); }
    std::string config_path() const { return (dir_ / "boards.json").string(); }
    // The XDG_STATE_HOME the operations see, and the state folder inside it.
    std::filesystem::path state_home() const { return dir_ / "state-home"; }
    std::filesystem::path state_folder() const { return state_home() / "velkor-license-updater"; }

    // The folder of the boards' lock files that quick() names, of this test alone.
    std::filesystem::path lock_folder() const { return dir_ / "locks"; }

    // The options of an operation on these boards: short waits, this state folder, these
    // lock files.
    uvix::OperationOptions quick() const {
        return {.timing = quick_timing, .state_folder = state_folder(), .lock_folder = lock_folder()};
    }

    // Trace lines with the handle numbers dropped, so sequences read the same whatever
    // other handles the process made before.
    std::vector<std::string> calls() const {
        std::vector<std::string> lines;
        std::ifstream in(trace_path());
        for (std::string line; std::getline(in, line);) lines.push_back(line.substr(line.find(' ') + 1));
        return lines;
    }
    std::vector<std::string> raw_trace() const {
        std::vector<std::string> lines;
        std::ifstream in(trace_path());
        for (std::string line; std::getline(in, line);) lines.push_back(line);
        return lines;
    }
    void clear_trace() const { std::ofstream(trace_path(), std::ios::trunc); }

    // The config area of a board as the state file holds it ("" when never saved).
    std::string area(const std::string& serial) const {
        std::ifstream in(state_path());
        if (!in) return "";
        const auto state = nlohmann::json::parse(in, nullptr, false);
        return state.is_object() && state.contains(serial) ? state[serial].get<std::string>() : "";
    }

private:
    std::filesystem::path dir_;
};
