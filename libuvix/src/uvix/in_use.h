// The check made just before a board is opened: a board whose USB device node another
// process holds open is not opened (opening it would reset its FPGA under that program).
#pragma once

#include <string_view>

#include <uvix/board_users.h>

namespace uvix {

// Throws a DeviceError "The board is in use by PROGRAM (process PID)." when a process
// other than this one holds the device node of the board with this FPGA serial open.
void refuse_board_in_use(std::string_view fpga_serial, const UsbPlaces& places);

}  // namespace uvix
