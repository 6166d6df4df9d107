#include "ipc/protocol.h"

#include <locale.h>
#include <stdlib.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <exception>
#include <optional>
#include <utility>

#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "base/utf8.h"

namespace tavro::ipc {

std::string_view ModeText(Mode m) { return m == Mode::kWindow ? "window" : "display"; }

std::string_view commandType(const Command& c) {
  return std::visit([](const auto& k) { return k.commandType(); }, c);
}

// ---- EncodeCommand ---------------------------------------------------------------------

namespace {

// One member of the line: its key and its value already encoded as JSON.
struct Member {
  std::string_view key;
  std::string json;
};

template <class F>
Result<std::string> encodeValue(F write) {
  JsonWriter w;
  write(w);
  return w.Finish();
}

// The command's own fields (step 1); empty for every kind but start.
Result<std::vector<Member>> payloadMembers(const Command& c) {
  std::vector<Member> out;
  if (const auto* s = std::get_if<StartCommand>(&c)) {
    struct Field {
      std::string_view key;
      Result<std::string> json;
    };
    std::array<Field, 5> fields{{
        {"target", encodeValue([&](JsonWriter& w) { w.String(s->Target); })},
        {"includeMic", encodeValue([&](JsonWriter& w) { w.Bool(s->IncludeMic); })},
        {"outputPath", encodeValue([&](JsonWriter& w) { w.String(s->OutputPath); })},
        {"mode", encodeValue([&](JsonWriter& w) { w.String(ModeText(s->Mode)); })},
        {"showClicks", encodeValue([&](JsonWriter& w) { w.Bool(s->ShowClicks); })},
    }};
    for (auto& f : fields) {
      if (!f.json) return Wrap("ipc: marshal command payload: {}", f.json.error());
      out.push_back({f.key, std::move(*f.json)});
    }
    if (s->IncludeSystemAudio) out.push_back({"includeSystemAudio", "true"});
  }
  return out;
}

}  // namespace

Result<std::string> EncodeCommand(const Command& c) {
  std::vector<Member> members = TRY(payloadMembers(c));
  std::string type = TRY(encodeValue([&](JsonWriter& w) { w.String(commandType(c)); }));
  members.push_back({"type", std::move(type)});
  // Keys in ascending byte order, as a map of the members is written.
  std::sort(members.begin(), members.end(),
            [](const Member& a, const Member& b) { return a.key < b.key; });
  JsonWriter w;
  w.BeginObject();
  for (const Member& m : members) w.Key(m.key).Raw(m.json);
  w.EndObject();
  Result<std::string> line = w.Finish();
  if (!line) return Wrap("ipc: marshal command envelope: {}", line.error());
  line->push_back('\n');
  return line;
}

// ---- DecodeLine ------------------------------------------------------------------------

namespace {

using json = nlohmann::json;

enum class Kind : std::uint8_t { kAbsent, kNull, kBool, kNumber, kString, kObject, kArray };

std::string_view kindName(Kind k) {
  switch (k) {
    case Kind::kAbsent: return "nothing";
    case Kind::kNull: return "null";
    case Kind::kBool: return "a boolean";
    case Kind::kNumber: return "a number";
    case Kind::kString: return "a string";
    case Kind::kObject: return "an object";
    case Kind::kArray: return "an array";
  }
  return "a value";
}

// The top-level keys any event record reads. Values under other keys are never kept.
enum Slot : int { kType, kPhase, kSeconds, kValue, kVideoPath, kMessage, kTimestamp, kImage, kBytes,
                  kSlots, kNoSlot = -1 };

int slotOf(std::string_view key) {
  static constexpr std::array<std::string_view, kSlots> kKeys = {
      "type", "phase", "seconds", "value", "videoPath", "message", "timestamp", "imageBase64", "bytes"};
  for (int i = 0; i < kSlots; ++i) {
    if (kKeys[static_cast<std::size_t>(i)] == key) return i;
  }
  return kNoSlot;
}

struct SlotValue {
  Kind kind = Kind::kAbsent;
  double number = 0;
  bool overflow = false;  // a number beyond a double's range (number is then 0)
  std::string text;
};

// A long string value that the parser never sees: the line is parsed with the string's
// content left out ("" in its place) and the content is copied straight from the line.
// A screenshot's Base64 image is such a string; the JSON library's lexer would otherwise
// copy it twice more, byte by byte. [begin, end) is the content without its quotes;
// ordinal counts the string values (not keys) before it.
struct Cut {
  std::size_t begin, end, ordinal;
};

// Only plain content is cut: printable ASCII without escapes, which is valid JSON string
// content as it stands, so the shortened line is valid exactly when the line is.
constexpr std::size_t kCutBytes = 4096;

// A number token whose value lies beyond a double's range (1e999, an integer of hundreds of
// digits). The JSON library refuses the whole text for one, wherever it stands, so it is
// replaced by 0 before parsing and reported only when its key is read. [begin, end) is the
// token; ordinal counts the number tokens before it.
struct Overflow {
  std::size_t begin, end, ordinal;
};

// What the line is parsed without: long plain strings and overflowing numbers, each list in
// line order.
struct LineEdits {
  std::vector<Cut> cuts;
  std::vector<Overflow> overflows;
};

bool numberByte(char c) {
  return (c >= '0' && c <= '9') || c == '-' || c == '+' || c == '.' || c == 'e' || c == 'E';
}

// Whether t is a whole JSON number: -?(0|[1-9][0-9]*)(\.[0-9]+)?([eE][+-]?[0-9]+)?
bool jsonNumber(std::string_view t) {
  std::size_t i = 0;
  const auto digits = [&] {
    const std::size_t from = i;
    while (i < t.size() && t[i] >= '0' && t[i] <= '9') ++i;
    return i > from;
  };
  if (i < t.size() && t[i] == '-') ++i;
  if (i < t.size() && t[i] == '0') {
    ++i;
  } else if (!digits()) {
    return false;
  }
  if (i < t.size() && t[i] == '.') {
    ++i;
    if (!digits()) return false;
  }
  if (i < t.size() && (t[i] == 'e' || t[i] == 'E')) {
    ++i;
    if (i < t.size() && (t[i] == '+' || t[i] == '-')) ++i;
    if (!digits()) return false;
  }
  return i == t.size();
}

// Whether the JSON number t reads as an infinite double (as the JSON library reads it: an
// integer beyond 64 bits is read as a double too). Independent of the process's locale.
bool overflowsDouble(std::string_view t) {
  // Without an exponent, fewer than 309 digits always fit.
  if (t.size() < 300 && t.find_first_of("eE") == std::string_view::npos) return false;
  const std::string token(t);
#ifdef _WIN32
  static const _locale_t cLocale = ::_create_locale(LC_ALL, "C");
  return std::isinf(::_strtod_l(token.c_str(), nullptr, cLocale));
#else
  static const locale_t cLocale = ::newlocale(LC_ALL_MASK, "C", nullptr);
  return std::isinf(::strtod_l(token.c_str(), nullptr, cLocale));
#endif
}

// Finds the number tokens in [from, to), a stretch of the line outside any string. Outside
// strings every run of number bytes that starts with '-' or a digit is one number token of
// the parser, up to the first syntax error.
void scanNumbers(std::string_view line, std::size_t from, std::size_t to, std::size_t& ordinal,
                 std::vector<Overflow>& out) {
  for (std::size_t k = from; k < to;) {
    const char c = line[k];
    if (c != '-' && (c < '0' || c > '9')) {
      ++k;
      continue;
    }
    std::size_t e = k + 1;
    while (e < to && numberByte(line[e])) ++e;
    const std::string_view token = line.substr(k, e - k);
    if (jsonNumber(token) && overflowsDouble(token)) out.push_back({k, e, ordinal});
    ++ordinal;
    k = e;
  }
}

// Finds the string values to cut and the numbers to replace. String boundaries are found as
// the JSON lexer finds them (outside a string every quote opens one; inside, a backslash
// takes the next byte along), so up to the first syntax error the two agree, and a syntax
// error stays one.
LineEdits findEdits(std::string_view line) {
  LineEdits edits;
  std::size_t ordinal = 0;
  std::size_t numbers = 0;
  const std::size_t n = line.size();
  std::size_t i = 0;
  while (i < n) {
    const void* quote = std::memchr(line.data() + i, '"', n - i);
    if (quote == nullptr) break;
    const std::size_t begin = static_cast<std::size_t>(static_cast<const char*>(quote) - line.data()) + 1;
    scanNumbers(line, i, begin - 1, numbers, edits.overflows);
    std::size_t j = begin;
    bool plain = true;
    for (; j < n; ++j) {
      const auto c = static_cast<unsigned char>(line[j]);
      if (c == '"') break;
      if (c == '\\') {
        plain = false;
        ++j;
      } else if (c < 0x20 || c >= 0x80) {
        plain = false;
      }
    }
    if (j >= n) return edits;  // unterminated: the parser reports it
    std::size_t k = j + 1;
    while (k < n && (line[k] == ' ' || line[k] == '\t' || line[k] == '\n' || line[k] == '\r')) ++k;
    if (k >= n || line[k] != ':') {  // a value, not a key
      if (plain && j - begin >= kCutBytes) edits.cuts.push_back({begin, j, ordinal});
      ++ordinal;
    }
    i = j + 1;
  }
  scanNumbers(line, i, n, numbers, edits.overflows);
  return edits;
}

// Reads a line in one pass and keeps only the top-level values an event can use. Strings
// are moved out of the parser (or copied once from the line when cut), so a large image is
// never copied more than once. A later duplicate key replaces an earlier one.
class LineSax : public json::json_sax_t {
 public:
  LineSax(std::string_view line, const LineEdits& edits) : line_(line), edits_(&edits) {}

