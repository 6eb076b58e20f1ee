// The application's fixed configuration: compiled in, never read from a file, never
// changed while the program runs.
#pragma once

#include <gdk-pixbuf/gdk-pixbuf.h>

#include "app_version.h"

namespace velkor {

struct WindowConfig {
    const char* label;
    const char* title;
    int width;  // content area, logical pixels
    int height;
    bool resizable;
    bool decorated;
};

struct AppConfig {
    const char* product_name;
    const char* version;
    int version_major, version_minor, version_patch;
    const char* identifier;
    WindowConfig window;
};

inline constexpr AppConfig app_config{
    .product_name = "Velkor License Updater",
    .version = VELKOR_APP_VERSION,
    .version_major = VELKOR_APP_VERSION_MAJOR,
    .version_minor = VELKOR_APP_VERSION_MINOR,
    .version_patch = VELKOR_APP_VERSION_PATCH,
    .identifier = "io.velkor.license-updater",
    .window = {.label = "main",
               .title = "Velkor License Updater",
               .width = 1000,
               .height = 800,
               .resizable = true,
               .decorated = true},
};

// The default window icon, 512 x 512 RGBA, decoded from its compressed form on each call
// (a new reference). Null only if the embedded data is damaged.
GdkPixbuf* default_icon();

}  // namespace velkor
