#include "app_config.h"

#include <cstddef>

#include <brotli/decode.h>

namespace velkor {

extern const unsigned char icon_rgba_br[];
extern const std::size_t icon_rgba_br_size;

GdkPixbuf* default_icon() {
    constexpr int size = 512;
    constexpr std::size_t bytes = std::size_t{size} * size * 4;
    g_autofree guchar* pixels = static_cast<guchar*>(g_malloc(bytes));
    std::size_t decoded = bytes;
    if (BrotliDecoderDecompress(icon_rgba_br_size, icon_rgba_br, &decoded, pixels) != BROTLI_DECODER_RESULT_SUCCESS ||
        decoded != bytes)
        return nullptr;
    return gdk_pixbuf_new_from_data(
        static_cast<guchar*>(g_steal_pointer(&pixels)), GDK_COLORSPACE_RGB, TRUE, 8, size, size, size * 4,
        [](guchar* p, gpointer) { g_free(p); }, nullptr);
}

}  // namespace velkor
