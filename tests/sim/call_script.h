// A fixed sequence of every FrontPanel call on one board, with no waits, so the calls it
// makes depend on nothing but the board's answers; and the trace lines of each handle.
#pragma once

#include "mcu.h"
#include "support.h"

#include <map>
#include <string>
#include <vector>

namespace simtest {

// Each round opens the board, lists, loads the design, writes a record and reads the area
// back. Returns what each round's read delivered, so a flipped byte shows too.
inline std::vector<std::vector<unsigned char>> run_script(fpsim::Simulator& sim, const std::string& serial,
                                                          const std::string& bitfile, int rounds) {
    SimPort p(sim);
    auto& h = p.handle();
    std::vector<std::vector<unsigned char>> reads;
    for (int round = 0; round < rounds; ++round) {
        p.open(serial);
        char listed[11];
        sim.device_count(h);
        sim.device_list_model(h, 0);
        sim.device_list_serial(h, 0, listed);
        p.reset();
        p.configure(bitfile);
        p.frontpanel_enabled();
        p.update_wire_outs();
        p.wire_out(ep::status);
        auto wire = reverse_words(record(round));
        p.pipe_in(ep::pipe_in, 528, wire.data());
        p.set_wire_in(ep::write_control, reg::write_select, reg::write_select);
        p.update_wire_ins();
        p.trigger(ep::trigger, reg::trigger_bit::start);
        p.trigger(ep::trigger, reg::trigger_bit::commit);
        p.update_wire_outs();
        p.wire_out(ep::write_result);
        std::vector<unsigned char> filler(reg::config_area_size, reg::read_filler), out(528, 0xEE);
        p.block_pipe_in(ep::pipe_in, 16, 528, filler.data());
        p.set_wire_in(ep::write_control, 0, 0xFFFFFFFF);
        p.update_wire_ins();
        p.trigger(ep::trigger, reg::trigger_bit::start);
        p.pipe_out(ep::pipe_out, 256, out.data());
        p.block_pipe_out(ep::pipe_out, 16, 272, out.data() + 256);
        reads.push_back(out);
    }
    return reads;
}

// The trace's lines by handle ("h7"), each without its handle number, which counts
// handles across the process.
inline std::map<std::string, std::vector<std::string>> lines_by_handle(const std::vector<std::string>& lines) {
    std::map<std::string, std::vector<std::string>> by_handle;
    for (const auto& line : lines) {
        auto space = line.find(' ');
        by_handle[line.substr(0, space)].push_back(line.substr(space + 1));
    }
    return by_handle;
}

}  // namespace simtest
