/*
 * Checks the wire format from both sides: exact bytes going out, typed events coming in.
 * EncodeCommand turns a command into one LF-ended line of JSON, and DecodeLine turns a line into
 * an Event or an error marked kRefusedLine. StreamDecoder is tested on top of that: it cuts a
 * Reader's bytes into lines, yields the same events and errors, and adds ends of its own for the
 * end of the stream, a failed read and an over-long line. A refused line costs just that line; the
 * end and an over-long line stay in force on later calls. expectSameEvent and drain are the
 * helpers these tests share.
 */
#include "ipc/protocol.h"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavro::ipc {
namespace {

using ::testing::StartsWith;

// ---- EncodeCommand ---------------------------------------------------------------------

TEST(EncodeCommand, EmptyCommandsAreTheirTypeAlone) {
  // The expected texts hold the closing LF, because the encoder delivers a finished line that can
  // be written out as it is.
  const std::vector<std::pair<Command, std::string>> cases = {
      {StopCommand{}, "{\"type\":\"stop\"}\n"},
      {PauseCommand{}, "{\"type\":\"pause\"}\n"},
      {ResumeCommand{}, "{\"type\":\"resume\"}\n"},
      {RestartCommand{}, "{\"type\":\"restart\"}\n"},
      {ScreenshotCommand{}, "{\"type\":\"screenshot\"}\n"},
      {DiscardCommand{}, "{\"type\":\"discard\"}\n"},
  };
  for (const auto& [cmd, want] : cases) {
    Result<std::string> line = EncodeCommand(cmd);
    ASSERT_TRUE(line) << line.error().Message();
    EXPECT_EQ(*line, want);
  }
}

// Whole lines are compared, so key order, spacing and escapes are fixed here along with the
// values. A key added to StartCommand's line has to go to its alphabetical place in these texts.
TEST(EncodeCommand, StartListsKeysInAscendingOrderWithTypeLast) {
  StartCommand start{.Target = "window-0x2a<1>",
                     .IncludeMic = true,
                     .OutputPath = "/tmp/a \"b\"\\c.mp4",
                     .Mode = Mode::kWindow};
  Result<std::string> line = EncodeCommand(start);
  ASSERT_TRUE(line) << line.error().Message();
  EXPECT_EQ(*line,
            "{\"includeMic\":true,\"mode\":\"window\",\"outputPath\":\"/tmp/a \\\"b\\\"\\\\c.mp4\","
            "\"showClicks\":false,\"target\":\"window-0x2a\\u003c1\\u003e\",\"type\":\"start\"}\n");

  // Fields left out show the defaults: no microphone, display mode, no clicks. A false includeMic
  // or showClicks is still written, whereas includeSystemAudio is absent unless it is set, as the
  // next command does.
  Result<std::string> display = EncodeCommand(StartCommand{.Target = "0", .OutputPath = "/o.mp4"});
  ASSERT_TRUE(display);
  EXPECT_EQ(*display,
            "{\"includeMic\":false,\"mode\":\"display\",\"outputPath\":\"/o.mp4\",\"showClicks\":false,\"target\":\"0\","
            "\"type\":\"start\"}\n");

  // System sound: one key more, in its place.
  Result<std::string> sound =
      EncodeCommand(StartCommand{.Target = "main", .OutputPath = "/o.mp4", .IncludeSystemAudio = true});
  ASSERT_TRUE(sound);
  EXPECT_EQ(*sound,
            "{\"includeMic\":false,\"includeSystemAudio\":true,\"mode\":\"display\",\"outputPath\":\"/o.mp4\","
            "\"showClicks\":false,\"target\":\"main\",\"type\":\"start\"}\n");
}

// ---- DecodeLine ------------------------------------------------------------------------

struct DecodeCase {
  std::string line;
  Event want;
};

// Compares the kind first and then the fields of that kind. A kind without a branch below would
// pass on its index alone, so a new Event alternative needs its own if constexpr here. The
// function returns void because ASSERT_EQ leaves by a plain return; that ends this helper but not
// the calling test, which goes on to its next case.
void expectSameEvent(const Event& got, const Event& want, const std::string& line) {
  // Guards the std::get below, which throws std::bad_variant_access when the two variants hold
  // different kinds.
  ASSERT_EQ(got.index(), want.index()) << line;
  std::visit(
      [&](const auto& w) {
        using T = std::decay_t<decltype(w)>;
        const T& g = std::get<T>(got);
        if constexpr (std::is_same_v<T, StatusEvent>) {
          EXPECT_EQ(g.Phase, w.Phase) << line;
        }
        if constexpr (std::is_same_v<T, ElapsedEvent>) {
          EXPECT_EQ(g.Seconds, w.Seconds) << line;
        }
        if constexpr (std::is_same_v<T, MicLevelEvent>) {
          EXPECT_EQ(g.Value, w.Value) << line;
        }
        if constexpr (std::is_same_v<T, FinishedEvent>) {
          EXPECT_EQ(g.VideoPath, w.VideoPath) << line;
        }
        if constexpr (std::is_same_v<T, SpaceEvent>) {
          EXPECT_EQ(g.Bytes, w.Bytes) << line;
        }
        if constexpr (std::is_same_v<T, ErrorEvent>) {
          EXPECT_EQ(g.Message, w.Message) << line;
        }
        if constexpr (std::is_same_v<T, ScreenshotDataEvent>) {
          EXPECT_EQ(g.Timestamp, w.Timestamp) << line;
          EXPECT_EQ(g.ImageBase64, w.ImageBase64) << line;
        }
        if constexpr (std::is_same_v<T, UnknownEvent>) {
          EXPECT_EQ(g.RawType, w.RawType) << line;
          // Raw keeps the bytes as they came, so invalid UTF-8 survives in it while RawType shows
          // U+FFFD in its place.
          EXPECT_EQ(g.Raw, w.Raw) << line;
        }
      },
      want);
}

TEST(DecodeLine, DecodesEachKind) {
  // A missing or null field reads as its empty value: no phase gives "", a null value gives 0. A
  // missing or null type, even a bare null for the whole line, gives an UnknownEvent with an empty
  // RawType and not an error. Literals such as "a\xff" "b" are split because a hex escape takes as
  // many hex digits as follow, and b is one.
  const std::vector<DecodeCase> cases = {
      {R"({"type":"status","phase":"recording"})", StatusEvent{"recording"}},
      {R"({"type":"status"})", StatusEvent{""}},
      {R"({"type":"elapsed","seconds":12.5})", ElapsedEvent{12.5}},
      {R"({"type":"elapsed","seconds":3})", ElapsedEvent{3}},
      {R"({"type":"micLevel","value":0.25})", MicLevelEvent{0.25}},
      {R"({"type":"micLevel","value":null})", MicLevelEvent{0}},
      {R"({"type":"finished","videoPath":"/tmp/x.mp4"})", FinishedEvent{"/tmp/x.mp4"}},
      {R"({"type":"space","bytes":314572800})", SpaceEvent{314572800}},
      {R"({"type":"error","message":"no display \"0\""})", ErrorEvent{"no display \"0\""}},
      {R"({"type":"screenshotData","timestamp":1.5,"imageBase64":"QUJD"})",
       ScreenshotDataEvent{1.5, "QUJD"}},
      // Extra keys, nested values and surrounding white space are ignored; a key of another
      // kind holding any type does not matter.
      {" {\"seconds\":\"x\",\"extra\":{\"type\":\"error\",\"phase\":[1]},\"type\":\"status\","
       "\"phase\":\"p\",\"list\":[{\"a\":1}]}\t",
       StatusEvent{"p"}},
      // The last of duplicate keys wins.
      {R"({"type":"elapsed","seconds":1,"seconds":2})", ElapsedEvent{2}},
      // Invalid UTF-8 inside a string reads as U+FFFD.
      {"{\"type\":\"status\",\"phase\":\"a\xff" "b\"}", StatusEvent{"a\xef\xbf\xbd" "b"}},
      // Type texts match exactly; anything else is kept as an unknown event.
      {R"({"type":"Status","phase":"x"})", UnknownEvent{"Status", R"({"type":"Status","phase":"x"})"}},
      {R"({"type":"","x":1})", UnknownEvent{"", R"({"type":"","x":1})"}},
      {R"({"type":null})", UnknownEvent{"", R"({"type":null})"}},
      {R"({"phase":"x"})", UnknownEvent{"", R"({"phase":"x"})"}},
      {"null", UnknownEvent{"", "null"}},
      {"{\"type\":\"status\xff\"}", UnknownEvent{"status\xef\xbf\xbd", "{\"type\":\"status\xff\"}"}},
  };
  for (const DecodeCase& c : cases) {
    Result<Event> ev = DecodeLine(c.line);
    ASSERT_TRUE(ev) << c.line << ": " << ev.error().Message();
    expectSameEvent(*ev, c.want, c.line);
  }
}

