/*
 * Checks how DevTools event parameters become ConsoleLog records, first with small hand-written
 * JSON tables and then with recorded payloads. The tables pin each parser's fallbacks: which field
 * supplies the text, which level a name maps to, and whether a malformed field is ignored or the
 * whole event is refused with an empty optional. Redaction is tested through the parsers, so the
 * expected texts and URLs already contain masks. Failure messages carry the input JSON, because
 * many cases share one assertion.
 */
#include "diag/parser.h"

#include <nlohmann/json.hpp>

#include <gtest/gtest.h>

#include "diag/redactor.h"
#include "diag_test_util.h"

namespace tavro::diag {
namespace {

using nlohmann::json;
// The mask appears as it is in message text, while in a URL's query it is percent-encoded, hence
// two constants.
const std::string M(kMask);
const std::string E(kMaskEscaped);

TEST(RemoteObjectTest, TextForms) {
  const struct {
    const char* obj;
    const char* want;
  } cases[] = {
      {R"({"type":"string","value":"a"})", "a"},
      {R"({"type":"string","value":""})", ""},
      {R"({"type":"object","subtype":"null","value":null})", "null"},
      {R"({"type":"boolean","value":false})", "false"},
      {R"({"type":"boolean","value":true})", "true"},
      {R"({"value":3})", "3"},
      {R"({"value":3.0})", "3"},
      {R"({"value":-7.0})", "-7"},
      {R"({"value":-0.0})", "0"},
      {R"({"value":0.25})", "0.25"},
      {R"({"value":1234567.5})", "1.2345675e+06"},
      {R"({"value":0.00001})", "1e-05"},
      {R"({"value":9007199254740991})", "9007199254740991"},
      {R"({"value":9007199254740992})", "9.007199254740992e+15"},
      {R"({"value":18446744073709551615})", "1.8446744073709552e+19"},
      {R"({"value":1e300})", "1e+300"},
      {R"({"type":"object","value":{"a":1},"description":"Object"})", "Object"},
      {R"({"type":"object","value":[1]})", "object"},
      {R"({"type":"undefined"})", "undefined"},
      {R"({"type":"number","unserializableValue":"NaN","description":"NaN"})", "NaN"},
      {R"({"type":"symbol","description":5})", "symbol"},
      {R"({"type":7})", ""},
      {R"({})", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(remoteObjectToString(json::parse(c.obj)), c.want) << c.obj;
}

// Argument texts are joined by one space, and empty ones add neither text nor a space: "", "x",
// "", "y" gives "x y", not " x  y". Elements that are not objects add nothing, and args that is no
// array counts as an empty list rather than a reason to refuse the event.
TEST(ParseConsoleAPICalledTest, MessageFromArguments) {
  const struct {
    const char* args;
    const char* want;
  } cases[] = {
      {R"([{"type":"string","value":"a"},{"type":"number","value":3,"description":"3"},
          {"type":"undefined"},{"type":"object","description":"Object"}])",
       "a 3 undefined Object"},
      {R"([])", ""},
      {R"([{"type":"string","value":""},{"type":"string","value":""}])", ""},
      {R"([{"value":""},{"value":"x"},{"value":""},{"value":"y"}])", "x y"},
      {R"(["not an object", 5, null, {"value":"ok"}])", "ok"},
      {R"({"value":"args is no array"})", ""},
  };
  for (const auto& c : cases) {
    // In nlohmann's brace syntax a list made up of pairs that start with a string becomes an
    // object, so this is {"type": "log", "args": [...]}.
    const auto log = ParseConsoleAPICalled(
        json{{"type", "log"}, {"args", json::parse(c.args)}});
    ASSERT_TRUE(log) << c.args;
    EXPECT_EQ(log->Text, c.want) << c.args;
  }
  // A call without args is still a record, with empty text.
  EXPECT_EQ(ParseConsoleAPICalled(json{{"type", "log"}})->Text, "");
}

// The input names are the protocol's call types, not the record's levels: "warning" maps to
// "warn", but "warn" itself is no known type and falls back to "log", as "table" and the empty
// string do.
TEST(ParseConsoleAPICalledTest, LevelAndType) {
  const struct {
    const char* type;
    const char* level;
  } cases[] = {
      {"info", "info"},   {"debug", "debug"},   {"verbose", "debug"}, {"error", "error"},
      {"assert", "error"}, {"warning", "warn"}, {"log", "log"},       {"table", "log"},
      {"dir", "log"},      {"trace", "log"},    {"warn", "log"},      {"", "log"},
  };
  for (const auto& c : cases) {
    const auto log = ParseConsoleAPICalled(json{{"type", c.type}});
    ASSERT_TRUE(log) << c.type;
    EXPECT_EQ(log->Level, c.level) << c.type;
    EXPECT_EQ(log->Source, "console");
  }
  // The type is the one required field: when it is missing or not a string, or when the parameters
  // are no object, there is no record at all.
  EXPECT_FALSE(ParseConsoleAPICalled(json::object()));
  EXPECT_FALSE(ParseConsoleAPICalled(json{{"type", 3}}));
  EXPECT_FALSE(ParseConsoleAPICalled(json{{"type", nullptr}}));
  EXPECT_FALSE(ParseConsoleAPICalled(json::array()));
  EXPECT_FALSE(ParseConsoleAPICalled(json("log")));
}

// The location comes from the first call frame alone; if that one is not an object, the next is
// not tried. Milliseconds become seconds (250 gives 0.25), and a missing or non-numeric timestamp
// gives 0. Line numbers are cut toward zero, so 12.9 gives 12 and -3.7 gives -3. 1e30 is clamped
// to the largest int64, because converting an out-of-range double to an integer is undefined in
// C++.
TEST(ParseConsoleAPICalledTest, LocationAndTimestamp) {
  const struct {
    const char* params;
    const char* url;
    // An unknown line is nullopt and not 0, since 0 is a valid line number in the protocol.
    std::optional<std::int64_t> line;
    double ts;
  } cases[] = {
      {R"({"type":"log","timestamp":250,
           "stackTrace":{"callFrames":[{"url":"https://a/x.js?k=1#f","lineNumber":12},
                                       {"url":"https://b/y.js","lineNumber":99}]}})",
       "https://a/x.js?k=%E2%80%A2%E2%80%A2%E2%80%A2", 12, 0.25},
      {R"({"type":"log","stackTrace":{"callFrames":[{"url":"","lineNumber":12.9}]}})", "", 12,
       0},
      {R"({"type":"log","stackTrace":{"callFrames":[{"lineNumber":-3.7}]}})", "", -3, 0},
      {R"({"type":"log","stackTrace":{"callFrames":[{"url":5,"lineNumber":"7"}]}})", "",
       std::nullopt, 0},
      {R"({"type":"log","stackTrace":{"callFrames":[]}})", "", std::nullopt, 0},
      {R"({"type":"log","stackTrace":{"callFrames":["x",{"url":"https://b/"}]}})", "",
       std::nullopt, 0},
      {R"({"type":"log","stackTrace":[{"url":"https://b/"}],"timestamp":"250"})", "",
       std::nullopt, 0},
      {R"({"type":"log","stackTrace":{"callFrames":[{"lineNumber":1e30}]}})", "",
       std::numeric_limits<std::int64_t>::max(), 0},
  };
  for (const auto& c : cases) {
    const auto log = ParseConsoleAPICalled(json::parse(c.params));
    ASSERT_TRUE(log) << c.params;
    EXPECT_EQ(log->URL, c.url) << c.params;
    EXPECT_EQ(log->LineNumber, c.line) << c.params;
    EXPECT_DOUBLE_EQ(log->Timestamp, c.ts) << c.params;
  }
}

