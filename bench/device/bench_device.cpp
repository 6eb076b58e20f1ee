// Wall time of the device operations on two simulated boards with zero timing, less the
// pauses the protocol itself mandates (1 s before a listing, 500 ms inside a write): what
// is left is the device layer's own overhead: for an upload, its backup (the area read
// twice, an fsync'ed file and folder) and its two journal lines (the start line before
// the write and the closing line: flock, write, fsync each); for a download, its one read
// of the area and its journal line. Then a Program's wall time alone, on both boards at
// once, and with an observer of its steps. Then program-all of three boards, one after
// another, against what it is made of: one listing of the three and three Programs. Last,
// program-all of eight boards with the board's own timing (configuring, the MCU's waits)
// and the protocol's own waits, with --jobs 1 and with all boards at once, each as a ratio
// to program-all of one of them, measured in the same run. First, what the look for
// another program that holds a board open costs each open: in a sysfs of 16 USB devices
// of other vendors (every simulated board's case), and with the board's own device there,
// not held, which reads this system's whole /proc.
#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <span>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <unistd.h>

#include <uvix/board_users.h>
#include <uvix/operations.h>

#include "program_all.h"

namespace {

// The median overhead in ms.
double report(const char* name, int runs, double mandated_ms, const std::function<void()>& op) {
    std::vector<double> ms;
    for (int i = 0; i < runs; ++i) {
        const auto start = std::chrono::steady_clock::now();
        op();
        ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count() -
                     mandated_ms);
    }
    std::sort(ms.begin(), ms.end());
    fmt::print("{:<16} runs {:>3}  overhead median {:7.3f} ms  max {:7.3f} ms  (mandated pause {:.0f} ms)\n", name,
               runs, ms[ms.size() / 2], ms.back(), mandated_ms);
    return ms[ms.size() / 2];
}

}  // namespace

