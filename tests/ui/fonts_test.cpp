/*
 * Checks FontsHandler on the embedded fonts: whole files, unknown paths and byte ranges. The
 * expected bytes are read at run time from the source files named by the build, so a font that was
 * embedded wrongly shows up as a difference.
 */
#include <string>

#include <gtest/gtest.h>

#include "support/test_env.h"
#include "ui/ui.h"

namespace tavro::ui {
namespace {

// The package files the build embeds (paths given by the build).
struct Font {
  const char* name;
  const char* source;
};
// A font missing from this table is not compared with its source by the first test.
const Font kFonts[] = {
    {"Fraunces.ttf", TAVRO_FONT_SRC_FRAUNCES},
    {"Inter.ttf", TAVRO_FONT_SRC_INTER},
    {"JetBrainsMono-Regular.ttf", TAVRO_FONT_SRC_JBMONO_REGULAR},
    {"JetBrainsMono-Medium.ttf", TAVRO_FONT_SRC_JBMONO_MEDIUM},
};

TEST(FontsHandler, ServesEachPackageFontByteForByte) {
  for (const Font& f : kFonts) {
    StaticResponse r = FontsHandler({.path = std::string("/fonts/") + f.name, .range = ""});
    EXPECT_EQ(r.status, 200) << f.name;
    EXPECT_EQ(r.contentType, "font/ttf") << f.name;
    EXPECT_TRUE(r.acceptRanges);
    EXPECT_TRUE(r.contentRange.empty());
    std::string want = testing::ReadFile(f.source);
    // ReadFile gives an empty string for a missing file, so this floor stops the test on a wrong
    // path before the comparison.
    ASSERT_GT(want.size(), 10000u) << f.source;
    // Compared inside EXPECT_TRUE so that a failure doesn't print two whole binary files.
    EXPECT_TRUE(r.body == want) << f.name << " differs from " << f.source;
    // The explicit length matters: the literal starts with a zero byte, and without it the view
    // would be empty.
    EXPECT_EQ(r.body.substr(0, 4), std::string_view("\0\1\0\0", 4)) << f.name << " is not TrueType";
  }
}

TEST(FontsHandler, AnythingElseIsNotFound) {
  // Near misses of real paths: wrong case, no file name, missing prefix, extra slashes. The one
  // with ".." would reach Inter.ttf if the handler normalised paths.
  for (const char* path : {"/fonts/Nope.ttf", "/fonts/inter.ttf", "/fonts/", "/fonts", "/Inter.ttf",
                           "/fonts/../fonts/Inter.ttf", "/fonts//Inter.ttf", "/fonts/Inter.ttf/", "fonts/Inter.ttf",
                           "/static/fonts/Inter.ttf", ""}) {
    StaticResponse r = FontsHandler({.path = path, .range = ""});
    EXPECT_EQ(r.status, 404) << path;
    EXPECT_EQ(r.body, "404 page not found\n") << path;
    EXPECT_EQ(r.contentType, "text/plain; charset=utf-8");
  }
}

TEST(FontsHandler, ByteRanges) {
  const std::string whole = testing::ReadFile(TAVRO_FONT_SRC_INTER);
  // The table is computed from the real size, so a new font release needs no edit here. It assumes
  // a file of more than 100 and fewer than 99999999 bytes.
  const size_t n = whole.size();
  struct Case {
    std::string range;
    int status;
    size_t first, len;  // of the body within the file (206 and 200)
    std::string contentRange;
  };
  // For a file of 1000 bytes, "bytes=-10" means first 990, len 10 and "bytes 990-999/1000". Ends
  // and suffixes beyond the file are cut to its size and still give 206, while a start at the size
  // or an empty suffix gives 416.
  const Case cases[] = {
      {"bytes=0-3", 206, 0, 4, "bytes 0-3/" + std::to_string(n)},
      {"bytes=100-", 206, 100, n - 100, "bytes 100-" + std::to_string(n - 1) + "/" + std::to_string(n)},
      {"bytes=-10", 206, n - 10, 10, "bytes " + std::to_string(n - 10) + "-" + std::to_string(n - 1) + "/" + std::to_string(n)},
      {"bytes=-99999999", 206, 0, n, "bytes 0-" + std::to_string(n - 1) + "/" + std::to_string(n)},
      {"bytes=5-99999999", 206, 5, n - 5, "bytes 5-" + std::to_string(n - 1) + "/" + std::to_string(n)},
      {" bytes=2-2 ", 206, 2, 1, "bytes 2-2/" + std::to_string(n)},
      {"bytes=" + std::to_string(n) + "-", 416, 0, 0, "bytes */" + std::to_string(n)},
      {"bytes=-0", 416, 0, 0, "bytes */" + std::to_string(n)},
      // Ignored: the whole file.
      {"bytes=0-1,4-5", 200, 0, n, ""},
      {"items=0-3", 200, 0, n, ""},
      {"bytes=3-1", 200, 0, n, ""},
      {"bytes=x-1", 200, 0, n, ""},
      {"bytes=", 200, 0, n, ""},
  };
  for (const Case& c : cases) {
    StaticResponse r = FontsHandler({.path = "/fonts/Inter.ttf", .range = c.range});
    EXPECT_EQ(r.status, c.status) << c.range;
    EXPECT_EQ(r.contentRange, c.contentRange) << c.range;
    if (c.status != 416) {
      EXPECT_EQ(r.contentType, "font/ttf");
      EXPECT_TRUE(r.body == std::string_view(whole).substr(c.first, c.len)) << c.range;
    }
  }
}

}  // namespace
}  // namespace tavro::ui
