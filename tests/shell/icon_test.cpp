#include "app_config.h"

#include <gtest/gtest.h>

// The embedded window icon decodes to the letter mark: brand colour on transparency.
TEST(DefaultIcon, LetterMarkOnTransparency) {
    GdkPixbuf* icon = velkor::default_icon();
    ASSERT_NE(icon, nullptr);
    EXPECT_EQ(gdk_pixbuf_get_width(icon), 512);
    EXPECT_EQ(gdk_pixbuf_get_height(icon), 512);
    ASSERT_TRUE(gdk_pixbuf_get_has_alpha(icon));
    const guchar* pixels = gdk_pixbuf_read_pixels(icon);
    const int stride = gdk_pixbuf_get_rowstride(icon);
    auto at = [&](int x, int y) { return pixels + y * stride + x * 4; };

    int opaque = 0, clear = 0;
    for (int y = 0; y < 512; ++y)
        for (int x = 0; x < 512; ++x) {
            const guchar* p = at(x, y);
            if (p[3] == 255) {
                ++opaque;
                EXPECT_EQ((p[0] << 16) | (p[1] << 8) | p[2], 0xba9c5a) << x << "," << y;
            } else if (p[3] == 0) {
                ++clear;
            }
        }
    EXPECT_EQ(at(0, 0)[3], 0);
    EXPECT_EQ(at(511, 511)[3], 0);
    EXPECT_GT(opaque, 512 * 512 / 10);  // a mark, not a speck
    EXPECT_GT(clear, 512 * 512 / 2);
    g_object_unref(icon);
}
