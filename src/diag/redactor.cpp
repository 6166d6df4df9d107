#include "diag/redactor.h"

#include <array>
#include <cstdlib>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <re2/re2.h>

#include "base/format.h"
#include "base/utf8.h"

namespace tavro::diag {
namespace {

// The secret patterns, applied in this order (RE2 syntax, leftmost-first, UTF-8). The fourth
// runs after the first, so "Authorization: Bearer x" first loses its token and then its
// header name together with the masked value.
constexpr std::array<std::string_view, 4> kPatterns = {
    R"((?i)bearer\s+[A-Za-z0-9._\-]+)",
    R"(eyJ[A-Za-z0-9._\-]{10,})",
    R"(sk-[A-Za-z0-9]{16,})",
    R"((?i)(?:api[_-]?key|token|secret|password|authorization)\s*[=:]\s*[^\s&"']+)",
};

constexpr std::array<std::string_view, 9> kSensitiveHeaders = {
    "authorization", "cookie",       "set-cookie",   "proxy-authorization", "x-api-key",
    "x-auth-token",  "x-csrf-token", "api-key",      "x-amz-security-token",
};

// Compiled once, shared read-only by every thread (RE2's const operations are thread-safe).
class Patterns {
 public:
  Patterns() {
    for (std::size_t i = 0; i < kPatterns.size(); ++i) {
      RE2::Options opts;
      opts.set_log_errors(false);
      res_[i] = std::make_unique<RE2>(re2::StringPiece(kPatterns[i].data(), kPatterns[i].size()),
                                      opts);
      // The fixed patterns always compile; anything else is a fault of the program.
      if (!res_[i]->ok()) std::abort();
    }
  }
  const std::array<std::unique_ptr<RE2>, 4>& all() const { return res_; }

 private:
  std::array<std::unique_ptr<RE2>, 4> res_;
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

// Lower-cases a header name the way a Unicode lower-casing would for the sensitive names:
// ASCII letters, and the KELVIN SIGN (U+212A), whose lower case is "k".
std::string lowerHeaderName(std::string_view name) {
  std::string out;
  out.reserve(name.size());
  for (std::size_t i = 0; i < name.size(); ++i) {
    const char c = name[i];
    if (c >= 'A' && c <= 'Z') {
      out.push_back(static_cast<char>(c - 'A' + 'a'));
    } else if (name.substr(i, 3) == "\u212A") {
      out.push_back('k');
      i += 2;
    } else {
      out.push_back(c);
    }
  }
  return out;
}

bool isSensitiveHeader(std::string_view name) {
  const std::string lower = lowerHeaderName(name);
  for (std::string_view s : kSensitiveHeaders) {
    if (lower == s) return true;
  }
  return false;
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Masks the password of "scheme://user:password@host..." or "//user:password@host..." in
// text that did not parse as a URI reference, so that a credential never survives the
// fallback path. The authority runs to the first "/" after "//"; its last "@" ends the user
// information, whose first ":" starts the password.
std::string maskFallbackPassword(std::string text) {
  std::size_t start;
  if (text.starts_with("//")) {
    start = 2;
  } else {
    const std::size_t sep = text.find("://");
    if (sep == std::string::npos || sep == 0) return text;
    for (std::size_t i = 0; i < sep; ++i) {
      const char c = text[i];
      const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
      const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
      if (!alpha && (i == 0 || !other)) return text;
    }
    start = sep + 3;
  }
  const std::size_t end = std::min(text.find('/', start), text.size());
  const std::size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start) return text;
  const std::size_t colon = text.find(':', start);
  if (colon == std::string::npos || colon > at) return text;
  text.replace(colon + 1, at - colon - 1, kMaskEscaped);
  return text;
}

std::string fallbackURL(std::string_view url) {
  const std::size_t cut = url.find_first_of("?#");
  return maskFallbackPassword(std::string(url.substr(0, cut)));
}

}  // namespace

std::string RedactText(std::string_view text) {
  std::string out(text);
  const re2::StringPiece mask(kMask.data(), kMask.size());
  for (const auto& re : patterns().all()) RE2::GlobalReplace(&out, *re, mask);

  // Fewer bytes than the limit means fewer code points too.
  if (out.size() <= kTextLimit) return out;
  std::size_t pos = 0;
  std::size_t count = 0;
  while (pos < out.size() && count < kTextLimit) {
    pos += utf8::DecodeRune(std::string_view(out).substr(pos)).width;
    ++count;
  }
  if (pos >= out.size()) return out;
  out.resize(pos);
  out += kTruncatedMarker;
  return out;
}

std::string redactRawQuery(std::string_view url) {
  const std::size_t q = url.find('?');
  if (q == std::string_view::npos) return {};
  std::string_view query = url.substr(q + 1);
  query = query.substr(0, query.find('#'));
  std::string out;
  while (true) {
    const std::size_t amp = query.find('&');
    const std::string_view piece = query.substr(0, amp);
    if (!piece.empty()) {
      if (!out.empty()) out.push_back('&');
      const std::size_t eq = piece.find('=');
      if (eq == std::string_view::npos) {
        out.append(piece);
      } else {
        AppendQueryEscaped(out, piece.substr(0, eq));
        out.push_back('=');
        out.append(kMaskEscaped);
      }
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::string RedactURL(std::string_view url) {
  try {
    auto parsed = boost::urls::parse_uri_reference(url);
    if (!parsed) return fallbackURL(url);
    const boost::urls::url_view& view = *parsed;
    if (!view.has_scheme() && view.encoded_host().empty() && !url.starts_with('/')) {
      return fallbackURL(url);
    }
    boost::urls::url u(view);
    u.remove_fragment();
    if (u.has_query() && !u.encoded_query().empty()) {
      const std::string query = redactRawQuery(url);
      if (query.empty()) {
        u.remove_query();
      } else {
        u.set_encoded_query(query);
      }
    }
    if (u.has_password()) u.set_encoded_password(kMaskEscaped);
    if (u.has_scheme()) u.set_scheme(lowerASCII(u.scheme()));
    return std::string(u.buffer());
  } catch (...) {
    // Boost.URL reports limits (length) by throwing; such text takes the fallback path.
    return fallbackURL(url);
  }
}

Headers RedactHeaders(const Headers& headers) {
  Headers out;
  for (const auto& [name, value] : headers) {
    out.emplace_hint(out.end(), name,
                     isSensitiveHeader(name) ? std::string(kMask) : RedactText(value));
  }
  return out;
}

}  // namespace tavro::diag
