// The JSON form of a board record, shared by the command layer and the CLI so both
// print exactly the same array.
#pragma once

#include <nlohmann/json.hpp>
#include <uvix/types.h>

namespace uvix {

inline void to_json(nlohmann::json& j, const UVIXInfo& info) {
    j = nlohmann::json{{"uvix_type", info.uvix_type},
                       {"fpga_serial", info.fpga_serial},
                       {"uvix_serial", info.uvix_serial},
                       {"rhd", info.rhd},
                       {"rhs", info.rhs},
                       {"max_rhd", info.max_rhd},
                       {"max_rhs", info.max_rhs}};
}

}  // namespace uvix
