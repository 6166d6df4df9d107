// What-changed bookkeeping of the capture helper: rectangles rounded to chroma blocks and
// regions that stay short however many changes come in.
#include "helper/frame/region.h"

#include <gtest/gtest.h>

namespace tavro::helper {
namespace {

bool covers(const Region& r, int x, int y) {
  for (const Rect& a : r.Rects()) {
    if (x >= a.x && x < a.x + a.w && y >= a.y && y < a.y + a.h) return true;
  }
  return false;
}

TEST(Region, ChromaBlocksAndClipping) {
  struct {
    Rect in;
    Rect want;
  } cases[] = {
      {{3, 5, 4, 4}, {2, 4, 6, 6}},      // odd edges grow outwards
      {{2, 4, 2, 2}, {2, 4, 2, 2}},      // already whole blocks
      {{-3, -3, 6, 6}, {0, 0, 4, 4}},    // clipped at the top left
      {{798, 598, 9, 9}, {798, 598, 3, 3}},  // clipped to an odd-sized image
      {{900, 10, 5, 5}, {}},             // outside
  };
  for (const auto& c : cases) {
    const Rect got = ToChromaBlocks(c.in, 801, 601);
    EXPECT_EQ(got.x, c.want.x);
    EXPECT_EQ(got.y, c.want.y);
    EXPECT_EQ(got.w, c.want.w);
    EXPECT_EQ(got.h, c.want.h);
  }
}

TEST(Region, ManySmallChangesStayFewAndCovered) {
  Region r;
  r.Add(Rect{0, 0, 10, 10});
  r.Add(Rect{2, 2, 3, 3});  // inside: nothing new
  EXPECT_EQ(r.Rects().size(), 1u);
  r.Add(Rect{0, 0, 20, 20});  // swallows the first
  EXPECT_EQ(r.Rects().size(), 1u);
  // Typing along a line far from a blinking cursor: the list stays short, every change is
  // covered, and the far corners are not merged into one big box.
  for (int i = 0; i < 100; ++i) r.Add(Rect{100 + i * 10, 500, 8, 14});
  r.Add(Rect{1800, 40, 2, 14});
  EXPECT_LE(r.Rects().size(), static_cast<std::size_t>(Region::kMaxRects));
  for (int i = 0; i < 100; ++i) EXPECT_TRUE(covers(r, 100 + i * 10 + 4, 507)) << i;
  EXPECT_TRUE(covers(r, 1800, 40));
  EXPECT_TRUE(covers(r, 5, 5));
  EXPECT_LT(r.Area(), 1900LL * 520 / 4);
  r.Add(Rect{5, 5, 0, 9});  // empty
  EXPECT_FALSE(r.Empty());
  r.Clear();
  EXPECT_TRUE(r.Empty());
}

}  // namespace
}  // namespace tavro::helper