TEST(DecodeLine, FailsWithTheKindsMessage) {
  // The prefix tells how far decoding got. A line that is not one JSON object (null aside), or
  // whose type is not a string, fails as "decode line"; once the type is known, a wrong kind of
  // value under a key the event reads is reported with the event's name. The form feed fails
  // because JSON's white space is just space, tab, LF and CR.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"not json", "ipc: decode line: "},
      {"", "ipc: decode line: "},
      {R"({"type":"status"} x)", "ipc: decode line: "},
      {"[1,2]", "ipc: decode line: "},
      {R"("status")", "ipc: decode line: "},
      {"5", "ipc: decode line: "},
      {"true", "ipc: decode line: "},
      {R"({"type":5})", "ipc: decode line: "},
      {R"({"type":["status"]})", "ipc: decode line: "},
      {"\f{\"type\":\"status\"}", "ipc: decode line: "},
      {R"({"type":"status","phase":1})", "ipc: decode status event: "},
      {R"({"type":"elapsed","seconds":"3"})", "ipc: decode elapsed event: "},
      {R"({"type":"micLevel","value":true})", "ipc: decode micLevel event: "},
      {R"({"type":"finished","videoPath":{}})", "ipc: decode finished event: "},
      {R"({"type":"space","bytes":"1 GiB"})", "ipc: decode space event: "},
      {R"({"type":"error","message":[]})", "ipc: decode error event: "},
      {R"({"type":"screenshotData","timestamp":"now"})", "ipc: decode screenshotData event: "},
      {R"({"type":"screenshotData","imageBase64":7})", "ipc: decode screenshotData event: "},
  };
  for (const auto& [line, prefix] : cases) {
    Result<Event> ev = DecodeLine(line);
    ASSERT_FALSE(ev) << line;
    EXPECT_THAT(ev.error().Message(), StartsWith(prefix)) << line;
    EXPECT_GT(ev.error().Message().size(), prefix.size()) << "the parser's reason follows";
    EXPECT_NE(ev.error().Cause(), nullptr) << "the parser's error stays reachable: " << line;
    // This mark tells a bad line from a failed stream: the StreamDecoder tests below expect it on
    // decode errors and expect it to be missing on read failures and over-long lines.
    EXPECT_TRUE(Is(ev.error(), kRefusedLine)) << line;
  }
}

