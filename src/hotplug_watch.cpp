// The udev half of hotplug.h, on GUdev.
#include <gudev/gudev.h>

#include "hotplug.h"

namespace velkor {

namespace {

struct Watch {
    GUdevClient* client = nullptr;
    guint timer = 0;
    std::function<void()> changed;
};

std::optional<std::string_view> maybe(const char* text) {
    return text ? std::optional<std::string_view>(text) : std::nullopt;
}

void on_uevent(GUdevClient*, const char* action, GUdevDevice* device, gpointer data) {
    auto* watch = static_cast<Watch*>(data);
    const UsbEvent event{
        action ? action : "",
        g_udev_device_get_subsystem(device) ? g_udev_device_get_subsystem(device) : "",
        maybe(g_udev_device_get_property(device, "ID_VENDOR_ID")),
        maybe(g_udev_device_get_property(device, "PRODUCT")),
        maybe(g_udev_device_get_sysfs_attr(device, "idVendor")),
    };
    if (!concerns_boards(event)) return;
    if (watch->timer) g_source_remove(watch->timer);
    watch->timer = g_timeout_add_full(
        G_PRIORITY_DEFAULT, 1000,
        [](gpointer data) -> gboolean {
            auto* watch = static_cast<Watch*>(data);
            watch->timer = 0;
            watch->changed();
            return G_SOURCE_REMOVE;
        },
        watch, nullptr);
}

}  // namespace

bool watch_boards(std::function<void()> changed) {
    static const char* const subsystems[] = {"usb", nullptr};
    // Lives as long as the process: the window's loop runs until the process exits.
    auto* watch = new Watch{g_udev_client_new(subsystems), 0, std::move(changed)};
    if (!watch->client) {
        delete watch;
        return false;
    }
    g_signal_connect(watch->client, "uevent", G_CALLBACK(on_uevent), watch);
    return true;
}

}  // namespace velkor