TEST(ParseConsoleAPICalledTest, TextIsRedactedAndLimited) {
  // The nested braces make args an array of two objects, each with only a "value".
  const auto log = ParseConsoleAPICalled(
      json{{"type", "log"},
           {"args", {{{"value", "Authorization: Bearer abc"}}, {{"value", std::string(5000, 'x')}}}}});
  ASSERT_TRUE(log);
  // The whole header text, name and scheme included, shrinks to one mask, and the second argument
  // follows after the joining space.
  EXPECT_TRUE(log->Text.starts_with(M + " xxx"));
  EXPECT_TRUE(log->Text.ends_with(std::string(kTruncatedMarker)));
  // The limit counts code points, not bytes, and the marker comes on top of it. Comparing size()
  // would be wrong here, as the mask has characters of several bytes.
  EXPECT_EQ(utf8::CodePoints(log->Text), kTextLimit + utf8::CodePoints(kTruncatedMarker));
}

// The text is the exception's description, else the details' text, else "Uncaught exception". Only
// strings qualify, so a description of 5 falls through to the next choice, but an empty
// description is a string and wins over "Uncaught".
TEST(ParseExceptionThrownTest, Message) {
  const struct {
    const char* details;
    const char* want;
  } cases[] = {
      {R"({"text":"Uncaught","exception":{"description":"Error: boom"}})", "Error: boom"},
      {R"({"text":"Uncaught","exception":{"type":"object"}})", "Uncaught"},
      {R"({"text":"Uncaught"})", "Uncaught"},
      {R"({})", "Uncaught exception"},
      {R"({"text":5,"exception":{"description":5}})", "Uncaught exception"},
      {R"({"text":"Uncaught","exception":{"description":5}})", "Uncaught"},
      {R"({"text":"Uncaught","exception":{"description":""}})", ""},
      {R"({"text":"Uncaught","exception":"Error"})", "Uncaught"},
      {R"({"exception":{"description":"Error: token=abc"}})", "Error: •••"},
  };
  for (const auto& c : cases) {
    const auto log = ParseExceptionThrown(
        json{{"timestamp", 1500}, {"exceptionDetails", json::parse(c.details)}});
    ASSERT_TRUE(log) << c.details;
    EXPECT_EQ(log->Text, c.want) << c.details;
    EXPECT_EQ(log->Level, "error");
    EXPECT_EQ(log->Source, "exception");
    EXPECT_DOUBLE_EQ(log->Timestamp, 1.5);
  }
  // Without a details object there is no record; an empty object is enough for one, as the {} case
  // above shows.
  EXPECT_FALSE(ParseExceptionThrown(json::object()));
  EXPECT_FALSE(ParseExceptionThrown(json{{"exceptionDetails", "boom"}}));
  // The location comes from the details; a timestamp inside them is not the event's.
  const auto log = ParseExceptionThrown(json::parse(
      R"({"exceptionDetails":{"url":"/app.js?v=1","lineNumber":4,"timestamp":99}})"));
  ASSERT_TRUE(log);
  // A relative URL has its query values masked too.
  EXPECT_EQ(log->URL, "/app.js?v=" + E);
  EXPECT_EQ(log->LineNumber, 4);
  EXPECT_EQ(log->Timestamp, 0);
}