// Numbers beyond a double's range (which the JSON library refuses wherever they stand) are
// data under keys an event does not read and refuse only their line under keys it reads.
TEST(DecodeLine, NumbersBeyondADoubleFailOnlyWhereTheyAreRead) {
  // A double ends near 1.8e308, so 400 nines, about 1e400, are too large even without an exponent.
  // The image is there to combine such numbers with the separate handling of long strings.
  const std::string digits400(400, '9');
  const std::string image(5000, 'A');
  const std::vector<DecodeCase> decoded = {
      {R"({"type":"status","size":1e999,"phase":"p"})", StatusEvent{"p"}},
      {R"({"type":"status","phase":"p","size":-1E+400})", StatusEvent{"p"}},
      {R"({"type":"status","n":[1,{"m":1e999},2.5e999],"phase":"p","k":-0.5e999})", StatusEvent{"p"}},
      {"{\"type\":\"status\",\"n\":" + digits400 + ",\"phase\":\"p\"}", StatusEvent{"p"}},
      {R"({"type":"micLevel","other":1e999,"value":0.5,"more":[1e999]})", MicLevelEvent{0.5}},
      // Strings and keys that look like numbers are left alone.
      {R"({"type":"status","1e999":1e999,"phase":"1e999"})", StatusEvent{"1e999"}},
      // Integers beyond 64 bits and values that underflow still read as doubles.
      {R"({"type":"elapsed","seconds":12345678901234567890123})", ElapsedEvent{12345678901234567890123.0}},
      {R"({"type":"elapsed","seconds":-99999999999999999999})", ElapsedEvent{-1e20}},
      {R"({"type":"elapsed","seconds":1e-999})", ElapsedEvent{0}},
      {R"({"type":"elapsed","seconds":1.7e308})", ElapsedEvent{1.7e308}},
      // Next to a long string that is cut out before parsing.
      {"{\"type\":\"screenshotData\",\"big\":1e999,\"imageBase64\":\"" + image +
           "\",\"n\":-1e999,\"timestamp\":2}",
       ScreenshotDataEvent{2, image}},
      // With invalid UTF-8 elsewhere in the line.
      {"{\"type\":\"status\",\"x\":1e999,\"phase\":\"a\xff\"}", StatusEvent{"a\xef\xbf\xbd"}},
      // An unknown event keeps the line as it came.
      {R"({"type":"later","x":1e999})", UnknownEvent{"later", R"({"type":"later","x":1e999})"}},
  };
  for (const DecodeCase& c : decoded) {
    Result<Event> ev = DecodeLine(c.line);
    ASSERT_TRUE(ev) << c.line.substr(0, 100) << ": " << ev.error().Message();
    expectSameEvent(*ev, c.want, c.line.substr(0, 100));
  }

  // The same sort of number under keys the event does read. Of two seconds the last counts, so 1
  // followed by 1e999 is refused. As the type, 1e999 fails with the line's prefix, because no
  // event kind is known yet. In the last rows an unread key does not excuse bad syntax: 01e999 has
  // a leading zero, which JSON forbids, and "1e999 1" is two values without a comma.
  const std::vector<std::pair<std::string, std::string>> refused = {
      {R"({"type":"elapsed","seconds":1e999})", "ipc: decode elapsed event: "},
      {R"({"type":"elapsed","seconds":-1e999})", "ipc: decode elapsed event: "},
      {"{\"type\":\"elapsed\",\"seconds\":" + digits400 + "}", "ipc: decode elapsed event: "},
      {R"({"type":"elapsed","seconds":1,"seconds":1e999})", "ipc: decode elapsed event: "},
      {R"({"type":"micLevel","value":1E400})", "ipc: decode micLevel event: "},
      {"{\"type\":\"screenshotData\",\"imageBase64\":\"" + image + "\",\"timestamp\":9e999}",
       "ipc: decode screenshotData event: "},
      {"{\"type\":\"elapsed\",\"x\":\"\xff\",\"seconds\":1e999}", "ipc: decode elapsed event: "},
      {R"({"type":1e999})", "ipc: decode line: "},
      // What is not one whole number token stays a syntax error.
      {R"({"type":"status","n":1e999x})", "ipc: decode line: "},
      {R"({"type":"status","n":01e999})", "ipc: decode line: "},
      {R"({"type":"status","n":1e999-1})", "ipc: decode line: "},
      {R"({"type":"status","n":1e999 1})", "ipc: decode line: "},
      {R"({"type":"status","n":--1e999})", "ipc: decode line: "},
  };
  for (const auto& [line, prefix] : refused) {
    Result<Event> ev = DecodeLine(line);
    ASSERT_FALSE(ev) << line.substr(0, 100);
    EXPECT_THAT(ev.error().Message(), StartsWith(prefix)) << line.substr(0, 100);
    EXPECT_TRUE(Is(ev.error(), kRefusedLine)) << line.substr(0, 100);
  }
}

