#include "diag/devtools_json.h"

#include <optional>

#include "base/utf8.h"

namespace tavro::diag {
namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The code unit of a "\uXXXX" escape starting at text[i] (the backslash), if it is one.
std::optional<unsigned> escapeAt(std::string_view text, std::size_t i) {
  if (i + 6 > text.size() || text[i] != '\\' || text[i + 1] != 'u') return std::nullopt;
  unsigned v = 0;
  for (std::size_t k = 2; k < 6; ++k) {
    const int h = hexValue(text[i + k]);
    if (h < 0) return std::nullopt;
    v = v * 16 + static_cast<unsigned>(h);
  }
  return v;
}

bool isHigh(unsigned u) { return u >= 0xD800 && u <= 0xDBFF; }
bool isLow(unsigned u) { return u >= 0xDC00 && u <= 0xDFFF; }

}  // namespace

std::string RepairJSONText(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  bool inString = false;
  std::size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (!inString) {
      if (c == '"') inString = true;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '"') {
      inString = false;
      out.push_back(c);
      ++i;
      continue;
    }
    if (c == '\\') {
      if (const auto u = escapeAt(text, i)) {
        if (isHigh(*u)) {
          if (const auto next = escapeAt(text, i + 6); next && isLow(*next)) {
            out.append(text.substr(i, 12));
            i += 12;
            continue;
          }
          out.append("\\uFFFD");
          i += 6;
          continue;
        }
        if (isLow(*u)) {
          out.append("\\uFFFD");
          i += 6;
          continue;
        }
        out.append(text.substr(i, 6));
        i += 6;
        continue;
      }
      // Any other escape: the backslash and the character after it (a quote stays inside).
      out.push_back(c);
      if (i + 1 < text.size()) {
        const utf8::Decoded d = utf8::DecodeRune(text.substr(i + 1));
        if (d.valid) {
          out.append(text.substr(i + 1, d.width));
        } else {
          utf8::AppendRune(out, utf8::kRuneError);
        }
        i += 1 + d.width;
      } else {
        ++i;
      }
      continue;
    }
    if (static_cast<unsigned char>(c) < 0x80) {
      out.push_back(c);
      ++i;
      continue;
    }
    const utf8::Decoded d = utf8::DecodeRune(text.substr(i));
    if (d.valid) {
      out.append(text.substr(i, d.width));
    } else {
      utf8::AppendRune(out, utf8::kRuneError);
    }
    i += d.width;
  }
  return out;
}

nlohmann::json ParseDevToolsJSON(std::string_view text) {
  using nlohmann::json;
  json j = json::parse(text, nullptr, /*allow_exceptions=*/false);
  if (!j.is_discarded()) return j;
  try {
    return json::parse(RepairJSONText(text));
  } catch (const json::out_of_range& e) {
    // A number beyond a double's range: refused like any other text that is not JSON. The
    // reader's own text quotes the number, so it is not passed on; the position is unknown.
    throw json::parse_error::create(e.id, 0, "number out of range", nullptr);
  }
}

}  // namespace tavro::diag