  Kind top = Kind::kAbsent;
  std::array<SlotValue, kSlots> slots;
  std::optional<std::string> parseError;

  bool null() override { return value(Kind::kNull); }
  bool boolean(bool) override { return value(Kind::kBool); }
  bool number_integer(number_integer_t v) override { return number(static_cast<double>(v)); }
  bool number_unsigned(number_unsigned_t v) override { return number(static_cast<double>(v)); }
  bool number_float(number_float_t v, const string_t&) override { return number(v); }
  bool string(string_t& v) override {
    const std::vector<Cut>& cuts = edits_->cuts;
    const bool cut = nextCut_ < cuts.size() && cuts[nextCut_].ordinal == strings_;
    if (SlotValue* s = target()) {
      if (cut) {
        const Cut& c = cuts[nextCut_];
        s->text.assign(line_.substr(c.begin, c.end - c.begin));
      } else {
        s->text = std::move(v);
      }
    }
    if (cut) ++nextCut_;
    ++strings_;
    return value(Kind::kString);
  }
  bool binary(binary_t&) override { return value(Kind::kString); }
  bool start_object(std::size_t) override {
    value(Kind::kObject);
    ++depth_;
    slot_ = kNoSlot;
    return true;
  }
  bool key(string_t& k) override {
    if (depth_ == 1 && top == Kind::kObject) slot_ = slotOf(k);
    return true;
  }
  bool end_object() override {
    --depth_;
    slot_ = kNoSlot;
    return true;
  }
  bool start_array(std::size_t) override {
    value(Kind::kArray);
    ++depth_;
    slot_ = kNoSlot;
    return true;
  }
  bool end_array() override {
    --depth_;
    slot_ = kNoSlot;
    return true;
  }
  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& e) override {
    parseError = stripPrefix(e.what());
    return false;
  }