TEST(DecodeLine, LongStringsAnywhereInTheLine) {
  // Different letters, and 6000 characters for c, make a mix-up between the long strings show:
  // only c may end up in ImageBase64.
  const std::string a(5000, 'a'), b(5000, 'b'), c(6000, 'c');
  const std::string escaped = std::string(5000, 'e') + "\\\"\\u00e9";  // e...e\"\u00e9
  const std::string escapedText = std::string(5000, 'e') + "\"\xc3\xa9";
  const std::vector<DecodeCase> cases = {
      // Long values before, inside and after the ones that count, and a long key.
      {"{\"extra\":\"" + a + "\",\"list\":[\"" + b + "\",{\"k\":\"" + a + "\"}],\"" + b +
           "\":1,\"type\":\"screenshotData\",\"imageBase64\":\"" + c +
           "\",\"timestamp\":3,\"more\":\"" + a + "\"}",
       ScreenshotDataEvent{3, c}},
      {"{\"type\":\"error\",\"message\":\"" + escaped + "\"}", ErrorEvent{escapedText}},
      {"{\"type\" : \"status\" , \"phase\" : \"" + a + "\" }", StatusEvent{a}},
      {"{\"type\":\"" + a + "\"}", UnknownEvent{a, "{\"type\":\"" + a + "\"}"}},
  };
  for (const DecodeCase& dc : cases) {
    Result<Event> ev = DecodeLine(dc.line);
    ASSERT_TRUE(ev) << dc.line.substr(0, 80) << ": " << ev.error().Message();
    expectSameEvent(*ev, dc.want, dc.line.substr(0, 80));
  }
  // A long string must not hide bad syntax in or around it. In turn: a stray token after the
  // value, a missing brace, a raw LF inside the string (JSON wants it escaped), a string that
  // never closes, a second value after the object, and a colon in an array.
  for (const std::string& bad : {
           "{\"type\":\"status\",\"phase\":\"" + a + "\" x}",
           "{\"type\":\"status\",\"phase\":\"" + a + "\"",
           "{\"type\":\"status\",\"phase\":\"" + a + "\n" + a + "\"}",
           "{\"type\":\"status\",\"phase\":\"" + a,
           "{\"type\":\"status\",\"phase\":\"" + a + "\"}\"" + a + "\"",
           "[\"" + a + "\":1]",
       }) {
    Result<Event> ev = DecodeLine(bad);
    ASSERT_FALSE(ev) << bad.substr(0, 60);
    EXPECT_THAT(ev.error().Message(), StartsWith("ipc: decode line: "));
  }
  // The syntax is right here and just the kind of value is wrong, so the error names the event, as
  // it does for a short string.
  Result<Event> wrongType = DecodeLine("{\"type\":\"elapsed\",\"seconds\":\"" + a + "\"}");
  ASSERT_FALSE(wrongType);
  EXPECT_THAT(wrongType.error().Message(), StartsWith("ipc: decode elapsed event: "));
}

