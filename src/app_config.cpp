#include "app_config.h"

#include <cstddef>

#include "shell/assets.h"

namespace velkor {

extern const unsigned char icon_rgba_br[];
extern const std::size_t icon_rgba_br_size;

GdkPixbuf* default_icon() {
    constexpr int size = 512;
    auto pixels = shell::brotli_decode(icon_rgba_br, icon_rgba_br_size);
    if (!pixels || pixels->size() != std::size_t{size} * size * 4) return nullptr;
    auto* owned = new std::string(std::move(*pixels));
    GBytes* bytes = g_bytes_new_with_free_func(owned->data(), owned->size(),
                                               [](gpointer p) { delete static_cast<std::string*>(p); }, owned);
    GdkPixbuf* icon = gdk_pixbuf_new_from_bytes(bytes, GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4);
    g_bytes_unref(bytes);
    return icon;
}

}  // namespace velkor