int main(int argc, char** argv) {
    const int runs = argc > 1 ? std::max(1, std::atoi(argv[1])) : 20;
    const auto dir = std::filesystem::temp_directory_path() / fmt::format("velkor-bench-{}", ::getpid());
    std::filesystem::create_directories(dir / "resources");
    std::ofstream(dir / "resources" / "zr7310a75.bit") << "stand-in\n";
    const nlohmann::json config{
        {"boards",
         {{{"serial", "2140000A1B"}, {"capability_word", "0x08080000"}, {"device_serial", 0x1A2B}},
          {{"serial", "2140000C3D"}, {"capability_word", "0x10020100"}, {"device_serial", 0x3C4D}}}}};
    std::ofstream(dir / "boards.json") << config.dump();
    ::setenv("FRONTPANEL_SIM_CONFIG", (dir / "boards.json").c_str(), 1);
    // The board's own waits; the backups and the journal stay in the bench's folder.
    const uvix::OperationOptions options{.state_folder = dir / "state" / "velkor-license-updater"};

    // A sysfs of 16 USB devices of other vendors, and one with the board's device too.
    const auto usb_device = [](const std::filesystem::path& sys, int n, const char* vendor, const char* serial) {
        const auto device = sys / "bus/usb/devices" / fmt::format("1-{}", n);
        std::filesystem::create_directories(device);
        for (const auto& [name, value] : {std::pair{"idVendor", vendor},
                                          {"idProduct", "0001"},
                                          {"busnum", "1"},
                                          {"devnum", nullptr},
                                          {"serial", serial}})
            std::ofstream(device / name) << (value ? value : std::to_string(n).c_str()) << '\n';
    };
    for (int n = 1; n <= 16; ++n) {
        usb_device(dir / "sys-others", n, "1d6b", "0000:00:14.0");
        usb_device(dir / "sys-board", n, "1d6b", "0000:00:14.0");
    }
    usb_device(dir / "sys-board", 17, "151f", "2140000A1B");
    report("no board device", 200, 0, [&] {
        if (uvix::board_user("2140000A1B", {.sysfs = dir / "sys-others"})) std::abort();
    });
    report("board not held", 200, 0, [&] {
        if (uvix::board_user("2140000A1B", {.sysfs = dir / "sys-board"})) std::abort();
    });

    const auto resources = (dir / "resources").string();
    std::string licence;
    for (int i = 0; i < 528; ++i) licence += fmt::format("{:02x}", i & 0xFF);

    report("get_uvix_info", runs, 1000, [&] {
        if (uvix::get_uvix_info(resources, options).value.size() != 2) std::abort();
    });
    report("upload_license", runs, 500, [&] {
        if (!uvix::upload_license(resources, licence, "2140000A1B", options).ok()) std::abort();
    });
    report("read_license", runs, 0, [&] {
        if (uvix::read_license(resources, "2140000A1B", options).value.record != licence) std::abort();
    });
    const double without = report("program (none)", runs, 500, [&] {
        if (!uvix::upload_license(resources, licence, "2140000C3D", options).ok()) std::abort();
    });
    // The same Program on both boards at once: as long as one, since a board waits only
    // for its own operations.
    const double both = report("program (2 at once)", runs, 500, [&] {
        auto other = std::async(std::launch::async,
                                [&] { return uvix::upload_license(resources, licence, "2140000A1B", options).ok(); });
        if (!uvix::upload_license(resources, licence, "2140000C3D", options).ok() || !other.get()) std::abort();
    });
    fmt::print("two boards at once less one: {:+.3f} ms (medians)\n", both - without);
    int steps = 0;
    const uvix::OperationOptions observed{.source = "bench.hex",
                                          .observer = [&](const uvix::Progress&) { ++steps; },
                                          .state_folder = options.state_folder};
    const double with = report("program (observer)", runs, 500, [&] {
        if (!uvix::upload_license(resources, licence, "2140000C3D", observed).ok()) std::abort();
    });
    if (steps != 8 * runs) std::abort();
    fmt::print("observer's cost: {:+.3f} ms (median with minus median without)\n", with - without);

    // Three boards, a licence file named by each.
    const nlohmann::json three{
        {"boards",
         {{{"serial", "2140000A1B"}, {"capability_word", "0x08080000"}, {"device_serial", 0x1A2B}},
          {{"serial", "2140000C3D"}, {"capability_word", "0x10020100"}, {"device_serial", 0x3C4D}},
          {{"serial", "2140000E5F"}, {"capability_word", "0x08080000"}, {"device_serial", 0x5E6F}}}}};
    std::ofstream(dir / "three.json") << three.dump();
    ::setenv("FRONTPANEL_SIM_CONFIG", (dir / "three.json").c_str(), 1);
    std::vector<std::string> files;
    for (const char* serial : {"1A2B", "3C4D", "5E6F"}) {
        files.push_back((dir / fmt::format("license_{}.hex", serial)).string());
        std::ofstream(files.back()) << licence;
    }
    const double listing = report("listing (3)", runs, 1000, [&] {
        if (uvix::get_uvix_info(resources, options).value.size() != 3) std::abort();
    });
    const double one = report("program (of 3)", runs, 500, [&] {
        if (!uvix::upload_license(resources, licence, "2140000E5F", options).ok()) std::abort();
    });
    const double all = report("program-all (3)", runs, 1000 + 3 * 500, [&] {
        const uvix_cli::ProgramAllOptions sequential{.rewrite = true, .jobs = 1, .state_folder = options.state_folder};
        if (uvix_cli::program_all(resources, files, sequential).exit_status() != 0) std::abort();
    });
    fmt::print("program-all of 3 boards less one listing and 3 Programs: {:+.3f} ms (medians)\n",
               all - (listing + 3 * one));

    // Eight boards as the simulator's built-in ones time themselves.
    nlohmann::json eight = {{"boards", nlohmann::json::array()}};
    std::vector<std::string> eight_files;
    for (int i = 1; i <= 8; ++i) {
        eight["boards"].push_back({{"serial", fmt::format("21400001{:02X}", i)},
                                   {"capability_word", "0x08080000"},
                                   {"device_serial", 0x1A00 + i},
                                   {"timing", {{"configure_ms", 150}, {"idle_after_ms", 100}, {"busy_ms", 30}}}});
        eight_files.push_back((dir / fmt::format("license_{:04X}.hex", 0x1A00 + i)).string());
        std::ofstream(eight_files.back()) << licence;
    }
    std::ofstream(dir / "eight.json") << eight.dump();
    std::ofstream(dir / "first.json") << nlohmann::json{{"boards", {eight["boards"][0]}}}.dump();
    // The whole program-all of the first `boards` boards attached: the listing (its pause
    // and opens) and the Programs, each board written each time (--rewrite).
    const auto wall = [&](std::size_t boards, std::size_t jobs) {
        ::setenv("FRONTPANEL_SIM_CONFIG", (dir / (boards == 1 ? "first.json" : "eight.json")).c_str(), 1);
        std::vector<double> ms;
        for (int i = 0; i < 3; ++i) {
            const auto start = std::chrono::steady_clock::now();
            const uvix_cli::ProgramAllOptions all_options{
                .rewrite = true, .jobs = jobs, .state_folder = options.state_folder};
            const auto report = uvix_cli::program_all(resources, std::span(eight_files).first(boards), all_options);
            if (report.exit_status() != 0) std::abort();
            ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
        }
        std::sort(ms.begin(), ms.end());
        return ms[ms.size() / 2];
    };
    // One board attached and programmed, then all eight.
    const double one_board = wall(1, 0);
    const double all_jobs = wall(8, 0), one_job = wall(8, 1);
    fmt::print(
        "program-all, 8 boards: one of them {:.0f} ms; all 8 at once {:.0f} ms, {:.2f}x; --jobs 1 {:.0f} ms, "
        "{:.2f}x (medians of 3)\n",
        one_board, all_jobs, all_jobs / one_board, one_job, one_job / one_board);
    std::filesystem::remove_all(dir);
}
