// The simulated boards and where the simulator writes, as read from the JSON config.
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include <uvix/registers.h>

namespace fpsim {

// The library's default timeout of a USB transfer or an FPGA configuration.
inline constexpr int library_timeout_ms = 10000;

struct Timing {
    int configure_ms = 0;                 // how long ConfigureFPGA takes
    int idle_after_ms = 0;                // MCU busy after a configuration, before it reads idle
    int busy_ms = 0;                      // MCU busy after each trigger, before it reads done
    int ack_ms = 0;                       // after a trigger of the MCU, how long until the MCU takes it
    int timeout_ms = library_timeout_ms;  // how long a stalled call lasts before it answers Timeout
};

// The host interface of the board: the rules a pipe transfer's length and block size
// must follow.
enum class Interface { usb3, usb2 };

// The claim an open makes on the board: exclusive, as a USB claim; or shared, where
// every open succeeds and several handles (of this or other processes) talk to it.
enum class Claim { exclusive, shared };

// One FrontPanel call of the board that stops answering: after `skip` calls of that name
// on the board that answer as usual, `count` of them (0: all later ones) wait the
// library's timeout and answer Timeout.
struct Stall {
    std::string call;
    int skip = 0;
    int count = 1;
};

struct Faults {
    int open_result = 0;
    int configure_result = 0;
    int frontpanel_enabled = 1;
    bool stuck_busy = false;
    bool never_done = false;
    std::uint32_t write_result = 0;
    bool pipe_in_short = false;
    bool block_pipe_in_short = false;
    bool pipe_out_short = false;
    std::uint32_t reset_status = 0;
    bool corrupt_readback = false;
    int corrupt_reads = 0;   // this many reads deliver a damaged first byte
    int corrupt_writes = 0;  // this many committed writes store a damaged record
    int spared_reads = 0;    // the read faults above spare this many reads first
    std::optional<Stall> stall;
};

// Random faults: each call on the board fails with probability `rate`, as decided by a
// pseudo-random stream that starts from `seed`.
struct Chaos {
    std::uint64_t seed = 0;
    double rate = 0;  // 0 to 1
};

struct BoardConfig {
    std::string serial;
    int model = uvix::registers::model;
    std::uint32_t device_serial = 0;
    std::uint32_t capability_word = 0;
    std::map<int, std::uint32_t> words;  // further wire-outs: endpoint -> value
    std::vector<std::uint8_t> config_area = std::vector<std::uint8_t>(uvix::registers::config_area_size);
    Interface interface = Interface::usb3;
    std::string fpga;  // the FPGA part a Xilinx bitfile must name; empty: any
    Timing timing;
    Faults faults;
    std::optional<Chaos> chaos;
};

struct Config {
    std::string trace;       // file that every call appends a line to; empty: no trace
    bool trace_pid = false;  // each trace line names the process: "<pid>/h<N> ..."
    std::string state;       // file that keeps config areas across processes; empty: none
    Claim claim = Claim::exclusive;
    std::vector<BoardConfig> boards;
};

struct ConfigError : std::runtime_error {
    using std::runtime_error::runtime_error;
};

// Relative trace and state paths are taken relative to base_dir. Throws ConfigError
// naming the offending field.
Config parse_config(std::string_view text, const std::string& base_dir);

// The pair of boards a development build shows when no config is named.
Config default_config();

// What FRONTPANEL_SIM_CONFIG names at this moment: the file's text, or why it cannot be
// read. An unset or empty variable names nothing, which stands for the default boards.
struct ConfigSource {
    std::string path;
    std::string text;
    std::string read_error;

    static ConfigSource from_environment();
    bool operator==(const ConfigSource&) const = default;
};

// The boards of a source. One that cannot be used gives no boards and one line on
// standard error.
Config load_config(const ConfigSource& source);

std::string to_hex(const std::vector<std::uint8_t>& bytes);
std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text);

}  // namespace fpsim