// ---- StreamDecoder ---------------------------------------------------------------------

// Reads every event of a stream until its first error.
struct Drained {
  std::vector<Event> events;
  Error end{""};
};

// An error is the only way out of the loop, so the stream must end or fail. It stops at a refused
// line too, although the decoder can go on from there; a test with such a line calls Next itself.
Drained drain(StreamDecoder& d) {
  Drained out;
  for (;;) {
    Result<Event> ev = d.Next();
    if (!ev) {
      out.end = ev.error();
      return out;
    }
    out.events.push_back(std::move(*ev));
  }
}

TEST(StreamDecoder, FramesLines) {
  struct Case {
    std::string stream;
    std::vector<Event> want;
  };
  // Blank lines, whether empty or made of spaces, tabs or a CR, yield neither an event nor an
  // error, and a last line without LF counts like the others. The UnknownEvent rows show through
  // Raw exactly where a line was cut.
  const std::vector<Case> cases = {
      {"", {}},
      {"\n   \t\n\r\n", {}},
      {"{\"type\":\"status\",\"phase\":\"a\"}\n", {StatusEvent{"a"}}},
      {"{\"type\":\"status\",\"phase\":\"a\"}\r\n", {StatusEvent{"a"}}},
      {"{\"type\":\"status\",\"phase\":\"a\"}", {StatusEvent{"a"}}},
      {"{\"type\":\"x\"}\r\n{\"type\":\"y\"}",
       {UnknownEvent{"x", "{\"type\":\"x\"}"}, UnknownEvent{"y", "{\"type\":\"y\"}"}}},
      // Only one CR is dropped; JSON takes the other as white space.
      {"{\"type\":\"x\"}\r\r\n", {UnknownEvent{"x", "{\"type\":\"x\"}\r"}}},
      {"\n\n{\"type\":\"elapsed\",\"seconds\":1}\n \n{\"type\":\"elapsed\",\"seconds\":2}\n\n",
       {ElapsedEvent{1}, ElapsedEvent{2}}},
  };
  for (const Case& c : cases) {
    // Chunks of 1 byte put a read boundary at every position, between CR and LF too, while 65536
    // is larger than any of these streams. Both must give the same events.
    for (std::size_t chunk : {std::size_t{1}, std::size_t{65536}}) {
      StringReader r(c.stream, chunk);
      StreamDecoder d = NewStreamDecoder(r);
      Drained got = drain(d);
      EXPECT_TRUE(Is(got.end, kEndOfStream)) << got.end.Message();
      EXPECT_THAT(got.end.Message(), ::testing::Not(StartsWith("ipc:")));
      // Has to be an assertion that stops the test, since the loop below indexes got.events by the
      // size of want.
      ASSERT_EQ(got.events.size(), c.want.size()) << c.stream;
      for (std::size_t i = 0; i < c.want.size(); ++i) expectSameEvent(got.events[i], c.want[i], c.stream);
      // The end stays the end.
      Result<Event> again = d.Next();
      ASSERT_FALSE(again);
      EXPECT_TRUE(Is(again.error(), kEndOfStream));
    }
  }
}

