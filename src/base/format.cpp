/*
 * Spells text and doubles the way JSON, scripts, logs and URL queries need them. The Append
 * functions write into the caller's string, and Quote and QueryEscape run them on a fresh one.
 * FormatG and FormatJSONNumber choose by magnitude between the scientific and fixed spellings of
 * toChars, which gives the shortest digits that read back as the same double. No state is shared,
 * so calls may come in any order.
 */
#include "base/format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include <fmt/format.h>

#include "base/utf8.h"

namespace tavro {
namespace {

constexpr char kHex[] = "0123456789abcdef";

// The fixed form must be limited to moderate magnitudes, as both callers do: 1e300 would need 301
// digits, far more than buf holds.
std::string toChars(double v, std::chars_format f) {
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, f);
  return std::string(buf, res.ptr);
}

}  // namespace

void AppendQuoted(std::string& out, std::string_view s) {
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    // Without the cast, bytes from 0x80 up would be negative where char is signed and would pass
    // the ASCII test.
    const auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 0xF]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 0xF]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    const utf8::Decoded d = utf8::DecodeRune(s.substr(i));
    if (!d.valid) {
      out += "\\ufffd";
    } else if (d.rune == 0x2028 || d.rune == 0x2029) {
      out += d.rune == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, d.width));
    }
    i += d.width;
  }
  out.push_back('"');
}

std::string Quote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  AppendQuoted(out, s);
  return out;
}

std::string FormatG(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  const std::string sci = toChars(v, std::chars_format::scientific);
  const auto e = sci.find('e');
  // atoi accepts the sign, so "1.5e+06" gives 6 and stays scientific, while 123456 gives 5 and is
  // printed plain.
  const int exp = std::atoi(sci.c_str() + e + 1);
  if (exp < -4 || exp >= 6) return sci;  // to_chars already writes at least two exponent digits
  return toChars(v, std::chars_format::fixed);
}

std::string FormatFixed4(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  return fmt::format("{:.4f}", v);
}

std::string FormatJSONNumber(double v) {
  const double a = std::fabs(v);
  // Zero is below 1e-6 too, so it is excluded here to come out as "0" rather than "0e+00".
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string s = toChars(v, std::chars_format::scientific);
    // Exponents keep no leading zero: 1e-07 becomes 1e-7.
    const auto e = s.find('e');
    // A length of 4 from the 'e' means a sign and two digits, so 1e-10 and 1e-100 are left alone.
    if (e != std::string::npos && e + 2 < s.size() && s[e + 2] == '0' && s.size() - e == 4) {
      s.erase(e + 2, 1);
    }
    return s;
  }
  return toChars(v, std::chars_format::fixed);
}

void AppendQueryEscaped(std::string& out, std::string_view s) {
  static constexpr char kUpperHex[] = "0123456789ABCDEF";
  for (char ch : s) {
    const auto c = static_cast<unsigned char>(ch);
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(ch);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      // Works per byte, so é (C3 A9) becomes %C3%A9; a literal plus becomes %2B and stays distinct
      // from a space.
      out.push_back('%');
      out.push_back(kUpperHex[c >> 4]);
      out.push_back(kUpperHex[c & 0xF]);
    }
  }
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  AppendQueryEscaped(out, s);
  return out;
}

}  // namespace tavro
