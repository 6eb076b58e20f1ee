#include "hotplug.h"

#include <charconv>
#include <string_view>

namespace velkor {

namespace {

std::string_view trimmed(std::string_view text) {
    constexpr std::string_view space = " \t\r\n";
    const auto first = text.find_first_not_of(space);
    if (first == std::string_view::npos) return {};
    return text.substr(first, text.find_last_not_of(space) - first + 1);
}

// Hex digits only (either case), nothing before or after.
bool is_board_vendor(std::string_view hex) {
    hex = trimmed(hex);
    unsigned value = 0;
    const auto [end, error] = std::from_chars(hex.data(), hex.data() + hex.size(), value, 16);
    return !hex.empty() && error == std::errc() && end == hex.data() + hex.size() && value == board_usb_vendor;
}

}  // namespace

bool concerns_boards(const UsbEvent& event) {
    if (event.subsystem != "usb" || (event.action != "add" && event.action != "remove")) return false;
    if (event.id_vendor_id) return is_board_vendor(*event.id_vendor_id);
    if (event.sysfs_id_vendor) return is_board_vendor(*event.sysfs_id_vendor);
    if (event.product) return is_board_vendor(event.product->substr(0, event.product->find('/')));
    return false;
}

}  // namespace velkor
