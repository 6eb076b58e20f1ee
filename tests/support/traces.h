// FrontPanel call sequences as the simulator's trace shows them (handle numbers dropped):
// the blocks that tests of exact sequences put together.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include <fmt/format.h>

// Opening the board `serial`, loading `bitfile`, the idle MCU, then the one wire-out
// snapshot that the identity is read from (the other identity words zero).
inline std::vector<std::string> opening_trace(const std::string& serial, const std::string& bitfile,
                                              std::uint32_t device_serial, std::uint32_t capability_word) {
    return {"Construct", fmt::format("OpenBySerial \"{}\" -> 0", serial), "ResetFPGA -> 0",
            fmt::format("ConfigureFPGA \"{}\" -> 0", bitfile), "IsFrontPanelEnabled -> 1",
            // the MCU is idle, then one snapshot for the identity
            "UpdateWireOuts -> 0", "GetWireOutValue 0x22 -> 0x00000000", "UpdateWireOuts -> 0",
            "GetWireOutValue 0x35 -> 0x00000000", fmt::format("GetWireOutValue 0x32 -> 0x{:08x}", device_serial),
            fmt::format("GetWireOutValue 0x31 -> 0x{:08x}", capability_word), "GetWireOutValue 0x3f -> 0x00000000",
            "GetWireOutValue 0x30 -> 0x00000000", "GetWireOutValue 0x33 -> 0x00000000",
            "GetWireOutValue 0x34 -> 0x00000000", "GetWireOutValue 0x35 -> 0x00000000",
            "GetWireOutValue 0x36 -> 0x00000000"};
}

// One read of the config area: the filler through the block pipe, the read staged and
// started, the MCU done, the area taken.
inline const std::vector<std::string> area_read_trace{"WriteToBlockPipeIn 0x88 16 528 -> 528",
                                                      "SetWireInValue 0x00 0x00000000 0xffffffff -> 0",
                                                      "UpdateWireIns -> 0",
                                                      "SetWireInValue 0x02 0x00000000 0x00000002 -> 0",
                                                      "UpdateWireIns -> 0",
                                                      "ActivateTriggerIn 0x48 2 -> 0",
                                                      "UpdateWireOuts -> 0",
                                                      "GetWireOutValue 0x22 -> 0x00000008",
                                                      "ReadFromPipeOut 0xb0 528 -> 528"};
