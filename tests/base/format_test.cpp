#include "base/format.h"
#include "base/utf8.h"

#include <cmath>
#include <limits>
#include <string>
#include <utility>
#include <vector>

#include <gtest/gtest.h>

namespace tavro {
namespace {

TEST(FormatTest, GForms) {
  const struct {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},           {-0.0, "-0"},        {3, "3"},
      {65.5, "65.5"},     {100000, "100000"},  {1e6, "1e+06"},
      {1234567, "1.234567e+06"},               {0.0001, "0.0001"},
      {0.00001, "1e-05"}, {1.5e-300, "1.5e-300"},
      {123.456, "123.456"},
      {std::numeric_limits<double>::infinity(), "+Inf"},
      {-std::numeric_limits<double>::infinity(), "-Inf"},
      {std::nan(""), "NaN"},
  };
  for (const auto& c : cases) EXPECT_EQ(FormatG(c.in), c.want) << c.in;
}

TEST(FormatTest, Fixed4) {
  EXPECT_EQ(FormatFixed4(0), "0.0000");
  EXPECT_EQ(FormatFixed4(0.25), "0.2500");
  EXPECT_EQ(FormatFixed4(-1.23456), "-1.2346");
  EXPECT_EQ(FormatFixed4(12345.6), "12345.6000");
}

TEST(FormatTest, QuoteIsAScriptSafeLiteral) {
  // The literal lands inside evaluated script: nothing in it may end the string or the
  // script element, and it must never use an escape JavaScript lacks (\a, \v, \x, \U).
  EXPECT_EQ(Quote(R"(C:\path "x")"), R"("C:\\path \"x\"")");
  EXPECT_EQ(Quote("</script><!--"), R"("\u003c/script\u003e\u003c!--")");
  EXPECT_EQ(Quote("\a\v\x7f"), "\"\\u0007\\u000b\x7f\"");
  EXPECT_EQ(Quote("\u2028"), R"("\u2028")");
  EXPECT_EQ(Quote(""), R"("")");
}

TEST(FormatTest, QueryEscape) {
  EXPECT_EQ(QueryEscape("http://localhost:4321"), "http%3A%2F%2Flocalhost%3A4321");
  EXPECT_EQ(QueryEscape("a b+c&d=e~_.-"), "a+b%2Bc%26d%3De~_.-");
  EXPECT_EQ(QueryEscape("\xc3\xa9"), "%C3%A9");
}

TEST(Utf8Test, ValidityAndCodePoints) {
  EXPECT_TRUE(utf8::Valid("caf\u00e9 \U0001F600"));
  EXPECT_EQ(utf8::CodePoints("caf\u00e9 \U0001F600"), 6u);
  EXPECT_FALSE(utf8::Valid("a\xc0\xaf"));  // overlong
  EXPECT_FALSE(utf8::Valid("\xed\xa0\x80"));  // surrogate
  EXPECT_EQ(utf8::CodePoints("a\xff\xfe"), 3u);  // each invalid byte counts once
}

TEST(Utf8Test, ToValidReplacesEachInvalidByte) {
  const std::string fffd = "\xef\xbf\xbd";
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"", ""},
      {"caf\u00e9 \U0001F600", "caf\u00e9 \U0001F600"},
      {"a\xff" "b", "a" + fffd + "b"},
      {"\xc0\xaf", fffd + fffd},            // overlong: two bytes, two replacements
      {"\xed\xa0\x80", fffd + fffd + fffd},  // surrogate
      {"x\xe2\x82", "x" + fffd + fffd},     // cut short at the end
      {std::string("n\0ul", 4), std::string("n\0ul", 4)},
  };
  for (const auto& [in, want] : cases) {
    EXPECT_EQ(utf8::ToValid(in), want) << in;
  }
}

}  // namespace
}  // namespace tavro
