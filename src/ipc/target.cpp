/*
 * Turns target ids into typed targets and back, and the helper's target listing into one JSON
 * document and back. Both id directions use the same constants, so a changed id text stays in step
 * between them. Decoding runs from the raw text through UTF-8 repair and the JSON parser to the
 * per-entry readers, whose errors travel up to the caller as values. Nothing is kept between
 * calls.
 */
#include "ipc/target.h"

#include <nlohmann/json.hpp>

#include <charconv>
#include <cstdint>

#include <fmt/format.h>

#include "base/json_writer.h"
#include "base/utf8.h"

namespace tavro::ipc {

namespace {

constexpr std::string_view kMainId = "main";
constexpr std::string_view kPortalScreenId = "portal-screen";
// Also begins with kWindowPrefix, which is why ParseTarget compares whole ids before it tries the
// prefixes.
constexpr std::string_view kPortalWindowId = "window-portal";
constexpr std::string_view kDisplayPrefix = "display-";
constexpr std::string_view kWindowPrefix = "window-";

// A number of the id: decimal, or 0x-hexadecimal when hex is allowed; the whole text.
std::optional<std::uint32_t> number(std::string_view s, bool hex) {
  int base = 10;
  // More than two characters are required, so a bare "0x" stays decimal and is refused at its 'x'.
  // "0x1F" loses its prefix and reads as 31.
  if (hex && s.size() > 2 && s[0] == '0' && (s[1] == 'x' || s[1] == 'X')) {
    s.remove_prefix(2);
    base = 16;
  }
  std::uint32_t v = 0;
  if (s.empty()) return std::nullopt;
  const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v, base);
  // from_chars stops at the first character that is no digit, so the end test refuses "12a"; a
  // value above 4294967295 comes back as an error in ec.
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

}  // namespace

Result<Target> ParseTarget(std::string_view id) {
  if (id == kMainId) return Target{TargetKind::kMain};
  if (id == kPortalScreenId) return Target{TargetKind::kPortalScreen};
  if (id == kPortalWindowId) return Target{TargetKind::kPortalWindow};
  if (id.starts_with(kDisplayPrefix)) {
    // Index 0 is valid here, and hexadecimal is not: "display-0x1" stops at the 'x' and falls
    // through to the error. Whether such a monitor exists is not checked.
    if (auto n = number(id.substr(kDisplayPrefix.size()), false)) return Target{TargetKind::kDisplay, *n};
  } else if (id.starts_with(kWindowPrefix)) {
    // Zero is refused for a window. "window-0x1F" gives Number 31, which FormatTarget writes as
    // "window-31": the target survives the round trip, the spelling need not.
    if (auto n = number(id.substr(kWindowPrefix.size()), true); n && *n != 0) return Target{TargetKind::kWindow, *n};
  }
  return Errorf("capture: unknown target \"{}\"", id);
}

std::string FormatTarget(const Target& t) {
  switch (t.Kind) {
    case TargetKind::kMain:
      return std::string(kMainId);
    case TargetKind::kDisplay:
      return fmt::format("{}{}", kDisplayPrefix, t.Number);
    case TargetKind::kWindow:
      return fmt::format("{}{}", kWindowPrefix, t.Number);
    case TargetKind::kPortalScreen:
      return std::string(kPortalScreenId);
    case TargetKind::kPortalWindow:
      return std::string(kPortalWindowId);
  }
  // Every enumerator has returned above; only a Kind outside them gets here, and it is named as
  // the main display.
  return std::string(kMainId);
}

Mode TargetMode(const Target& t) {
  return t.Kind == TargetKind::kWindow || t.Kind == TargetKind::kPortalWindow ? Mode::kWindow : Mode::kDisplay;
}

// ---- The target listing ------------------------------------------------------------------

Result<std::string> EncodeTargetListing(const TargetListing& l) {
  JsonWriter w;
  w.BeginObject();
  auto list = [&](const char* key, const std::vector<ListedTarget>& items) {
    w.Key(key).BeginArray();
    for (const ListedTarget& e : items) {
      w.BeginObject().Field("id", e.Id).Field("label", e.Label);
      // The four numbers are written together or not at all; placeOf would refuse a place without
      // a positive size anyway.
      if (e.Where && e.Where->Width > 0 && e.Where->Height > 0) {
        w.Field("x", e.Where->X).Field("y", e.Where->Y).Field("width", e.Where->Width).Field("height", e.Where->Height);
      }
      w.EndObject();
    }
    w.EndArray();
  };
  list("displays", l.Displays);
  list("windows", l.Windows);
  w.EndObject();
  return w.Finish();
}

namespace {

// A text member: missing or null gives "", another type is an error.
Result<std::string> textMember(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) {
    return Errorf("json: cannot unmarshal {} into target entry field \"{}\" of type string", it->type_name(), key);
  }
  return it->get<std::string>();
}

// A bad place is no error, unlike a bad id or label: the entry stays in the listing, only without
// its place.
std::optional<Place> placeOf(const nlohmann::json& obj) {
  int v[4] = {};
  const char* keys[] = {"x", "y", "width", "height"};
  for (int i = 0; i < 4; ++i) {
    auto it = obj.find(keys[i]);
    // JSON 100.0 counts as a floating-point number and is refused, though its value is whole.
    if (it == obj.end() || !it->is_number_integer()) return std::nullopt;
    const auto n = it->get<std::int64_t>();
    // Checked on the 64-bit value, before the cast to int: 3000000000 would not fit an int, and is
    // refused here because it exceeds 1048576.
    if (n < -(1 << 20) || n > (1 << 20)) return std::nullopt;
    v[i] = static_cast<int>(n);
  }
  if (v[2] <= 0 || v[3] <= 0) return std::nullopt;
  return Place{v[0], v[1], v[2], v[3]};
}

// Keeps the order of the array. One entry of the wrong type, or with a wrong-typed id or label,
// fails the whole listing.
Result<std::vector<ListedTarget>> entries(const nlohmann::json& doc, const char* key) {
  std::vector<ListedTarget> out;
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return out;
  if (!it->is_array()) return Errorf("json: cannot unmarshal {} into field \"{}\" of type list", it->type_name(), key);
  for (const auto& e : *it) {
    if (e.is_null()) {
      // The empty entry holds the position, so the entries after it keep their index.
      out.push_back({});
      continue;
    }
    if (!e.is_object()) return Errorf("json: cannot unmarshal {} into a target entry", e.type_name());
    ListedTarget t;
    t.Id = TRY(textMember(e, "id"));
    t.Label = TRY(textMember(e, "label"));
    t.Where = placeOf(e);
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

Result<TargetListing> DecodeTargetListing(std::string_view text) {
  if (text.find_first_not_of(" \t\r\n") == std::string_view::npos) return Error("unexpected end of JSON input");
  try {
    const std::string owned(text);
    // The parser throws on invalid UTF-8, so the text is repaired first; valid text is parsed
    // unchanged.
    const nlohmann::json doc = nlohmann::json::parse(utf8::Valid(owned) ? owned : utf8::ToValid(owned));
    if (doc.is_null()) return TargetListing{};
    if (!doc.is_object()) return Errorf("json: cannot unmarshal {} into a target listing", doc.type_name());
    TargetListing l;
    l.Displays = TRY(entries(doc, "displays"));
    l.Windows = TRY(entries(doc, "windows"));
    return l;
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
}

}  // namespace tavro::ipc
