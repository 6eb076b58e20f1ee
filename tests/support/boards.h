// A simulated board's entry in a simulator config: its serial and any further keys
// (model, device_serial, capability_word, words, config_area, timing, faults, chaos).
#pragma once

#include <cstdlib>
#include <stdexcept>
#include <string>

#include <nlohmann/json.hpp>

inline nlohmann::json board(const std::string& serial, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json b{{"serial", serial}};
    b.update(extra);
    return b;
}

// A board entry with the keys of VELKOR_SIM_BOARD beneath its own: that variable, a JSON
// object, gives every board that the device suites and the chaos campaign configure the
// same further settings, such as {"timing": {"ack_ms": 100}} for a late MCU or
// {"faults": {"stall": {"call": "UpdateWireOuts", "skip": 3}}}. Where a board sets a key
// itself, its own value stays (objects are merged key by key). Unset or empty: nothing.
inline nlohmann::json with_board_settings(nlohmann::json entry) {
    const char* text = std::getenv("VELKOR_SIM_BOARD");
    if (!text || !*text) return entry;
    auto merged = nlohmann::json::parse(text, nullptr, false);
    if (!merged.is_object()) throw std::invalid_argument("VELKOR_SIM_BOARD is not a JSON object");
    merged.merge_patch(entry);
    return merged;
}
