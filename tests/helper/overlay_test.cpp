// The pointer overlay's click rings: drawn only inside their bounds (which the capture and
// the encoder treat as changed), widening and fading with age, gone at the end of their life,
// clipped at the image's edges, and under the pointer.
#include "helper/overlay/pointer_overlay.h"

#include <cstring>
#include <vector>

#include <gtest/gtest.h>

namespace tavro::helper {
namespace {

constexpr std::uint32_t kBackground = 0x00405060;

struct Image {
  int w, h;
  std::vector<std::uint32_t> px;
  Image(int w_, int h_) : w(w_), h(h_), px(static_cast<std::size_t>(w_) * h_, kBackground) {}
  ImageView view() { return {reinterpret_cast<std::uint8_t*>(px.data()), w * 4, w, h}; }
  std::uint32_t at(int x, int y) const { return px[static_cast<std::size_t>(y) * w + x]; }
};

// Pixels that differ from the background, and whether all lie inside r.
int changed(const Image& img, const Rect& r, bool* inside) {
  int n = 0;
  *inside = true;
  for (int y = 0; y < img.h; ++y) {
    for (int x = 0; x < img.w; ++x) {
      if (img.at(x, y) == kBackground) continue;
      ++n;
      if (x < r.x || y < r.y || x >= r.x + r.w || y >= r.y + r.h) *inside = false;
    }
  }
  return n;
}

// How strongly the ring's red shows at its widest pixel: the largest red value drawn.
int reddest(const Image& img) {
  int best = 0;
  for (std::uint32_t v : img.px) best = std::max(best, static_cast<int>((v >> 16) & 0xff));
  return best;
}

TEST(ClickRing, WidensFadesAndStaysInsideItsBounds) {
  struct Row {
    double age;
    bool drawn;
  } rows[] = {{0.0, true}, {0.1, true}, {0.3, true}, {0.399, true}, {0.4, false}, {1.0, false}, {-0.1, false}};
  int lastRed = 256;
  for (const Row& r : rows) {
    SCOPED_TRACE(r.age);
    Image img(120, 90);
    const Click c{60, 45, r.age};
    DrawClickRing(img.view(), c);
    bool inside = false;
    const int n = changed(img, ClickRingBounds(c), &inside);
    EXPECT_EQ(n > 0, r.drawn);
    EXPECT_TRUE(inside);
    // The middle stays clear: a ring, not a disc.
    EXPECT_EQ(img.at(60, 45), kBackground);
    if (r.drawn && r.age >= 0) {
      const int red = reddest(img);
      EXPECT_LT(red, lastRed) << "older rings are fainter";
      lastRed = red;
    }
  }
  // Young rings are small, old ones wide: the pixel 18 px out is drawn late, not early.
  Image young(120, 90), old(120, 90);
  DrawClickRing(young.view(), Click{60, 45, 0.0});
  DrawClickRing(old.view(), Click{60, 45, 0.35});
  EXPECT_EQ(young.at(60 + 18, 45), kBackground);
  EXPECT_NE(old.at(60 + 19, 45), kBackground);
  EXPECT_NE(young.at(60 + 8, 45), kBackground);
}

TEST(ClickRing, ClippedAtTheEdgesAndDrawnUnderThePointer) {
  for (const Click& c : {Click{0, 0, 0.1}, Click{119, 89, 0.1}, Click{-30, 40, 0.1}, Click{200, 200, 0.1}}) {
    Image img(120, 90);
    DrawClickRing(img.view(), c);  // no write outside the image (ASan would tell)
    bool inside = false;
    (void)changed(img, Clip(ClickRingBounds(c), 120, 90), &inside);
    EXPECT_TRUE(inside);
  }
  // A solid 3x3 pointer over a fresh ring: the pointer's pixels win.
  auto cursor = std::make_shared<CursorImage>();
  cursor->w = cursor->h = 3;
  cursor->argb.assign(9, 0xFF000000);
  PointerState p{cursor, 68, 45, {Click{60, 45, 0.0}}};
  Image img(120, 90);
  DrawPointer(img.view(), p);
  EXPECT_EQ(img.at(69, 46) & 0xFFFFFF, 0u);
  // Rings with no pointer image (a hidden pointer) are still drawn.
  Image bare(120, 90);
  DrawPointer(bare.view(), PointerState{nullptr, 0, 0, {Click{60, 45, 0.0}}});
  bool inside = false;
  EXPECT_GT(changed(bare, ClickRingBounds(Click{60, 45, 0.0}), &inside), 0);
  // What the overlay changes is what OverlayArea names.
  const PointerState apart{cursor, 5, 5, {Click{60, 45, 0.0}, Click{500, 45, 0.0}}};
  const Region area = OverlayArea(apart, 120, 90);
  ASSERT_EQ(area.Rects().size(), 2u);  // the pointer and the ring inside the image
  EXPECT_EQ(area.Area(), 9 + ClickRingBounds(Click{60, 45, 0.0}).area());
}

}  // namespace
}  // namespace tavro::helper
