/*
 * Checks random identifiers for form and uniqueness, and Base64 in both alphabets in each
 * direction.
 */
#include "base/base64.h"
#include "base/random.h"

#include <regex>
#include <set>

#include <gtest/gtest.h>

namespace tavro {
namespace {

TEST(RandomTest, NewIDIsLowerCaseVersion4AndUnique) {
  // The fixed 4 is the version digit, and [89ab] holds the two variant bits of a random UUID.
  const std::regex form("[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}");
  std::set<std::string> seen;
  for (int i = 0; i < 1000; ++i) {
    const std::string id = NewID();
    ASSERT_TRUE(std::regex_match(id, form)) << id;
    seen.insert(id);
  }
  EXPECT_EQ(seen.size(), 1000u);
}

TEST(Base64Test, RfcVectorsBothAlphabets) {
  const struct {
    std::string in;
    const char* std;
    const char* url;
  } cases[] = {
      {"", "", ""},
      {"f", "Zg==", "Zg=="},
      {"fo", "Zm8=", "Zm8="},
      {"foo", "Zm9v", "Zm9v"},
      {"foobar", "Zm9vYmFy", "Zm9vYmFy"},
      {"\xfb\xff\xbf", "+/+/", "-_-_"},
  };
  // The last case, fb ff bf, splits into the six-bit values 62, 63, 62, 63, the two on which the
  // alphabets differ.
  for (const auto& c : cases) {
    EXPECT_EQ(base64::EncodeStd(c.in), c.std);
    EXPECT_EQ(base64::EncodeURL(c.in), c.url);
    EXPECT_EQ(*base64::DecodeStd(c.std), c.in);
    EXPECT_EQ(*base64::DecodeURL(c.url), c.in);
  }
  // A 32-byte secret is 44 characters with one padding character.
  auto secret = RandomBytes(32);
  ASSERT_TRUE(secret);
  const std::string text = base64::EncodeURL(std::string(secret->begin(), secret->end()));
  EXPECT_EQ(text.size(), 44u);
  EXPECT_EQ(text.back(), '=');
}

TEST(Base64Test, DecodeRejectsMalformedInput) {
  // "Zh==" has the right shape but its unused low bits are not zero, so accepting it would give
  // one value two spellings. "+/+/" is valid only in the standard alphabet.
  for (const char* bad : {"Zg=", "Zg=a", "Z===", "Zh==", "Zm9v!A==", "+/+/", "=Zm9"}) {
    EXPECT_FALSE(base64::DecodeURL(bad)) << bad;
  }
  EXPECT_FALSE(base64::DecodeStd("-_-_"));
}

}  // namespace
}  // namespace tavro
