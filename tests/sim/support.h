// In-process simulators for tests: a simulator built from a JSON config, and a port
// that owns one handle on it.
#pragma once

#include "boards.h"
#include "simulator.h"
#include "temp_dir.h"

#include <fstream>
#include <iterator>
#include <memory>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace simtest {

inline std::vector<std::string> read_lines(const std::string& path) {
    std::vector<std::string> lines;
    std::ifstream in(path);
    for (std::string line; std::getline(in, line);) lines.push_back(line);
    return lines;
}

inline std::string read_text(const std::string& path) {
    std::ifstream in(path);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

inline std::unique_ptr<fpsim::Simulator> simulator(const nlohmann::json& config) {
    return std::make_unique<fpsim::Simulator>(fpsim::parse_config(config.dump(), ""));
}

// One handle on an in-process simulator, with the calls that mcu.h expects.
class SimPort {
public:
    explicit SimPort(fpsim::Simulator& sim) : sim_(sim), h_(sim.construct()) {}
    ~SimPort() { sim_.destruct(h_); }
    SimPort(const SimPort&) = delete;
    SimPort& operator=(const SimPort&) = delete;

    fpsim::Handle& handle() { return *h_; }

    int open(const std::string& serial) { return sim_.open_by_serial(*h_, serial.c_str()); }
    int configure(const std::string& path) { return sim_.configure_fpga(*h_, path.c_str()); }
    int reset() { return sim_.reset_fpga(*h_); }
    int frontpanel_enabled() { return sim_.is_frontpanel_enabled(*h_); }
    int set_wire_in(int ep, unsigned long value, unsigned long mask) {
        return sim_.set_wire_in_value(*h_, ep, value, mask);
    }
    int update_wire_ins() { return sim_.update_wire_ins(*h_); }
    int update_wire_outs() { return sim_.update_wire_outs(*h_); }
    unsigned long wire_out(int ep) { return sim_.wire_out_value(*h_, ep); }
    int trigger(int ep, int bit) { return sim_.activate_trigger_in(*h_, ep, bit); }
    long pipe_in(int ep, long length, const unsigned char* data) {
        return sim_.write_to_pipe_in(*h_, ep, length, data);
    }
    long block_pipe_in(int ep, int block, long length, const unsigned char* data) {
        return sim_.write_to_block_pipe_in(*h_, ep, block, length, data);
    }
    long pipe_out(int ep, long length, unsigned char* data) { return sim_.read_from_pipe_out(*h_, ep, length, data); }
    long block_pipe_out(int ep, int block, long length, unsigned char* data) {
        return sim_.read_from_block_pipe_out(*h_, ep, block, length, data);
    }

private:
    fpsim::Simulator& sim_;
    fpsim::Handle* h_;
};

}  // namespace simtest
