// Boards plugged in and out: the app watches the USB devices of the board vendor and,
// one second after the last add or remove of one, tells the page that the list of
// attached boards may have changed ({"type": "devices-changed"}). Nothing polls.
#pragma once

#include <functional>
#include <optional>
#include <string_view>

namespace velkor {

// The board vendor's USB vendor id.
inline constexpr unsigned board_usb_vendor = 0x151f;

// What a udev event says about one device. A removed device has no sysfs left, so its
// vendor comes from the event's properties: udev's ID_VENDOR_ID, or the kernel's PRODUCT
// ("151f/2/100", hex without leading zeros).
struct UsbEvent {
    std::string_view action;
    std::string_view subsystem;
    std::optional<std::string_view> id_vendor_id;
    std::optional<std::string_view> product;
    std::optional<std::string_view> sysfs_id_vendor;
};

// An add or remove of a USB device of the board vendor.
bool concerns_boards(const UsbEvent& event);

// Starts watching on the calling thread's main context (the window thread's): `changed`
// runs there one second after the last event that concerns boards, the wait starting over
// at each one. False when udev cannot be watched (then the list follows only by hand).
bool watch_boards(std::function<void()> changed);

}  // namespace velkor
