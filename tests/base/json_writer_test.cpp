/*
 * Checks the exact text a streaming JSON writer produces for numbers, strings, nesting and
 * indentation. Calls are chained on one writer, and Finish then yields either the text or the
 * error met on the way. The expected strings are compared byte for byte, so a change of spacing,
 * key order or escape form fails here.
 */
#include "base/json_writer.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

namespace tavro {
namespace {

// Turns a failure into text, so a case that fails shows up as a readable mismatch and no empty
// result is dereferenced.
std::string numberJSON(double v) {
  JsonWriter w;
  w.Number(v);
  auto out = w.Finish();
  return out ? *out : "error: " + out.error().Message();
}

TEST(JsonWriterTest, NumberForms) {
  const struct {
    double in;
    const char* want;
  } cases[] = {
      {0, "0"},
      {3, "3"},
      {-7, "-7"},
      {65.5, "65.5"},
      {0.1, "0.1"},
      {0.000001, "0.000001"},
      {1e-7, "1e-7"},
      {-1.5e-9, "-1.5e-9"},
      {1e20, "100000000000000000000"},
      {1e21, "1e+21"},
      {1.2345e300, "1.2345e+300"},
      {123456789.125, "123456789.125"},
      {2.5e-300, "2.5e-300"},
  };
  // Plain digits run from 0.000001 up to below 1e21, and an exponent is used outside that range,
  // as JavaScript prints numbers. The exponent has no leading zero: 1e-7, not 1e-07.
  for (const auto& c : cases) EXPECT_EQ(numberJSON(c.in), c.want) << c.in;
}

TEST(JsonWriterTest, NonFiniteNumbersAreRejected) {
  for (double v : {std::nan(""), std::numeric_limits<double>::infinity(),
                   -std::numeric_limits<double>::infinity()}) {
    JsonWriter w;
    // The chain carries on after the bad value, and the error comes out only at Finish.
    w.BeginObject().Field("t", v).EndObject();
    auto out = w.Finish();
    ASSERT_FALSE(out) << v;
    EXPECT_TRUE(out.error().Message().starts_with("json: unsupported value: "));
  }
}

TEST(JsonWriterTest, StringEscapes) {
  const struct {
    std::string in;
    const char* want;
  } cases[] = {
      {"plain", R"("plain")"},
      {"say \"hi\" \\ now", R"("say \"hi\" \\ now")"},
      {"a\nb\rc\td\b\f", R"("a\nb\rc\td\b\f")"},
      {std::string("\x00\x01\x1f", 3), R"("\u0000\u0001\u001f")"},
      {"<script>&</script>", R"("\u003cscript\u003e\u0026\u003c/script\u003e")"},
      {"line\u2028sep\u2029", R"("line\u2028sep\u2029")"},
      {"caf\u00e9 \U0001F600", "\"caf\u00e9 \U0001F600\""},
      {"bad\xff\xfe end", R"("bad\ufffd\ufffd end")"},
      {"trunc\xe2\x82", R"("trunc\ufffd\ufffd")"},
      {"overlong\xc0\xaf", R"("overlong\ufffd\ufffd")"},
      {"surrogate\xed\xa0\x80", R"("surrogate\ufffd\ufffd\ufffd")"},
  };
  for (const auto& c : cases) {
    JsonWriter w;
    w.String(c.in);
    EXPECT_EQ(*w.Finish(), c.want) << c.in;
  }
}

// "z" is written before "a" to show that keys are not sorted, and the empty optional must come out
// as null rather than drop its key.
TEST(JsonWriterTest, KeysKeepWrittenOrderAndNesting) {
  JsonWriter w;
  w.BeginObject()
      .Field("type", "marker")
      .Field("id", "x")
      .Key("data")
      .BeginObject()
      .Field("z", 1)
      .Field("a", true)
      .Field("url", std::optional<std::string>())
      .Key("list")
      .BeginArray()
      .Int(1)
      .String("two")
      .BeginObject()
      .EndObject()
      .BeginArray()
      .EndArray()
      .EndArray()
      .EndObject()
      .EndObject();
  EXPECT_EQ(*w.Finish(),
            R"({"type":"marker","id":"x","data":{"z":1,"a":true,"url":null,"list":[1,"two",{},[]]}})");
}

TEST(JsonWriterTest, IndentedLikeAFile) {
  // With an indent of 2, filled objects are broken over lines while the empty array stays as [].
  JsonWriter w(2);
  w.BeginObject().Field("a", false).Key("b").BeginObject().Field("c", 1).EndObject().Key("d")
      .BeginArray().EndArray().EndObject();
  EXPECT_EQ(*w.Finish(), "{\n  \"a\": false,\n  \"b\": {\n    \"c\": 1\n  },\n  \"d\": []\n}");
}

}  // namespace
}  // namespace tavro
