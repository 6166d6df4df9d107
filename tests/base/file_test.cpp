/*
 * Checks a whole-file read against its size limit, a missing file and a symbolic link, all inside
 * a temporary directory.
 */
#include "base/file.h"

#include <unistd.h>

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace tavro {
namespace {

TEST(ReadWholeFile, ContentsLimitsAndFailures) {
  testing::TempDir dir;
  const std::string file = dir.path() + "/f";
  testing::WriteFile(file, std::string(5000, 'x'));  // more than one read's buffer
  ASSERT_TRUE(ReadWholeFile(file, 5000));
  EXPECT_EQ(ReadWholeFile(file, 5000)->size(), 5000u);
  // The limit is inclusive: 5000 bytes pass with a limit of 5000 and fail with 4999, with no
  // shortened content returned.
  auto big = ReadWholeFile(file, 4999);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "read " + file + ": larger than 4999 bytes");

  auto missing = ReadWholeFile(dir.path() + "/none", 10);
  ASSERT_FALSE(missing);
  EXPECT_TRUE(Is(missing.error(), kNoSuchFile));

  const std::string link = dir.path() + "/link";
  ASSERT_EQ(::symlink(file.c_str(), link.c_str()), 0);
  EXPECT_TRUE(ReadWholeFile(link, 5000));
  auto refused = ReadWholeFile(link, 5000, /*noFollow=*/true);
  ASSERT_FALSE(refused);
  // A refused link must not look like a missing file, or a caller that treats absence as normal
  // would pass over it.
  EXPECT_FALSE(Is(refused.error(), kNoSuchFile));
  EXPECT_TRUE(refused.error().Message().starts_with("open " + link + ": ")) << refused.error().Message();
}

}  // namespace
}  // namespace tavro