 private:
  // The slot the value now being read belongs to, if any.
  SlotValue* target() {
    if (depth_ != 1 || top != Kind::kObject || slot_ == kNoSlot) return nullptr;
    return &slots[static_cast<std::size_t>(slot_)];
  }

  bool value(Kind k, double number = 0, bool overflow = false) {
    if (depth_ == 0) {
      top = k;
    } else if (SlotValue* s = target()) {
      s->kind = k;
      s->number = number;
      s->overflow = overflow;
      if (k != Kind::kString) s->text.clear();
    }
    return true;
  }

  // A number token; the ones replaced by 0 before parsing stand for overflowing values.
  bool number(double v) {
    const std::vector<Overflow>& over = edits_->overflows;
    const bool overflow = nextOverflow_ < over.size() && over[nextOverflow_].ordinal == numbers_;
    if (overflow) ++nextOverflow_;
    ++numbers_;
    return value(Kind::kNumber, overflow ? 0 : v, overflow);
  }

  // nlohmann prefixes its messages with "[json.exception.<name>.<id>] ".
  static std::string stripPrefix(std::string_view what) {
    if (!what.empty() && what.front() == '[') {
      if (auto end = what.find("] "); end != std::string_view::npos) what.remove_prefix(end + 2);
    }
    return std::string(what);
  }

