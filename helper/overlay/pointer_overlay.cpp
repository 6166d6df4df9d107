/*
 * Paints click rings and the pointer image straight into the caller's pixels, four bytes each.
 * Rings go first, so the pointer covers them. Both shapes are cut to the image before their loops,
 * which therefore need no bounds checks. No state is kept between calls.
 */
#include "helper/overlay/pointer_overlay.h"

#include <algorithm>
#include <cmath>
#include <cstring>

namespace tavro::helper {

void DrawClickRing(const ImageView& img, const Click& c) {
  if (img.data == nullptr || c.age < 0 || c.age >= kClickRingSeconds) return;
  const double t = c.age / kClickRingSeconds;
  // The middle stops 1.5 short of kClickRingRadius, so the stroke's nominal outer edge ends on
  // that radius.
  const double radius = 8.0 + (kClickRingRadius - 1.5 - 8.0) * t;  // the middle of the stroke
  constexpr double kHalfWidth = 1.5;
  const double opacity = 0.85 * (1.0 - t);
  const Rect box = Clip(ClickRingBounds(c), img.w, img.h);
  constexpr std::uint32_t ring[3] = {kClickRingColor & 0xff, (kClickRingColor >> 8) & 0xff,
                                     (kClickRingColor >> 16) & 0xff};  // B, G, R
  for (int y = box.y; y < box.y + box.h; ++y) {
    std::uint8_t* row = img.data + static_cast<std::ptrdiff_t>(y) * img.stride;
    for (int x = box.x; x < box.x + box.w; ++x) {
      // Coverage of the pixel by the stroke, with a one-pixel soft edge.
      const double d = std::hypot(x + 0.5 - (c.x + 0.5), y + 0.5 - (c.y + 0.5));
      // Full cover up to 1 pixel from the stroke's middle, none from 2 on; at 1.5 it is 0.5.
      const double cover = std::clamp(kHalfWidth + 0.5 - std::abs(d - radius), 0.0, 1.0);
      if (cover <= 0) continue;
      const auto a = static_cast<std::uint32_t>(std::lround(255.0 * opacity * cover));
      if (a == 0) continue;
      std::uint8_t* px = row + 4 * x;
      for (int ch = 0; ch < 3; ++ch) {
        // Adding 127 rounds the division to nearest; the fourth byte stays as it was.
        px[ch] = static_cast<std::uint8_t>((ring[ch] * a + px[ch] * (255 - a) + 127) / 255);
      }
    }
  }
}

void DrawPointer(const ImageView& img, const PointerState& p) {
  if (img.data == nullptr) return;
  for (const Click& c : p.clicks) DrawClickRing(img, c);
  if (!p.image) return;
  const CursorImage& c = *p.image;
  const int left = p.x - c.hotX, top = p.y - c.hotY;
  const int x0 = std::max(0, left), y0 = std::max(0, top);
  const int x1 = std::min(img.w, left + c.w), y1 = std::min(img.h, top + c.h);
  for (int y = y0; y < y1; ++y) {
    std::uint8_t* row = img.data + static_cast<std::ptrdiff_t>(y) * img.stride;
    // Indexed from the unclipped corner: with left = -3, x starts at 0 and reads src[3].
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
        // Rounded division by 255 using shifts: dc 200 under a 128 gives t = 25528, then 100.
        const std::uint32_t t = dc * (255 - a) + 128;
        // The cap keeps a channel brighter than its alpha allows from spilling into the next one.
        out |= std::min<std::uint32_t>(255, sc + ((t + (t >> 8)) >> 8)) << shift;
      }
      std::memcpy(row + 4 * x, &out, 4);
    }
  }
}

}  // namespace tavro::helper
