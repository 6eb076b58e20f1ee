// The simulator's config text -> boards: a text is either refused with a ConfigError
// (and nothing else) or gives boards within the documented ranges, and those boards,
// written back as a config, read as themselves.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

#include <nlohmann/json.hpp>

#include "config.h"

// A property that does not hold: which one, then the crash libFuzzer records.
#define check(condition)  \
    ((condition) ? void() \
                 : (std::fprintf(stderr, "%s:%d: %s does not hold\n", __FILE__, __LINE__, #condition), std::abort()))

namespace {

std::string hex_number(std::uint64_t value) {
    static constexpr char digits[] = "0123456789ABCDEF";
    std::string text;
    do text.insert(text.begin(), digits[value & 0xF]), value >>= 4;
    while (value);
    return "0x" + text;
}

// A config that reads as `config`, using both number forms and both cases of hex.
nlohmann::json write_config(const fpsim::Config& config) {
    using nlohmann::json;
    json boards = json::array();
    for (const auto& b : config.boards) {
        json words = json::object();
        for (const auto& [endpoint, value] : b.words) words[hex_number(static_cast<std::uint64_t>(endpoint))] = value;
        std::string area = fpsim::to_hex(b.config_area);
        for (std::size_t i = 0; i < area.size(); i += 3)
            if (area[i] >= 'a') area[i] = static_cast<char>(area[i] - 'a' + 'A');
        const fpsim::Faults& f = b.faults;
        json board{
            {"serial", b.serial},
            {"model", b.model},
            {"device_serial", hex_number(b.device_serial)},
            {"capability_word", b.capability_word},
            {"words", words},
            {"config_area", area},
            {"timing",
             {{"configure_ms", b.timing.configure_ms},
              {"idle_after_ms", b.timing.idle_after_ms},
              {"busy_ms", b.timing.busy_ms}}},
            {"faults",
             {{"open_result", f.open_result},
              {"configure_result", f.configure_result},
              {"frontpanel_enabled", f.frontpanel_enabled},
              {"stuck_busy", f.stuck_busy},
              {"never_done", f.never_done},
              {"write_result", hex_number(f.write_result)},
              {"pipe_in_short", f.pipe_in_short},
              {"block_pipe_in_short", f.block_pipe_in_short},
              {"pipe_out_short", f.pipe_out_short},
              {"reset_status", f.reset_status},
              {"corrupt_readback", f.corrupt_readback},
              {"corrupt_writes", f.corrupt_writes}}},
        };
        if (b.chaos) board["chaos"] = {{"seed", hex_number(b.chaos->seed)}, {"rate", b.chaos->rate}};
        boards.push_back(board);
    }
    return {{"trace", config.trace}, {"state", config.state}, {"boards", boards}};
}

bool same_board(const fpsim::BoardConfig& a, const fpsim::BoardConfig& b) {
    const fpsim::Faults &f = a.faults, &g = b.faults;
    return a.serial == b.serial && a.model == b.model && a.device_serial == b.device_serial &&
           a.capability_word == b.capability_word && a.words == b.words && a.config_area == b.config_area &&
           a.timing.configure_ms == b.timing.configure_ms && a.timing.idle_after_ms == b.timing.idle_after_ms &&
           a.timing.busy_ms == b.timing.busy_ms && f.open_result == g.open_result &&
           f.configure_result == g.configure_result && f.frontpanel_enabled == g.frontpanel_enabled &&
           f.stuck_busy == g.stuck_busy && f.never_done == g.never_done && f.write_result == g.write_result &&
           f.pipe_in_short == g.pipe_in_short && f.block_pipe_in_short == g.block_pipe_in_short &&
           f.pipe_out_short == g.pipe_out_short && f.reset_status == g.reset_status &&
           f.corrupt_readback == g.corrupt_readback && f.corrupt_writes == g.corrupt_writes &&
           a.chaos.has_value() == b.chaos.has_value() &&
           (!a.chaos || (a.chaos->seed == b.chaos->seed && a.chaos->rate == b.chaos->rate));
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string text(reinterpret_cast<const char*>(data), size);
    fpsim::Config config;
    try {
        config = fpsim::parse_config(text, "/base");
    } catch (const fpsim::ConfigError& e) {
        check(*e.what() != '\0');
        return 0;
    }
    // Relative paths are the base folder's.
    for (const std::string* path : {&config.trace, &config.state}) check(path->empty() || path->front() == '/');
    for (const auto& b : config.boards) {
        check(!b.serial.empty() && b.config_area.size() == uvix::registers::config_area_size);
        check(b.timing.configure_ms >= 0 && b.timing.idle_after_ms >= 0 && b.timing.busy_ms >= 0);
        for (const auto& [endpoint, value] : b.words)
            check(endpoint >= 0x20 && endpoint <= 0x3F && endpoint != 0x22 && endpoint != 0x31 && endpoint != 0x32 &&
                  endpoint != 0x37);
        if (b.chaos) check(b.chaos->rate >= 0 && b.chaos->rate <= 1);
    }

    const std::string again_text = write_config(config).dump();
    const fpsim::Config again = fpsim::parse_config(again_text, "/elsewhere");  // throws: a finding
    check(again.trace == config.trace && again.state == config.state && again.boards.size() == config.boards.size());
    for (std::size_t i = 0; i < config.boards.size(); ++i) check(same_board(again.boards[i], config.boards[i]));
    return 0;
}