  std::string_view line_;
  const LineEdits* edits_;
  std::size_t nextCut_ = 0;       // the next cut to meet
  std::size_t strings_ = 0;       // string values met so far
  std::size_t nextOverflow_ = 0;  // the next overflowing number to meet
  std::size_t numbers_ = 0;       // number tokens met so far
  int depth_ = 0;
  int slot_ = kNoSlot;
};

// Replaces each invalid UTF-8 byte with U+FFFD, as lenient JSON readers do inside strings;
// nullopt when the line is valid.
std::optional<std::string> sanitizedUTF8(std::string_view s) {
  if (utf8::Valid(s)) return std::nullopt;
  return utf8::ToValid(s);
}

// Parses the line into sax, with long plain strings cut out and overflowing numbers
// replaced by 0 first.
Result<void> parseLine(std::string_view line, LineSax& sax, const LineEdits& edits) {
  std::string shortened;
  std::string_view text = line;
  if (!edits.cuts.empty() || !edits.overflows.empty()) {
    std::size_t from = 0;
    auto cut = edits.cuts.begin();
    auto over = edits.overflows.begin();
    // The two lists never overlap (strings and numbers); merge them by position.
    while (cut != edits.cuts.end() || over != edits.overflows.end()) {
      const bool takeCut = over == edits.overflows.end() ||
                           (cut != edits.cuts.end() && cut->begin < over->begin);
      const std::size_t begin = takeCut ? cut->begin : over->begin;
      const std::size_t end = takeCut ? cut->end : over->end;
      shortened.append(line.substr(from, begin - from));
      if (takeCut) {
        ++cut;
      } else {
        shortened.push_back('0');
        ++over;
      }
      from = end;
    }
    shortened.append(line.substr(from));
    text = shortened;
  }
  try {
    if (json::sax_parse(text.begin(), text.end(), &sax, json::input_format_t::json, true, false)) {
      return Ok();
    }
  } catch (const std::exception& e) {
    sax.parseError = e.what();
  }
  return Error(sax.parseError.value_or("json: parse failed"));
}

Error fieldTypeError(std::string_view key, Kind got, Kind want) {
  return Errorf("json: \"{}\" holds {}, want {}", key, kindName(got), kindName(want));
}

// Reads a text field: absent or null leave it empty.
Result<void> textField(SlotValue& s, std::string_view key, std::string& out) {
  if (s.kind == Kind::kAbsent || s.kind == Kind::kNull) return Ok();
  if (s.kind != Kind::kString) return fieldTypeError(key, s.kind, Kind::kString);
  out = std::move(s.text);
  return Ok();
}

Result<void> numberField(const SlotValue& s, std::string_view key, double& out) {
  if (s.kind == Kind::kAbsent || s.kind == Kind::kNull) return Ok();
  if (s.kind != Kind::kNumber) return fieldTypeError(key, s.kind, Kind::kNumber);
  if (s.overflow) return Errorf("json: \"{}\" holds a number beyond the range of a double", key);
  out = s.number;
  return Ok();
}

template <class E, class F>
Result<Event> decodeKind(std::string_view what, F fill) {
  E ev;
  Result<void> r = fill(ev);
  if (!r) return Wrap("ipc: decode {} event: {}", what, r.error());
  return Event(std::move(ev));
}

Result<Event> decodeLine(std::string_view line);

}  // namespace

Result<Event> DecodeLine(std::string_view line) {
  Result<Event> ev = decodeLine(line);
  if (!ev) return Error(ev.error().Message(), &kRefusedLine).WithCause(ev.error());
  return ev;
}

namespace {

Result<Event> decodeLine(std::string_view line) {
  LineEdits edits = findEdits(line);
  std::optional<LineSax> sax(std::in_place, line, edits);
  Result<void> parsed = parseLine(line, *sax, edits);
  std::optional<std::string> fixed;
  if (!parsed && (fixed = sanitizedUTF8(line))) {
    edits = findEdits(*fixed);
    sax.emplace(*fixed, edits);
    parsed = parseLine(*fixed, *sax, edits);
  }
  if (!parsed) return Wrap("ipc: decode line: {}", parsed.error());
  if (sax->top != Kind::kObject && sax->top != Kind::kNull) {
    return Wrap("ipc: decode line: {}",
                Errorf("json: cannot read {} as an event object", kindName(sax->top)));
  }
  auto& sl = sax->slots;
  std::string type;
  if (Result<void> r = textField(sl[kType], "type", type); !r) {
    return Wrap("ipc: decode line: {}", r.error());
  }

  if (type == "status") {
    return decodeKind<StatusEvent>("status", [&](StatusEvent& e) {
      return textField(sl[kPhase], "phase", e.Phase);
    });
  }
  if (type == "elapsed") {
    return decodeKind<ElapsedEvent>("elapsed", [&](ElapsedEvent& e) {
      return numberField(sl[kSeconds], "seconds", e.Seconds);
    });
  }
  if (type == "micLevel") {
    return decodeKind<MicLevelEvent>("micLevel", [&](MicLevelEvent& e) {
      return numberField(sl[kValue], "value", e.Value);
    });
  }
  if (type == "space") {
    return decodeKind<SpaceEvent>("space", [&](SpaceEvent& e) {
      return numberField(sl[kBytes], "bytes", e.Bytes);
    });
  }
  if (type == "finished") {
    return decodeKind<FinishedEvent>("finished", [&](FinishedEvent& e) {
      return textField(sl[kVideoPath], "videoPath", e.VideoPath);
    });
  }
  if (type == "error") {
    return decodeKind<ErrorEvent>("error", [&](ErrorEvent& e) {
      return textField(sl[kMessage], "message", e.Message);
    });
  }
  if (type == "screenshotData") {
    return decodeKind<ScreenshotDataEvent>("screenshotData", [&](ScreenshotDataEvent& e) -> Result<void> {
      TRY(numberField(sl[kTimestamp], "timestamp", e.Timestamp));
      return textField(sl[kImage], "imageBase64", e.ImageBase64);
    });
  }
  return Event(UnknownEvent{std::move(type), std::string(line)});
}

}  // namespace

}  // namespace tavro::ipc
