#include "shell/geometry.h"

#include <gtest/gtest.h>

#include <map>

namespace tavro::shell {
namespace {

TEST(ShapeForTest, SizesPositionsAndOutlines) {
  struct Case {
    int mode;
    Rect workArea;
    int dpi;
    WindowShape want;
  };
  const Case cases[] = {
      // 1280 x 800 with a 24-pixel panel on top.
      {WindowForm, {0, 24, 1280, 776}, 96, {{380, 132, 520, 560}, false, true, 0, 0}},
      {WindowCountdown, {0, 24, 1280, 776}, 96, {{490, 262, 300, 300}, true, false, 28, 28}},
      {WindowCapsule, {0, 24, 1280, 776}, 96, {{380, 688, 520, 52}, true, false, 52, 52}},
      // 144 DPI: every length x 1.5; the capsule's bottom edge 90 above the work area's.
      {WindowForm, {0, 0, 1920, 1080}, 144, {{570, 120, 780, 840}, false, true, 0, 0}},
      {WindowCountdown, {0, 0, 1920, 1080}, 144, {{735, 315, 450, 450}, true, false, 42, 42}},
      {WindowCapsule, {0, 0, 1920, 1080}, 144, {{570, 912, 780, 78}, true, false, 78, 78}},
      // A second monitor to the right: positions follow the work area's origin.
      {WindowCapsule, {1280, 0, 1024, 768}, 96, {{1280 + 252, 656, 520, 52}, true, false, 52, 52}},
      // Unknown modes give the form.
      {3, {0, 0, 1280, 800}, 96, {{380, 120, 520, 560}, false, true, 0, 0}},
      {-1, {0, 0, 1280, 800}, 96, {{380, 120, 520, 560}, false, true, 0, 0}},
      // A work area smaller than the form: halving truncates toward zero (negative offsets).
      {WindowForm, {0, 0, 400, 401}, 96, {{-60, -79, 520, 560}, false, true, 0, 0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << "mode " << c.mode << " dpi " << c.dpi << " wa.x " << c.workArea.x);
    EXPECT_EQ(shapeFor(c.mode, c.workArea, c.dpi), c.want);
  }
}

TEST(ScaleLengthTest, EachValueScaledOnItsOwnWithIntegerDivision) {
  EXPECT_EQ(scaleLength(52, 120), 65);
  EXPECT_EQ(scaleLength(28, 120), 35);
  EXPECT_EQ(scaleLength(7, 120), 8);  // 8.75 truncated
  EXPECT_EQ(scaleLength(60, 96), 60);
}

// Width of each row of a span list, keyed by row.
std::map<int, int> rowWidths(const std::vector<Rect>& spans) {
  std::map<int, int> m;
  for (const Rect& s : spans) {
    EXPECT_EQ(s.h, 1);
    m[s.y] += s.w;
  }
  return m;
}

TEST(RoundRectSpansTest, PillHasSemicircularEndsAndFullMiddle) {
  Rect r{0, 0, 520, 52};
  auto spans = roundRectSpans(r, 52, 52);
  auto rows = rowWidths(spans);
  ASSERT_EQ(rows.size(), 52u);
  // Centre rows are full width; end rows are the narrowest; symmetric top/bottom.
  EXPECT_EQ(rows[25], 520);
  EXPECT_EQ(rows[26], 520);
  EXPECT_LT(rows[0], 520 - 2 * 15);
  for (int y = 0; y < 26; ++y) {
    EXPECT_EQ(rows[y], rows[51 - y]) << y;
    EXPECT_LE(rows[y], rows[y + 1]) << y;
  }
  // Every span is centred and inside the rectangle.
  for (const Rect& s : spans) {
    EXPECT_GE(s.x, 0);
    EXPECT_LE(s.x + s.w, 520);
    EXPECT_EQ(s.x, 520 - (s.x + s.w));
  }
}

TEST(RoundRectSpansTest, CornersOnlyCutTheCorners) {
  auto rows = rowWidths(roundRectSpans({0, 0, 300, 300}, 28, 28));
  ASSERT_EQ(rows.size(), 300u);
  for (int y = 14; y < 286; ++y) EXPECT_EQ(rows[y], 300) << y;
  EXPECT_LT(rows[0], 300);
  EXPECT_GT(rows[0], 300 - 28);
}

TEST(RoundRectSpansTest, EdgeCases) {
  EXPECT_TRUE(roundRectSpans({0, 0, 0, 10}, 4, 4).empty());
  EXPECT_TRUE(roundRectSpans({0, 0, 10, -1}, 4, 4).empty());
  // No corner: the rectangle itself.
  auto plain = roundRectSpans({3, 4, 10, 5}, 0, 0);
  ASSERT_EQ(plain.size(), 1u);
  EXPECT_EQ(plain[0], (Rect{3, 4, 10, 5}));
  // A corner larger than the rectangle is clamped: an ellipse filling it, offset by origin.
  auto rows = rowWidths(roundRectSpans({10, 20, 40, 20}, 100, 100));
  EXPECT_EQ(rows.begin()->first, 20);
  EXPECT_EQ(rows[29], 40);
  EXPECT_LT(rows[20], 40);
}

TEST(PillSpansTest, ScaledFromCssPixelsAndIgnoredWhenEmpty) {
  EXPECT_TRUE(pillSpans(10, 2, 0, 48, 96).empty());
  EXPECT_TRUE(pillSpans(10, 2, 200, 0, 96).empty());
  EXPECT_TRUE(pillSpans(10, 2, -5, 48, 96).empty());
  // 144 DPI: x 15, y 3, w 300, h 72; ends are semicircles of diameter 72.
  auto spans = pillSpans(10, 2, 200, 48, 144);
  auto rows = rowWidths(spans);
  EXPECT_EQ(rows.begin()->first, 3);
  EXPECT_EQ(rows.rbegin()->first, 3 + 72 - 1);
  EXPECT_EQ(rows[3 + 36], 300);
  for (const Rect& s : spans) {
    EXPECT_GE(s.x, 15);
    EXPECT_LE(s.x + s.w, 315);
  }
}

}  // namespace
}  // namespace tavro::shell