// Log entries have a level table of their own: "debug" gives "log" here, whereas a console call of
// type "debug" keeps its level.
TEST(ParseLogEntryTest, LevelsAndRequiredText) {
  const struct {
    const char* entry;
    const char* level;
  } cases[] = {
      {R"({"text":"t","level":"info"})", "info"},
      {R"({"text":"t","level":"error"})", "error"},
      {R"({"text":"t","level":"verbose"})", "debug"},
      {R"({"text":"t","level":"warning"})", "warn"},
      {R"({"text":"t","level":"debug"})", "log"},
      {R"({"text":"t","level":3})", "log"},
      {R"({"text":"t"})", "log"},
  };
  for (const auto& c : cases) {
    const auto log = ParseLogEntry(json{{"entry", json::parse(c.entry)}});
    ASSERT_TRUE(log) << c.entry;
    EXPECT_EQ(log->Level, c.level) << c.entry;
    EXPECT_EQ(log->Source, "browser");
  }
  // Unlike an exception, an entry has no default message: its text must be a string inside the
  // entry object.
  EXPECT_FALSE(ParseLogEntry(json{{"entry", {{"level", "error"}}}}));
  EXPECT_FALSE(ParseLogEntry(json{{"entry", {{"text", 5}}}}));
  EXPECT_FALSE(ParseLogEntry(json{{"entry", "text"}}));
  EXPECT_FALSE(ParseLogEntry(json{{"text", "top-level text is not an entry"}}));
  const auto log = ParseLogEntry(json::parse(
      R"({"timestamp":1,"entry":{"text":"x","url":"http://h/?a=1","lineNumber":2,"timestamp":250}})"));
  ASSERT_TRUE(log);
  EXPECT_EQ(log->URL, "http://h/?a=" + E);
  EXPECT_EQ(log->LineNumber, 2);
  // The entry's own timestamp counts, 250 ms giving 0.25, and the 1 beside the entry is ignored.
  // For exceptions it is the other way round.
  EXPECT_DOUBLE_EQ(log->Timestamp, 0.25);
}

// Payloads captured from Chromium (see fixtures/capture_fixtures.py).
TEST(ParserFixtureTest, RealConsoleCalls) {
  const json events = testing::LoadEvents("console_api_called.json");
  std::vector<ConsoleLog> logs;
  for (const json& e : events) {
    auto log = ParseConsoleAPICalled(e.at("params"));
    ASSERT_TRUE(log);
    logs.push_back(*log);
  }
  // Stops the test before the fixed indexes below could run past the end of the vector.
  ASSERT_EQ(logs.size(), 7u);
  // The port was recorded with the payloads, as were the timestamps, so a new capture of the
  // fixtures changes the values expected here.
  const std::string page = "http://127.0.0.1:44167/page.html";
  // Compares the whole record with ==. The time is written as the recorded milliseconds divided by
  // 1000, which avoids a decimal rounded by hand.
  EXPECT_EQ(logs[0], (ConsoleLog{"log", "hello 3 2.5 true null undefined Object Array(2) " + M,
                                 page, 2, "console", 1797258262891.677 / 1000}));
  EXPECT_EQ(logs[1].Level, "warn");
  // Masking ends at the "&", so the parameter after the secret one survives.
  EXPECT_EQ(logs[1].Text, "retry with " + M + "&x=1");
  EXPECT_EQ(logs[2].Level, "error");
  // An Error argument is shown by its description, which includes the stack.
  EXPECT_EQ(logs[2].Text, "Error: boom\n    at http://127.0.0.1:44167/page.html:5:15");
  EXPECT_EQ(logs[3].Level, "info");
  EXPECT_EQ(logs[4].Level, "debug");
  EXPECT_EQ(logs[5].Level, "log");  // console.table
  EXPECT_EQ(logs[5].Text, "Array(1)");
  // A call that yields no text is kept, location included.
  EXPECT_EQ(logs[6].Text, "");
  EXPECT_EQ(logs[6].LineNumber, 8);
}

TEST(ParserFixtureTest, RealExceptionAndLogEntries) {
  const json exc = testing::LoadEvents("exception_thrown.json");
  ASSERT_EQ(exc.size(), 1u);
  EXPECT_EQ(ParseExceptionThrown(exc[0].at("params")),
            (ConsoleLog{"error",
                        "Error: uncaught boom\n    at http://127.0.0.1:44167/page.html:15:26",
                        "http://127.0.0.1:44167/page.html", 14, "exception",
                        1797258262965.308 / 1000}));

  const json entries = testing::LoadEvents("log_entry_added.json");
  ASSERT_EQ(entries.size(), 3u);
  EXPECT_EQ(ParseLogEntry(entries[0].at("params")),
            (ConsoleLog{"error", "Failed to load resource: net::ERR_CONNECTION_REFUSED",
                        "http://127.0.0.1:58293/down", std::nullopt, "browser",
                        1797258262937.124 / 1000}));
  const auto notFound = ParseLogEntry(entries[1].at("params"));
  ASSERT_TRUE(notFound);
  EXPECT_EQ(notFound->Text,
            "Failed to load resource: the server responded with a status of 404 (Not Found)");
  EXPECT_EQ(notFound->URL, "http://127.0.0.1:44167/missing.png");
}

}  // namespace
}  // namespace tavro::diag
