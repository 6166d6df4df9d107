/*
 * Checks a 32 x 32 icon of four corner marks and a central dot, first as pixels in memory, then as
 * a PNG read back through cairo. Exact colour totals for the whole icon, paired with totals for
 * small boxes, show that nothing lies outside the boxes. The last tests point XDG_RUNTIME_DIR at
 * temporary folders and check when RuntimeDir accepts or refuses the folder in it.
 */
#include "shell/icon.h"

#include <cairo.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <string>

#include "support/test_env.h"

namespace tavro::shell {
namespace {

std::uint32_t at(const IconPixels& px, int row, int col) {
  // Pixels lie row by row: with rows of 32, row 12 and column 16 is element 12 * 32 + 16 = 400.
  return px[static_cast<std::size_t>(row * kIconSize + col)];
}

// Counts the pixels of a colour inside rows r0..r1 x columns c0..c1.
int count(const IconPixels& px, std::uint32_t color, int r0 = 0, int r1 = 31, int c0 = 0, int c1 = 31) {
  int n = 0;
  for (int r = r0; r <= r1; ++r)
    for (int c = c0; c <= c1; ++c) n += at(px, r, c) == color;
  return n;
}

TEST(CropMarkIconTest, MarksDotAndTransparencyForBothColourPairs) {
  struct Case {
    std::uint32_t mark, dot;
  };
  for (Case k : {Case{kIdleMarkColor, kIdleDotColor}, Case{0xFF112233, 0xFF445566}}) {
    SCOPED_TRACE(k.mark);
    IconPixels px = makeCropMarkPixels(k.mark, k.dot);
    // Each L: 9x3 + 9x3 sharing a 3x3 square = 45 pixels, four of them.
    EXPECT_EQ(count(px, k.mark), 4 * 45);
    // Each quadrant holds exactly one L, inside the square (4,4)-(27,27).
    EXPECT_EQ(count(px, k.mark, 4, 12, 4, 12), 45);
    // Both bounds are included, so 4..12 and 19..27 are nine pixels each. Four boxes of 45 use up
    // the 180 counted above, so no mark pixel lies outside them.
    EXPECT_EQ(count(px, k.mark, 4, 12, 19, 27), 45);
    EXPECT_EQ(count(px, k.mark, 19, 27, 4, 12), 45);
    EXPECT_EQ(count(px, k.mark, 19, 27, 19, 27), 45);
    // The disc: 49 pixels in rows and columns 12..20, radius 4 around (16, 16).
    EXPECT_EQ(count(px, k.dot), 49);
    EXPECT_EQ(count(px, k.dot, 12, 20, 12, 20), 49);
    EXPECT_EQ(at(px, 16, 16), k.dot);
    EXPECT_EQ(at(px, 12, 16), k.dot);  // distance 4: inside
    EXPECT_EQ(at(px, 13, 13), 0u);     // distance^2 18: outside
    // Everything else fully transparent.
    EXPECT_EQ(count(px, 0), 1024 - 4 * 45 - 49);
  }
}

// Counts alone would also fit an L turned the wrong way in its box, so single pixels are probed.
// Arms are 3 thick: those of the top-left L take rows 4 to 6 and columns 4 to 6, which makes (7,
// 7) the first pixel clear of both; (24, 24) is its mirror image at the bottom right.
TEST(CropMarkIconTest, ArmEndsAndInnerCorners) {
  IconPixels px = makeCropMarkPixels(kIdleMarkColor, kIdleDotColor);
  struct Probe {
    int row, col;
    bool mark;
  };
  for (Probe p : {Probe{4, 4, true}, {4, 12, true}, {4, 13, false}, {12, 4, true}, {13, 4, false}, {7, 7, false},
                  {4, 27, true}, {4, 28, false}, {3, 27, false}, {27, 27, true}, {19, 27, true}, {18, 27, false},
                  {27, 4, true}, {27, 19, true}, {27, 18, false}, {27, 12, true}, {26, 19, true}, {24, 24, false}}) {
    SCOPED_TRACE(::testing::Message() << p.row << "," << p.col);
    EXPECT_EQ(at(px, p.row, p.col) == kIdleMarkColor, p.mark);
  }
}

TEST(CropMarkIconTest, RecordingIconIsAllRed) {
  IconPixels px = makeCropMarkPixels(kRecordingColor, kRecordingColor);
  EXPECT_EQ(count(px, kRecordingColor), 4 * 45 + 49);
  EXPECT_EQ(count(px, 0), 1024 - 4 * 45 - 49);
}

TEST(CropMarkIconTest, PngHoldsTheSamePixelsWithAlpha) {
  tavro::testing::TempDir dir;
  std::string path = dir.path() + "/idle.png";
  ASSERT_TRUE(makeCropMarkIcon(kIdleMarkColor, kIdleDotColor, path).has_value());
  cairo_surface_t* s = cairo_image_surface_create_from_png(path.c_str());
  // On a failed read cairo returns a surface in an error state, not null, so the status is checked
  // before the data is touched.
  ASSERT_EQ(cairo_surface_status(s), CAIRO_STATUS_SUCCESS);
  EXPECT_EQ(cairo_image_surface_get_width(s), 32);
  EXPECT_EQ(cairo_image_surface_get_height(s), 32);
  EXPECT_EQ(cairo_image_surface_get_format(s), CAIRO_FORMAT_ARGB32);
  IconPixels want = makeCropMarkPixels(kIdleMarkColor, kIdleDotColor);
  const unsigned char* data = cairo_image_surface_get_data(s);
  int stride = cairo_image_surface_get_stride(s);
  int diff = 0;
  // Rows are stepped by the stride, in bytes, because cairo may pad them. Mismatches are summed,
  // so a bad image gives one failure and not up to 1024.
  for (int r = 0; r < 32; ++r)
    for (int c = 0; c < 32; ++c)
      diff += reinterpret_cast<const std::uint32_t*>(data + r * stride)[c] != at(want, r, c);
  EXPECT_EQ(diff, 0);
  cairo_surface_destroy(s);
}

TEST(CropMarkIconTest, WriteToMissingFolderFails) {
  tavro::testing::TempDir dir;
  auto r = makeCropMarkIcon(kIdleMarkColor, kIdleDotColor, dir.path() + "/missing/idle.png");
  EXPECT_FALSE(r.has_value());
}

TEST(RuntimeDirTest, OwnerOnlyFolderUnderXdgRuntimeDir) {
  tavro::testing::TempDir dir;
  tavro::testing::ScopedEnv env("XDG_RUNTIME_DIR", dir.path().c_str());
  auto d = RuntimeDir();
  ASSERT_TRUE(d.has_value()) << d.error().Message();
  EXPECT_EQ(*d, dir.path() + "/Tavro");
  struct stat st{};
  ASSERT_EQ(::stat(d->c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  // A second call keeps the folder.
  EXPECT_EQ(RuntimeDir().value_or(""), *d);
}

TEST(RuntimeDirTest, RefusesSymlinkAndOpenFolder) {
  tavro::testing::TempDir dir;
  std::string target = dir.path() + "/elsewhere";
  // The target is itself owner-only, so the link is the one reason left to refuse.
  ASSERT_EQ(::mkdir(target.c_str(), 0700), 0);
  std::string xdgLink = dir.path() + "/xdg1";
  ASSERT_EQ(::mkdir(xdgLink.c_str(), 0700), 0);
  ASSERT_EQ(::symlink(target.c_str(), (xdgLink + "/Tavro").c_str()), 0);
  {
    tavro::testing::ScopedEnv env("XDG_RUNTIME_DIR", xdgLink.c_str());
    EXPECT_FALSE(RuntimeDir().has_value());
  }

  std::string xdgOpen = dir.path() + "/xdg2";
  ASSERT_EQ(::mkdir(xdgOpen.c_str(), 0700), 0);
  ASSERT_EQ(::mkdir((xdgOpen + "/Tavro").c_str(), 0777), 0);
  // The umask cuts the mode given to mkdir (022 would leave 0755), so chmod sets the open mode for
  // certain.
  ASSERT_EQ(::chmod((xdgOpen + "/Tavro").c_str(), 0777), 0);
  tavro::testing::ScopedEnv env("XDG_RUNTIME_DIR", xdgOpen.c_str());
  EXPECT_FALSE(RuntimeDir().has_value());
}

}  // namespace
}  // namespace tavro::shell