TEST(StreamDecoder, PassesDecodeErrorsOnAndGoesOn) {
  // Two bad lines and then a good one: a string for seconds, a lone form feed, and a status
  // without a phase. Next is called by hand because drain would stop at the first.
  std::string stream = "{\"type\":\"elapsed\",\"seconds\":\"1\"}\n\f\n{\"type\":\"status\"}\n";
  StringReader r(stream);
  StreamDecoder d(r);
  Result<Event> first = d.Next();
  ASSERT_FALSE(first);
  EXPECT_THAT(first.error().Message(), StartsWith("ipc: decode elapsed event: "));
  EXPECT_TRUE(Is(first.error(), kRefusedLine));
  Result<Event> second = d.Next();  // a form feed makes a line non-blank
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().Message(), StartsWith("ipc: decode line: "));
  EXPECT_TRUE(Is(second.error(), kRefusedLine));
  Result<Event> third = d.Next();
  ASSERT_TRUE(third);
  EXPECT_TRUE(std::holds_alternative<StatusEvent>(*third));
}

TEST(StreamDecoder, UnknownEventKeepsItsOwnCopyOfTheLine) {
  // Enough later lines that the reader's buffer is compacted and overwritten many times.
  std::string first = "{\"type\":\"custom\",\"n\":0}";
  std::string stream = first + "\n";
  for (int i = 1; i < 5000; ++i) stream += "{\"type\":\"custom\",\"n\":" + std::to_string(i) + "}\n";
  StringReader r(stream, 4096);
  StreamDecoder d(r);
  // Taken before the other 4999 lines are read and checked after them: a Raw that merely pointed
  // into the buffer would by then show bytes of a later line.
  Result<Event> ev = d.Next();
  ASSERT_TRUE(ev);
  Drained rest = drain(d);
  EXPECT_EQ(rest.events.size(), 4999u);
  EXPECT_EQ(std::get<UnknownEvent>(*ev).Raw, first);
  EXPECT_EQ(std::get<UnknownEvent>(rest.events.back()).Raw, "{\"type\":\"custom\",\"n\":4999}");
}

constexpr std::string_view kShotHead = "{\"type\":\"screenshotData\",\"timestamp\":2,\"imageBase64\":\"";
constexpr std::string_view kShotTail = "\"}";

