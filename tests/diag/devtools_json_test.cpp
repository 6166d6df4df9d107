#include "diag/devtools_json.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace tavro::diag {
namespace {

using nlohmann::json;
using ::testing::HasSubstr;
using ::testing::Not;

// What a JavaScript string may hold that strict JSON refuses becomes U+FFFD; the rest of the
// message is kept, and JSON that was valid decodes as a strict reader reads it.
TEST(DevToolsJSONTest, RepairsOnlyWhatStrictJSONRefuses) {
  const struct {
    std::string in;
    std::string want;  // the value of "t"
  } cases[] = {
      {R"({"t":"plain \u00e9 \uD83D\uDE00"})", "plain \u00e9 \U0001F600"},
      {R"({"t":"a\uD800b"})", "a\uFFFDb"},                 // a lone high surrogate
      {R"({"t":"a\uDC00b"})", "a\uFFFDb"},                 // a lone low one
      {R"({"t":"\uD800\uD800\uDC00"})", "\uFFFD\U00010000"},  // high, then a pair
      {R"({"t":"\uDBFF"})", "\uFFFD"},                     // at the end of the string
      {"{\"t\":\"a\xff" "b\xe2\x82\"}", "a\uFFFDb\uFFFD\uFFFD"},  // each broken byte
      {R"({"t":"\\uD800 stays text"})", "\\uD800 stays text"},  // an escaped backslash
  };
  for (const auto& c : cases) {
    const json j = ParseDevToolsJSON(c.in);
    EXPECT_EQ(j["t"], c.want) << c.in;
    const json strict = json::parse(c.in, nullptr, false);
    if (!strict.is_discarded()) {
      EXPECT_EQ(RepairJSONText(c.in), c.in) << c.in;
    }
  }
}

// Whatever is refused comes out as parse_error, a number too large for a double too (whose
// text then does not quote it).
TEST(DevToolsJSONTest, RefusesWithParseErrorOnly) {
  for (const char* in : {"not json", R"({"t":"open)", "7e0800", R"({"n":4111e99999})",
                         R"({"n":-4111e99999})"}) {
    try {
      (void)ParseDevToolsJSON(in);
      ADD_FAILURE() << in << " decoded";
    } catch (const json::parse_error& e) {
      EXPECT_THAT(e.what(), Not(HasSubstr("4111"))) << in;
    } catch (const std::exception& e) {
      ADD_FAILURE() << in << ": " << e.what();
    }
  }
}

}  // namespace
}  // namespace tavro::diag
