#include "config.h"

#include "files.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <initializer_list>
#include <utility>

namespace fpsim {
namespace {

using nlohmann::json;

[[noreturn]] void fail(const std::string& where, const std::string& what) { throw ConfigError(where + ": " + what); }

// Typos in a test's config must not pass silently as "no fault".
void only_keys(const json& object, const std::string& where, std::initializer_list<const char*> keys) {
    if (!object.is_object()) fail(where, "expected an object");
    for (const auto& item : object.items()) {
        const std::string& key = item.key();
        if (std::none_of(keys.begin(), keys.end(), [&key](const char* k) { return key == k; }))
            fail(where, "unknown key \"" + key + "\"");
    }
}

int hex_digit(char c) {
    return c >= '0' && c <= '9'   ? c - '0'
           : c >= 'a' && c <= 'f' ? c - 'a' + 10
           : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                  : -1;
}

// "0x" and one to sixteen hex digits.
std::optional<std::uint64_t> parse_hex_number(std::string_view text) {
    if (text.size() < 3 || text.size() > 18 || text[0] != '0' || (text[1] != 'x' && text[1] != 'X'))
        return std::nullopt;
    std::uint64_t value = 0;
    for (char c : text.substr(2)) {
        int digit = hex_digit(c);
        if (digit < 0) return std::nullopt;
        value = value << 4 | static_cast<std::uint64_t>(digit);
    }
    return value;
}

// A JSON integer or a "0x..." string, within the range of T.
template <class T>
T number(const json& value, const std::string& where) {
    constexpr const char* expected = "expected an integer or a \"0x...\" string";
    std::optional<std::uint64_t> unsigned_value;
    std::int64_t signed_value = 0;
    if (value.is_number_unsigned()) {
        unsigned_value = value.get<std::uint64_t>();
    } else if (value.is_number_integer()) {
        signed_value = value.get<std::int64_t>();
    } else if (value.is_string()) {
        unsigned_value = parse_hex_number(value.get_ref<const std::string&>());
        if (!unsigned_value) fail(where, expected);
    } else {
        fail(where, expected);
    }
    if (unsigned_value ? !std::in_range<T>(*unsigned_value) : !std::in_range<T>(signed_value))
        fail(where, "out of range");
    return unsigned_value ? static_cast<T>(*unsigned_value) : static_cast<T>(signed_value);
}

template <class T>
void optional_number(const json& object, const char* key, const std::string& where, T& out) {
    if (auto it = object.find(key); it != object.end()) out = number<T>(*it, where + "." + key);
}

void optional_duration(const json& object, const char* key, const std::string& where, int& out) {
    optional_number(object, key, where, out);
    if (out < 0) fail(where + "." + key, "must not be negative");
}

void optional_bool(const json& object, const char* key, const std::string& where, bool& out) {
    auto it = object.find(key);
    if (it == object.end()) return;
    if (!it->is_boolean()) fail(where + "." + key, "expected true or false");
    out = it->get<bool>();
}

const std::string* optional_string(const json& object, const char* key, const std::string& where) {
    auto it = object.find(key);
    if (it == object.end()) return nullptr;
    if (!it->is_string()) fail(where + "." + key, "expected a string");
    return &it->get_ref<const std::string&>();
}

std::string resolve(const std::string& path, const std::string& base_dir) {
    if (path.empty() || path.front() == '/' || base_dir.empty()) return path;
    return (std::filesystem::path(base_dir) / path).string();
}

// The calls that cross the USB and so can stall.
constexpr std::initializer_list<const char*> stallable_calls = {
    "ConfigureFPGA", "UpdateWireIns",      "UpdateWireOuts",  "ActivateTriggerIn",
    "WriteToPipeIn", "WriteToBlockPipeIn", "ReadFromPipeOut", "ReadFromBlockPipeOut"};

Stall parse_stall(const json& object, const std::string& where) {
    only_keys(object, where, {"call", "skip", "count"});
    Stall stall;
    const std::string* call = optional_string(object, "call", where);
    if (!call ||
        std::none_of(stallable_calls.begin(), stallable_calls.end(), [&](const char* name) { return *call == name; }))
        fail(where + ".call", "expected the name of a call that crosses the USB, such as \"UpdateWireOuts\"");
    stall.call = *call;
    optional_duration(object, "skip", where, stall.skip);
    optional_duration(object, "count", where, stall.count);
    return stall;
}

BoardConfig parse_board(const json& object, const std::string& where) {
    only_keys(object, where,
              {"serial", "model", "device_serial", "capability_word", "words", "config_area", "interface", "fpga",
               "timing", "faults", "chaos"});
    BoardConfig board;
    const std::string* serial = optional_string(object, "serial", where);
    if (!serial || serial->empty()) fail(where + ".serial", "a non-empty string is required");
    board.serial = *serial;
    optional_number(object, "model", where, board.model);
    optional_number(object, "device_serial", where, board.device_serial);
    optional_number(object, "capability_word", where, board.capability_word);

    if (auto it = object.find("words"); it != object.end()) {
        if (!it->is_object()) fail(where + ".words", "expected an object");
        for (const auto& [key, value] : it->items()) {
            std::string field = where + ".words." + key;
            auto ep = parse_hex_number(key);
            if (!ep || *ep < 0x20 || *ep > 0x3F) fail(field, "expected a wire-out endpoint \"0x20\" to \"0x3F\"");
            if (*ep == 0x22 || *ep == 0x31 || *ep == 0x32 || *ep == 0x37)
                fail(field, "this wire-out is set by the simulated board itself");
            board.words[static_cast<int>(*ep)] = number<std::uint32_t>(value, field);
        }
    }

    if (const std::string* area = optional_string(object, "config_area", where)) {
        auto bytes = from_hex(*area);
        if (!bytes || bytes->size() != uvix::registers::config_area_size)
            fail(where + ".config_area",
                 "expected " + std::to_string(2 * uvix::registers::config_area_size) + " hex digits");
        board.config_area = std::move(*bytes);
    }

    if (const std::string* interface = optional_string(object, "interface", where)) {
        if (*interface == "usb3")
            board.interface = Interface::usb3;
        else if (*interface == "usb2")
            board.interface = Interface::usb2;
        else
            fail(where + ".interface", "expected \"usb3\" or \"usb2\"");
    }
    if (const std::string* fpga = optional_string(object, "fpga", where)) board.fpga = *fpga;

    if (auto it = object.find("timing"); it != object.end()) {
        std::string w = where + ".timing";
        only_keys(*it, w, {"configure_ms", "idle_after_ms", "busy_ms", "ack_ms", "timeout_ms"});
        optional_duration(*it, "configure_ms", w, board.timing.configure_ms);
        optional_duration(*it, "idle_after_ms", w, board.timing.idle_after_ms);
        optional_duration(*it, "busy_ms", w, board.timing.busy_ms);
        optional_duration(*it, "ack_ms", w, board.timing.ack_ms);
        optional_duration(*it, "timeout_ms", w, board.timing.timeout_ms);
    }

    if (auto it = object.find("faults"); it != object.end()) {
        std::string w = where + ".faults";
        Faults& f = board.faults;
        only_keys(*it, w,
                  {"open_result", "configure_result", "frontpanel_enabled", "stuck_busy", "never_done", "write_result",
                   "pipe_in_short", "block_pipe_in_short", "pipe_out_short", "reset_status", "corrupt_readback",
                   "corrupt_reads", "corrupt_writes", "spared_reads", "stall"});
        optional_number(*it, "open_result", w, f.open_result);
        optional_number(*it, "configure_result", w, f.configure_result);
        optional_number(*it, "frontpanel_enabled", w, f.frontpanel_enabled);
        optional_bool(*it, "stuck_busy", w, f.stuck_busy);
        optional_bool(*it, "never_done", w, f.never_done);
        optional_number(*it, "write_result", w, f.write_result);
        optional_bool(*it, "pipe_in_short", w, f.pipe_in_short);
        optional_bool(*it, "block_pipe_in_short", w, f.block_pipe_in_short);
        optional_bool(*it, "pipe_out_short", w, f.pipe_out_short);
        optional_number(*it, "reset_status", w, f.reset_status);
        optional_bool(*it, "corrupt_readback", w, f.corrupt_readback);
        optional_number(*it, "corrupt_reads", w, f.corrupt_reads);
        optional_number(*it, "corrupt_writes", w, f.corrupt_writes);
        optional_number(*it, "spared_reads", w, f.spared_reads);
        if (auto stall = it->find("stall"); stall != it->end()) f.stall = parse_stall(*stall, w + ".stall");
    }

    if (auto it = object.find("chaos"); it != object.end()) {
        std::string w = where + ".chaos";
        only_keys(*it, w, {"seed", "rate"});
        // Both are required: a replay needs the seed, and a rate left out is a typo.
        auto seed = it->find("seed");
        if (seed == it->end()) fail(w + ".seed", "a seed is required");
        auto rate = it->find("rate");
        if (rate == it->end()) fail(w + ".rate", "a rate is required");
        Chaos chaos;
        chaos.seed = number<std::uint64_t>(*seed, w + ".seed");
        if (!rate->is_number()) fail(w + ".rate", "expected a number from 0 to 1");
        chaos.rate = rate->get<double>();
        if (!(chaos.rate >= 0 && chaos.rate <= 1)) fail(w + ".rate", "expected a number from 0 to 1");
        board.chaos = chaos;
    }
    return board;
}

}  // namespace

Config parse_config(std::string_view text, const std::string& base_dir) {
    json root = json::parse(text, nullptr, false);
    if (root.is_discarded()) throw ConfigError("not valid JSON");
    only_keys(root, "config", {"trace", "trace_pid", "state", "claim", "boards"});
    Config config;
    if (const std::string* trace = optional_string(root, "trace", "config")) config.trace = resolve(*trace, base_dir);
    optional_bool(root, "trace_pid", "config", config.trace_pid);
    if (const std::string* state = optional_string(root, "state", "config")) config.state = resolve(*state, base_dir);
    if (const std::string* claim = optional_string(root, "claim", "config")) {
        if (*claim == "exclusive")
            config.claim = Claim::exclusive;
        else if (*claim == "shared")
            config.claim = Claim::shared;
        else
            fail("config.claim", "expected \"exclusive\" or \"shared\"");
    }
    auto boards = root.find("boards");
    if (boards == root.end() || !boards->is_array()) fail("config.boards", "an array is required");
    for (std::size_t i = 0; i < boards->size(); ++i)
        config.boards.push_back(parse_board((*boards)[i], "boards[" + std::to_string(i) + "]"));
    return config;
}

Config default_config() {
    Timing realistic{.configure_ms = 150, .idle_after_ms = 100, .busy_ms = 30};
    Config config;
    BoardConfig one;
    one.serial = "2140000A1B";
    one.device_serial = 0x1A2B;
    one.capability_word = 0x08080000;  // UVIX One, 256 RHD and 128 RHS channels licensed
    one.timing = realistic;
    BoardConfig core;
    core.serial = "2140000C2D";
    core.device_serial = 0x3C4D;
    core.capability_word = 0x10020100;  // UVIX Core, 256 RHD and 32 RHS channels licensed
    core.timing = realistic;
    config.boards = {one, core};
    return config;
}

ConfigSource ConfigSource::from_environment() {
    ConfigSource source;
    const char* path = std::getenv("FRONTPANEL_SIM_CONFIG");
    if (!path || !*path) return source;
    source.path = path;
    try {
        source.text = read_file(source.path);
    } catch (const std::exception& e) {
        source.read_error = e.what();
    }
    return source;
}

Config load_config(const ConfigSource& source) {
    if (source.path.empty()) return default_config();
    try {
        if (!source.read_error.empty()) throw ConfigError(source.read_error);
        return parse_config(source.text, std::filesystem::path(source.path).parent_path().string());
    } catch (const std::exception& e) {
        std::string reason = e.what();
        std::replace(reason.begin(), reason.end(), '\n', ' ');
        std::fprintf(stderr, "frontpanel-sim: cannot use FRONTPANEL_SIM_CONFIG=%s (%s); simulating no boards\n",
                     source.path.c_str(), reason.c_str());
        return Config{};
    }
}

std::string to_hex(const std::vector<std::uint8_t>& bytes) {
    static constexpr char digits[] = "0123456789abcdef";
    std::string text;
    text.reserve(2 * bytes.size());
    for (std::uint8_t b : bytes) {
        text += digits[b >> 4];
        text += digits[b & 0xF];
    }
    return text;
}

std::optional<std::vector<std::uint8_t>> from_hex(std::string_view text) {
    if (text.size() % 2) return std::nullopt;
    std::vector<std::uint8_t> bytes;
    bytes.reserve(text.size() / 2);
    for (std::size_t i = 0; i < text.size(); i += 2) {
        int high = hex_digit(text[i]), low = hex_digit(text[i + 1]);
        if (high < 0 || low < 0) return std::nullopt;
        bytes.push_back(static_cast<std::uint8_t>(high << 4 | low));
    }
    return bytes;
}

}  // namespace fpsim