// A screenshot line of exactly `total` bytes, its line end included.
std::string screenshotLine(std::size_t total, std::string_view end = "\n") {
  std::string line(kShotHead);
  // The padding is what remains of total: with 54 bytes of head, 2 of tail and an LF, a line of
  // 8388608 bytes holds 8388551 times 'A', one less with CR LF. The sizes are unsigned, so total
  // must not be smaller than the sum of the other parts.
  line.append(total - kShotHead.size() - kShotTail.size() - end.size(), 'A');
  line += kShotTail;
  line += end;
  return line;
}

TEST(StreamDecoder, LinesUpToTheLimitArriveLongerOnesFailForGood) {
  // The same short line goes before and after the large one. The first must arrive in both halves
  // of the test; the second tells whether the decoder got past the large line, which it may do
  // only if that line fits.
  const std::string after = "{\"type\":\"status\",\"phase\":\"after\"}\n";
  {
    // The longest line that fits: 8 MiB with its LF (and with CR LF).
    for (std::string_view end : {"\n", "\r\n"}) {
      std::string stream = after + screenshotLine(kMaxLineBytes, end) + after;
      StringReader r(stream);
      StreamDecoder d(r);
      Drained got = drain(d);
      EXPECT_TRUE(Is(got.end, kEndOfStream)) << got.end.Message();
      ASSERT_EQ(got.events.size(), 3u);
      const auto& shot = std::get<ScreenshotDataEvent>(got.events[1]);
      EXPECT_EQ(shot.ImageBase64.size(), kMaxLineBytes - end.size() - kShotHead.size() - kShotTail.size());
      EXPECT_EQ(shot.Timestamp, 2);
      EXPECT_EQ(std::get<StatusEvent>(got.events[2]).Phase, "after");
    }
  }
  for (std::size_t total : {kMaxLineBytes + 1, kMaxLineBytes + 5000}) {
    // No LF within the first 8 MiB; everything after it is lost.
    std::string stream = after + screenshotLine(total) + after;
    StringReader r(stream);
    StreamDecoder d(r);
    Drained got = drain(d);
    ASSERT_EQ(got.events.size(), 1u);
    EXPECT_THAT(got.end.Message(), StartsWith("ipc: stream read: "));
    EXPECT_TRUE(Is(got.end, kLineTooLong));
    // Not a refused line: after a refusal the next line can still be read, while this error comes
    // back on the later calls below.
    EXPECT_FALSE(Is(got.end, kRefusedLine));
    for (int i = 0; i < 2; ++i) {
      Result<Event> again = d.Next();
      ASSERT_FALSE(again);
      EXPECT_TRUE(Is(again.error(), kLineTooLong));
    }
  }
}

constexpr ErrorKind kBroken{"broken pipe"};

TEST(StreamDecoder, ReadFailureEndsTheStream) {
  class FailingReader : public Reader {
   public:
    Result<std::size_t> Read(std::span<char> buf) override {
      // The first call delivers one whole line and 12 bytes of a second, and later calls fail, so
      // the error reaches the decoder while part of a line is waiting.
      if (calls_++ > 0) return Error::Of(kBroken);
      std::string_view data = "{\"type\":\"status\"}\n{\"type\":\"sta";
      std::copy(data.begin(), data.end(), buf.begin());
      return data.size();
    }

   private:
    int calls_ = 0;
  };
  FailingReader r;
  StreamDecoder d(r);
  Drained got = drain(d);
  // Just the whole line becomes an event. The 12 bytes left over are not decoded, unlike a last
  // line without LF at the regular end of a stream, which FramesLines expects as an event.
  ASSERT_EQ(got.events.size(), 1u);
  EXPECT_EQ(got.end.Message(), "ipc: stream read: broken pipe");
  EXPECT_TRUE(Is(got.end, kBroken));
  EXPECT_FALSE(Is(got.end, kEndOfStream));
  EXPECT_FALSE(Is(got.end, kRefusedLine));
}

}  // namespace
}  // namespace tavro::ipc
