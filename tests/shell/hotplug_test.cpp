#include "hotplug.h"

#include <gtest/gtest.h>

using velkor::UsbEvent;

TEST(Hotplug, OnlyAddsAndRemovesOfTheBoardVendorsUsbDevicesCount) {
    const struct {
        UsbEvent event;
        bool counts;
    } cases[] = {
        {{"add", "usb", "151f", std::nullopt, std::nullopt}, true},
        {{"remove", "usb", "151F", std::nullopt, std::nullopt}, true},
        {{"add", "usb", std::nullopt, std::nullopt, "151f\n"}, true},         // sysfs idVendor, as read
        {{"remove", "usb", std::nullopt, "151f/2/100", std::nullopt}, true},  // only the kernel's PRODUCT left
        {{"add", "usb", "046d", std::nullopt, std::nullopt}, false},          // another vendor
        {{"add", "usb", std::nullopt, std::nullopt, "046d"}, false},
        {{"remove", "usb", std::nullopt, "46d/c52b/1211", std::nullopt}, false},
        {{"add", "usb", "046d", "151f/1/1", "151f"}, false},  // udev's own word wins
        {{"change", "usb", "151f", std::nullopt, std::nullopt}, false},
        {{"bind", "usb", "151f", std::nullopt, std::nullopt}, false},
        {{"add", "hidraw", "151f", std::nullopt, std::nullopt}, false},
        {{"add", "usb", std::nullopt, std::nullopt, std::nullopt}, false},  // no vendor known
        {{"add", "usb", "151f0", std::nullopt, std::nullopt}, false},
        {{"add", "usb", "0x151f", std::nullopt, std::nullopt}, false},
        {{"add", "usb", "", std::nullopt, std::nullopt}, false},
        {{"add", "usb", std::nullopt, "/151f", std::nullopt}, false},
    };
    for (const auto& c : cases) {
        const auto& e = c.event;
        EXPECT_EQ(velkor::concerns_boards(e), c.counts)
            << e.action << " " << e.subsystem << " ID_VENDOR_ID=" << e.id_vendor_id.value_or("-")
            << " PRODUCT=" << e.product.value_or("-") << " idVendor=" << e.sysfs_id_vendor.value_or("-");
    }
}
