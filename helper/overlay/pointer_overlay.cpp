#include "helper/overlay/pointer_overlay.h"

#include <algorithm>
#include <cstring>

namespace tavro::helper {

void DrawPointer(const ImageView& img, const PointerState& p) {
  if (!p.image || img.data == nullptr) return;
  const CursorImage& c = *p.image;
  const int left = p.x - c.hotX, top = p.y - c.hotY;
  const int x0 = std::max(0, left), y0 = std::max(0, top);
  const int x1 = std::min(img.w, left + c.w), y1 = std::min(img.h, top + c.h);
  for (int y = y0; y < y1; ++y) {
    std::uint8_t* row = img.data + static_cast<std::ptrdiff_t>(y) * img.stride;
    const std::uint32_t* src = c.argb.data() + static_cast<std::ptrdiff_t>(y - top) * c.w;
    for (int x = x0; x < x1; ++x) {
      const std::uint32_t s = src[x - left];
      const std::uint32_t a = s >> 24;
      if (a == 0) continue;
      std::uint32_t d;
      std::memcpy(&d, row + 4 * x, 4);
      // Premultiplied "over": out = src + dst * (255 - a) / 255, per channel.
      std::uint32_t out = 0;
      for (int shift = 0; shift <= 16; shift += 8) {
        const std::uint32_t sc = (s >> shift) & 0xff, dc = (d >> shift) & 0xff;
        const std::uint32_t t = dc * (255 - a) + 128;
        out |= std::min<std::uint32_t>(255, sc + ((t + (t >> 8)) >> 8)) << shift;
      }
      std::memcpy(row + 4 * x, &out, 4);
    }
  }
}

}  // namespace tavro::helper
