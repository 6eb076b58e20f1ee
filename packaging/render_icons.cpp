// Build step: the hicolor icons of the package, each the default window icon scaled to
// its size, so the launcher, the menu and the window all show the same mark.
//
//   render_icons OUTPUT_DIR NAME SIZE...   writes OUTPUT_DIR/<S>x<S>/apps/NAME.png
#include <gdk-pixbuf/gdk-pixbuf.h>

#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <system_error>

#include "app_config.h"

int main(int argc, char** argv) {
    if (argc < 4) {
        std::fprintf(stderr, "usage: %s OUTPUT_DIR NAME SIZE...\n", argv[0]);
        return 2;
    }
    g_autoptr(GdkPixbuf) icon = velkor::default_icon();
    if (!icon) {
        std::fprintf(stderr, "render_icons: the embedded window icon is damaged\n");
        return 1;
    }
    const std::filesystem::path out = argv[1];
    const std::string name = argv[2];
    for (int i = 3; i < argc; ++i) {
        const int size = std::atoi(argv[i]);
        if (size < 1 || size > gdk_pixbuf_get_width(icon)) {
            std::fprintf(stderr, "render_icons: size %s is not between 1 and %d\n", argv[i],
                         gdk_pixbuf_get_width(icon));
            return 2;
        }
        const auto dir = out / (std::to_string(size) + "x" + std::to_string(size)) / "apps";
        std::error_code ec;
        std::filesystem::create_directories(dir, ec);
        const auto file = (dir / (name + ".png")).string();
        g_autoptr(GdkPixbuf) scaled = gdk_pixbuf_scale_simple(icon, size, size, GDK_INTERP_HYPER);
        g_autoptr(GError) error = nullptr;
        if (ec || !scaled || !gdk_pixbuf_save(scaled, file.c_str(), "png", &error, "compression", "9", nullptr)) {
            std::fprintf(stderr, "render_icons: cannot write %s: %s\n", file.c_str(),
                         ec      ? ec.message().c_str()
                         : error ? error->message
                                 : "out of memory");
            return 1;
        }
    }
    return 0;
}
