/*
 * Implements header fields, query lookup, percent-decoding, error answers and middleware
 * composition on plain values. Header fields sit in one ordered list, and lookup, replacement and
 * deletion share a single case-blind comparison, so they agree on which names are equal.
 */
#include "pavu/http.h"

#include <algorithm>
#include <cctype>

namespace pavu::http {
namespace {

bool equalFold(std::string_view a, std::string_view b) {
  return a.size() == b.size() &&
         std::equal(a.begin(), a.end(), b.begin(), [](unsigned char x, unsigned char y) {
           // The unsigned char parameters matter: std::tolower is undefined for negative values,
           // which bytes above 127 could become as plain char.
           return std::tolower(x) == std::tolower(y);
         });
}

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::string Header::Get(std::string_view name) const {
  for (const auto& [k, v] : fields_) {
    if (equalFold(k, name)) return v;
  }
  return {};
}

bool Header::Has(std::string_view name) const {
  return std::any_of(fields_.begin(), fields_.end(),
                     [&](const auto& f) { return equalFold(f.first, name); });
}

void Header::Set(std::string_view name, std::string value) {
  // Earlier fields of this name go first, so the new one lands at the end of the list, not in the
  // old position.
  Del(name);
  fields_.emplace_back(std::string(name), std::move(value));
}

void Header::Add(std::string_view name, std::string value) {
  fields_.emplace_back(std::string(name), std::move(value));
}

void Header::Del(std::string_view name) {
  std::erase_if(fields_, [&](const auto& f) { return equalFold(f.first, name); });
}

std::string PercentDecode(std::string_view s, bool plusAsSpace) {
  std::string out;
  out.reserve(s.size());
  for (std::size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    // Both digits must be present and valid: "%41" becomes "A", while "%4" and "%zz" are copied
    // through unchanged.
    if (c == '%' && i + 2 < s.size()) {
      int hi = hexValue(s[i + 1]);
      int lo = hexValue(s[i + 2]);
      if (hi >= 0 && lo >= 0) {
        out.push_back(static_cast<char>(hi * 16 + lo));
        i += 2;
        continue;
      }
    }
    out.push_back(plusAsSpace && c == '+' ? ' ' : c);
  }
  return out;
}

std::string Request::Query(std::string_view name) const {
  std::string_view q = RawQuery;
  while (!q.empty()) {
    auto amp = q.find('&');
    std::string_view pair = q.substr(0, amp);
    // The last pair has no "&" after it, so q becomes empty and the loop ends.
    q = amp == std::string_view::npos ? std::string_view() : q.substr(amp + 1);
    auto eq = pair.find('=');
    // Splitting comes before decoding, so an escaped "%26" or "%3D" stays inside its key or value
    // instead of acting as a separator.
    std::string key = PercentDecode(pair.substr(0, eq), true);
    if (key != name) continue;
    return eq == std::string_view::npos ? std::string() : PercentDecode(pair.substr(eq + 1), true);
  }
  return {};
}

Response Error(int status, std::string_view text) {
  Response r;
  r.Status = status;
  r.Headers.Set("Content-Type", "text/plain; charset=utf-8");
  r.Headers.Set("X-Content-Type-Options", "nosniff");
  r.Body = std::string(text) + "\n";
  return r;
}

Handler Chain(const std::vector<Middleware>& middlewares, Handler inner) {
  // Wrapping from last to first leaves the first outermost: for a list of a and b the result is
  // a(b(inner)).
  for (auto it = middlewares.rbegin(); it != middlewares.rend(); ++it) inner = (*it)(std::move(inner));
  return inner;
}

}  // namespace pavu::http
