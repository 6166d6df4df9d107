// The packaged 32 px icon (rendered from the SVG at build time) is the tray's mark: the
// crop-mark arms and the dot of shell::makeCropMarkPixels in their colours, on the dark tile.
#include <cairo.h>

#include <cstdint>
#include <string>

#include <gtest/gtest.h>

#include "shell/icon.h"

namespace tavro::shell {
namespace {

constexpr std::uint32_t kTile = 0xFF2B2622;

// Whether two opaque colours differ by at most `tol` in each channel.
bool near(std::uint32_t a, std::uint32_t b, int tol) {
  for (int shift = 0; shift < 32; shift += 8) {
    const int d = static_cast<int>((a >> shift) & 0xff) - static_cast<int>((b >> shift) & 0xff);
    if (d > tol || d < -tol) return false;
  }
  return true;
}

TEST(PackagedIcon, IsTheTrayMarkOnTheTile) {
  cairo_surface_t* s = cairo_image_surface_create_from_png(TAVRO_ICON_32);
  ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS) << TAVRO_ICON_32;
  ASSERT_EQ(cairo_image_surface_get_width(s), kIconSize);
  ASSERT_EQ(cairo_image_surface_get_height(s), kIconSize);
  const int stride = cairo_image_surface_get_stride(s);
  const unsigned char* data = cairo_image_surface_get_data(s);
  const IconPixels mark = makeCropMarkPixels(kIdleMarkColor, kIdleDotColor);
  int checked = 0;
  for (int y = 0; y < kIconSize; ++y) {
    for (int x = 0; x < kIconSize; ++x) {
      const std::uint32_t got = *reinterpret_cast<const std::uint32_t*>(data + y * stride + x * 4);
      const std::uint32_t want = mark[static_cast<std::size_t>(y * kIconSize + x)];
      const int dx = x - 16, dy = y - 16;
      const int d2 = dx * dx + dy * dy;
      const bool roundedCorner = (x < 6 || x > 25) && (y < 6 || y > 25);
      std::uint32_t expected = 0;
      if (want == kIdleMarkColor || (want == kIdleDotColor && d2 <= 9)) {
        expected = want;  // the arms are whole pixels; the disc's inside
      } else if (want == 0 && d2 > 30 && !roundedCorner) {
        expected = kTile;
      } else {
        continue;  // the disc's anti-aliased rim and the tile's rounded corners
      }
      ++checked;
      EXPECT_TRUE(near(got, expected, 2)) << "pixel " << x << "," << y << std::hex << ": " << got << " want " << expected;
    }
  }
  EXPECT_GT(checked, 800);
  cairo_surface_destroy(s);
}

}  // namespace
}  // namespace tavro::shell
