// A simulated board's entry in a simulator config: its serial and any further keys
// (model, device_serial, capability_word, words, config_area, timing, faults, chaos).
#pragma once

#include <string>

#include <nlohmann/json.hpp>

inline nlohmann::json board(const std::string& serial, nlohmann::json extra = nlohmann::json::object()) {
    nlohmann::json b{{"serial", serial}};
    b.update(extra);
    return b;
}
