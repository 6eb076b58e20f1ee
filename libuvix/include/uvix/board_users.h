// Who else has a board open. A board is the board vendor's USB device (vendor id 151f)
// whose USB serial is the board's FPGA serial; sysfs names its device node, and /proc
// shows which processes hold that node open, as far as this process may see them (a
// process of another user stays hidden unless this one runs as root).
//
// Nothing here follows a link but the sysfs device entries themselves: /proc's open-file
// links are only read (readlink), every file is read with a bound and not through a link
// in its last component, and the work is bounded. Without a matching USB device (the
// simulated boards have none) it reads one sysfs folder and nothing of /proc.
#pragma once

#include <cstddef>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace uvix {

inline constexpr std::string_view usb_vendor_id = "151f";

// Where the lookup reads; the system's places by default.
struct UsbPlaces {
    std::filesystem::path sysfs = "/sys";
    std::filesystem::path proc = "/proc";
    // The folders in which other processes open the device nodes, as their open-file links
    // name them: /dev, and under a umockdev testbed the testbed's dev folder as well.
    std::vector<std::filesystem::path> dev = {"/dev"};
};

// One USB device of the board vendor, as sysfs shows it.
struct UsbBoard {
    std::string name;     // its sysfs name, such as "1-2"
    std::string node;     // its device node inside the dev folder, such as "bus/usb/001/002"
    std::string product;  // idProduct
    std::string serial;   // the USB serial: the FPGA serial of a board
};

// The vendor's USB devices that have a device node, sorted by node.
std::vector<UsbBoard> usb_boards(const UsbPlaces& places = {});

// A process that holds a device node open.
struct NodeUser {
    long pid = 0;
    std::string program;  // its /proc/PID/comm, or "a program" when that cannot be read

    // "PROGRAM (process PID)", as the messages say it.
    std::string text() const;
};

// The first process other than `self` (this process by default) that holds the node
// (a UsbBoard's `node`) open; none when no process that /proc shows does.
std::optional<NodeUser> node_user(std::string_view node, const UsbPlaces& places = {}, long self = 0);

// The process other than this one that holds the device node of the board with this FPGA
// serial open; none when no USB device has that serial or no process that /proc shows
// holds its node.
std::optional<NodeUser> board_user(std::string_view fpga_serial, const UsbPlaces& places = {});

// "PROGRAM (process PID)" of a process, by its /proc/PID/comm; "a program (process PID)"
// when that cannot be read.
std::string program_of(long pid, const std::filesystem::path& proc = "/proc");

}  // namespace uvix
