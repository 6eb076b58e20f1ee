// The MCU protocol over one owned board.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include <uvix/basic_device.h>
#include <uvix/protocol.h>
#include <uvix/records.h>
#include <uvix/timing.h>

namespace uvix {

// Exists only over an idle MCU; destroying it resets the FPGA and closes the board. Every
// wait of its protocol follows `timing`. `serial` is the FrontPanel serial the board was
// opened with (the first board's when none was asked for).
class UVIX {
public:
    UVIX(std::unique_ptr<Device> board, std::string serial, const Timing& timing);  // throws "MCU is not idle"
    UVIX(const UVIX&) = delete;
    UVIX& operator=(const UVIX&) = delete;

    bool write_config(const std::vector<std::uint8_t>& record);
    std::vector<std::uint8_t> read_config();
    bool reset_mcu();

    const std::string serial;
    UVIXIdentity identity;
    bool word_35_set = false;

private:
    std::unique_ptr<Device> device;
    Timing timing;
    McuTrail trail;  // what the MCU's status showed at each step so far
};

}  // namespace uvix
