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
        p.wire_out(0x22);
        auto wire = reversed_words(record(round));
        p.pipe_in(0x88, 528, wire.data());
        p.set_wire_in(0x00, 0x20, 0x20);
        p.update_wire_ins();
        p.trigger(0x48, 2);
        p.trigger(0x48, 4);
        p.update_wire_outs();
        p.wire_out(0x37);
        std::vector<unsigned char> filler(528, 0x58), out(528, 0xEE);
        p.block_pipe_in(0x88, 16, 528, filler.data());
        p.set_wire_in(0x00, 0, 0xFFFFFFFF);
        p.update_wire_ins();
        p.trigger(0x48, 2);
        p.pipe_out(0xB0, 256, out.data());
        p.block_pipe_out(0xB0, 16, 272, out.data() + 256);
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
