// The JSON form of a progress event, shared by the application and the CLI.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>
#include <uvix/progress.h>

namespace velkor {

// {"type":"progress","operation":"program","fpga_serial":"2140000A1B","step":"writing","fraction":0.42}
inline nlohmann::json progress_event(std::string_view operation, std::string_view fpga_serial,
                                     const uvix::Progress& progress) {
    return nlohmann::json{{"type", "progress"},
                          {"operation", std::string(operation)},
                          {"fpga_serial", std::string(fpga_serial)},
                          {"step", std::string(uvix::step_name(progress.step))},
                          {"fraction", progress.fraction}};
}

}  // namespace velkor
