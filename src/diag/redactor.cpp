#include "diag/redactor.h"

#include <array>
#include <cstdlib>
#include <memory>

#include <boost/url/parse.hpp>
#include <boost/url/url.hpp>
#include <re2/re2.h>

#include "base/format.h"
#include "base/utf8.h"

namespace tavro::diag {
namespace {

// The secret patterns of RedactText, applied in this order (RE2 syntax, leftmost-first,
// UTF-8). The key pattern runs after the bearer one, so "Authorization: Bearer x" first
// loses its token and then its name together with the masked value; the header patterns
// run before it, so "Authorization: Basic x" goes whole instead of leaving "x" behind.
enum Pattern : std::size_t {
  kBearer, kJWT, kSKKey, kAuthHeader, kCookieHeader, kKeyValue, kPatternCount
};

constexpr std::array<std::string_view, kPatternCount> kPatterns = {
    R"((?i)bearer\s+[A-Za-z0-9._\-]+)",
    R"(eyJ[A-Za-z0-9._\-]{10,})",
    R"(sk-[A-Za-z0-9]{16,})",
    // The header name, an optional scheme word and the credentials. A value that begins
    // with a quote is left to the quoted-value scan, which keeps the quotes.
    R"((?i)(?:proxy-authorization|authorization)[ \t]*:[ \t]*(?:[A-Za-z][A-Za-z0-9._~+\-]*[ \t]+)?[^\s"',;]+)",
    // The header name and its name=value pairs up to the first white space that no ";"
    // comes before.
    R"((?i)(?:set-cookie|cookie)[ \t]*:[ \t]*[^\s;"']+(?:;[ \t]*[^\s;"']+)*)",
    R"((?i)(?:api[_-]?key|token|secret|password|authorization)\s*[=:]\s*[^\s&"']+)",
};

// A key-like name, its closing quote when it has one (escaped in JSON held in a string),
// and the separator: what a quoted value, or a bare value after a quoted name, follows.
constexpr std::string_view kQuotedKey =
    R"((?i)(?:api[_-]?key|token|secret|password|authorization|cookie)(\\*["'])?\s*[=:]\s*)";

constexpr std::array<std::string_view, 9> kSensitiveHeaders = {
    "authorization", "cookie",       "set-cookie",   "proxy-authorization", "x-api-key",
    "x-auth-token",  "x-csrf-token", "api-key",      "x-amz-security-token",
};

// Parts of header names that say the value is a credential (X-Access-Token, X-Goog-Api-Key,
// Private-Token, X-XSRF-TOKEN, X-Session-Id, X-Hub-Signature, Authentication, ...).
constexpr std::array<std::string_view, 12> kSensitiveNameParts = {
    "auth",    "token",  "secret", "passw", "session", "cookie",
    "csrf",    "xsrf",   "signature", "apikey", "api-key", "api_key",
};

std::unique_ptr<RE2> compile(std::string_view pattern) {
  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_unique<RE2>(re2::StringPiece(pattern.data(), pattern.size()), opts);
  // The fixed patterns always compile; anything else is a fault of the program.
  if (!re->ok()) std::abort();
  return re;
}

// Compiled once, shared read-only by every thread (RE2's const operations are thread-safe).
class Patterns {
 public:
  Patterns() : quotedKey_(compile(kQuotedKey)) {
    for (std::size_t i = 0; i < kPatternCount; ++i) res_[i] = compile(kPatterns[i]);
  }
  const RE2& at(Pattern p) const { return *res_[p]; }
  const RE2& quotedKey() const { return *quotedKey_; }

 private:
  std::array<std::unique_ptr<RE2>, kPatternCount> res_;
  std::unique_ptr<RE2> quotedKey_;
};

const Patterns& patterns() {
  static const Patterns p;
  return p;
}

bool replaceAll(std::string& s, const RE2& re, std::string_view with) {
  return RE2::GlobalReplace(&s, re, re2::StringPiece(with.data(), with.size())) > 0;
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
  for (std::string_view part : kSensitiveNameParts) {
    for (std::size_t at = lower.find(part); at != std::string::npos; at = lower.find(part, at + 1)) {
      // "WWW-Authenticate" carries a challenge and ":authority" the host, not a credential.
      const std::string_view rest = std::string_view(lower).substr(at);
      if (part == "auth" && (rest.starts_with("authenticate") || rest.starts_with("authority"))) {
        continue;
      }
      return true;
    }
  }
  return lower.ends_with("-key") || lower.ends_with("_key");
}

std::string lowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

bool tokenChar(char c) {
  return (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') ||
         c == '.' || c == '_' || c == '-';
}

// The first `limit` bytes of text, ending before a character rather than inside one, and
// without a trailing beginning of a JSON Web Token or "sk-" key: cut short, such a
// beginning no longer matches its pattern and would pass unmasked.
std::string_view cutInput(std::string_view text, std::size_t limit) {
  if (text.size() <= limit) return text;
  std::size_t cut = limit;
  for (int i = 0; i < 3 && cut > 0 && (static_cast<unsigned char>(text[cut]) & 0xC0) == 0x80; ++i) {
    --cut;
  }
  text = text.substr(0, cut);
  // Longer beginnings match their patterns (sk- and 16 letters or digits, eyJ and 10).
  constexpr std::size_t kLongestPartial = 3 + 16;
  std::size_t run = text.size();
  while (run > 0 && text.size() - run < kLongestPartial && tokenChar(text[run - 1])) --run;
  for (std::size_t i = run; i + 3 <= text.size(); ++i) {
    if (text.substr(i, 3) == "sk-" || text.substr(i, 3) == "eyJ") return text.substr(0, i);
  }
  return text;
}

// s cut to `limit` code points followed by the marker when it holds more, or when `cut` says
// that its input was already cut.
std::string limitCodePoints(std::string s, std::size_t limit, bool cut) {
  if (s.size() > limit) {  // fewer bytes than the limit means fewer code points too
    std::size_t pos = 0;
    std::size_t count = 0;
    while (pos < s.size() && count < limit) {
      pos += utf8::DecodeRune(std::string_view(s).substr(pos)).width;
      ++count;
    }
    if (pos < s.size()) {
      s.resize(pos);
      cut = true;
    }
  }
  if (cut) s += kTruncatedMarker;
  return s;
}

// Where the quoted value that begins at `from` ends: at the quote that closes it, which is
// preceded by as many backslashes as the opening quote was (`level`; none in plain JSON,
// one in JSON held in a JSON string), or, at level 0, by an even number of them. Returns the
// value's end and the position after the closing quote, or npos twice when none closes it.
std::pair<std::size_t, std::size_t> quotedEnd(std::string_view s, std::size_t from, char quote,
                                              std::size_t level) {
  for (std::size_t i = from; i < s.size(); ++i) {
    if (s[i] != quote) continue;
    std::size_t r = 0;
    while (i - r > from && s[i - r - 1] == '\\') ++r;
    if (level == 0 ? r % 2 == 0 : r == level) return {i - level, i + 1};
  }
  return {std::string_view::npos, std::string_view::npos};
}

bool bareValueChar(char c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\v': case '\f': case '\r':
    case ',': case ';': case '}': case ']': case ')': case '&': case '"': case '\'': case '\\':
      return false;
    default:
      return true;
  }
}

// Masks the values of key-like names that the key pattern cannot take: quoted values
// ("password":"x", password: 'x', {\"token\":\"x\"}; the quotes stay around the mask) and
// bare values after a quoted name ("token":12345; an object or array is left for its own
// members). A value that runs to the end unclosed is
// masked to the end.
void maskQuotedValues(std::string& s) {
  const RE2& re = patterns().quotedKey();
  const re2::StringPiece input(s.data(), s.size());
  std::string out;
  std::size_t copied = 0;
  std::size_t pos = 0;
  re2::StringPiece m[2];
  auto mask = [&](std::size_t begin, std::size_t end) {
    if (end <= begin || std::string_view(s).substr(begin, end - begin) == kMask) return;
    out.append(s, copied, begin - copied);
    out += kMask;
    copied = end;
  };
  while (pos < s.size() && re.Match(input, pos, s.size(), RE2::UNANCHORED, m, 2)) {
    const std::size_t end = static_cast<std::size_t>(m[0].data() - s.data()) + m[0].size();
    std::size_t q = end;
    while (q < s.size() && s[q] == '\\') ++q;
    if (q < s.size() && (s[q] == '"' || s[q] == '\'')) {
      const auto [valueEnd, next] = quotedEnd(s, q + 1, s[q], q - end);
      mask(q + 1, valueEnd == std::string_view::npos ? s.size() : valueEnd);
      pos = next == std::string_view::npos ? s.size() : next;
    } else if (!m[1].empty() && q == end && q < s.size() && s[q] != '{' && s[q] != '[') {
      std::size_t valueEnd = q;
      while (valueEnd < s.size() && bareValueChar(s[valueEnd])) ++valueEnd;
      mask(q, valueEnd);
      pos = valueEnd;
    } else {
      pos = end;
    }
  }
  if (copied == 0) return;
  out.append(s, copied);
  s = std::move(out);
}

// A user name that may itself be the credential: one of the token patterns, or a long run
// of letters and digits such as an access token.
bool tokenLikeUser(std::string_view user) {
  const re2::StringPiece u(user.data(), user.size());
  if (RE2::PartialMatch(u, patterns().at(kJWT)) || RE2::PartialMatch(u, patterns().at(kSKKey))) {
    return true;
  }
  if (user.size() < 20) return false;
  bool letter = false;
  bool digit = false;
  for (char c : user) {
    letter = letter || (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    digit = digit || (c >= '0' && c <= '9');
  }
  return letter && digit;
}

// Masks the tokens a path may carry (JSON Web Tokens, "sk-" keys) in their URL form.
void maskPathTokens(std::string& path) {
  replaceAll(path, patterns().at(kJWT), kMaskEscaped);
  replaceAll(path, patterns().at(kSKKey), kMaskEscaped);
}

// Where the authority of "scheme://..." or "//..." begins, or npos when the text has none.
std::size_t authorityStart(std::string_view text) {
  if (text.starts_with("//")) return 2;
  const std::size_t sep = text.find("://");
  if (sep == std::string_view::npos || sep == 0) return std::string_view::npos;
  for (std::size_t i = 0; i < sep; ++i) {
    const char c = text[i];
    const bool alpha = (c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z');
    const bool other = (c >= '0' && c <= '9') || c == '+' || c == '-' || c == '.';
    if (!alpha && (i == 0 || !other)) return std::string_view::npos;
  }
  return sep + 3;
}

// Masks the credentials of "scheme://user:password@host..." or "//user@host..." in text that
// did not parse as a URI reference, by the rules RedactURL applies to parsed user
// information. The authority runs to the first "/" after "//"; its last "@" ends the user
// information, whose first ":" starts the password.
std::string maskFallbackUserinfo(std::string text) {
  const std::size_t start = authorityStart(text);
  if (start == std::string::npos) return text;
  const std::size_t end = std::min(text.find('/', start), text.size());
  const std::size_t at = text.rfind('@', end == 0 ? 0 : end - 1);
  if (at == std::string::npos || at < start) return text;
  const std::size_t colon = text.find(':', start);
  if (colon == std::string::npos || colon > at) {
    if (at > start) text.replace(start, at - start, kMaskEscaped);
    return text;
  }
  text.replace(colon + 1, at - colon - 1, kMaskEscaped);
  if (tokenLikeUser(std::string_view(text).substr(start, colon - start))) {
    text.replace(start, colon - start, kMaskEscaped);
  }
  return text;
}

std::string fallbackURL(std::string_view url) {
  const std::size_t cut = url.find_first_of("?#");
  std::string out = maskFallbackUserinfo(std::string(url.substr(0, cut)));
  maskPathTokens(out);
  return out;
}

// "data:<media type>,<data>": the data may be anything the page holds (and megabytes of
// it); only the media type stays, when a "," ends it before any "?" or "#".
std::string redactDataURL(std::string_view url) {
  const std::size_t comma = url.find_first_of(",?#", 5);
  std::string out = "data:";
  if (comma != std::string_view::npos && url[comma] == ',') {
    std::string header(url.substr(5, comma - 5));
    maskPathTokens(header);
    out += header;
    out.push_back(',');
  }
  out += kMaskEscaped;
  return out;
}

std::string redactParsedURL(std::string_view url) {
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
  if (u.has_userinfo()) {
    if (u.has_password()) {
      u.set_encoded_password(kMaskEscaped);
      if (tokenLikeUser(u.encoded_user())) u.set_encoded_user(kMaskEscaped);
    } else if (!u.encoded_user().empty()) {
      u.set_encoded_user(kMaskEscaped);
    }
  }
  std::string path(u.encoded_path());
  maskPathTokens(path);
  if (path != u.encoded_path()) u.set_encoded_path(path);
  if (u.has_scheme()) u.set_scheme(lowerASCII(u.scheme()));
  return std::string(u.buffer());
}

}  // namespace

std::string RedactText(std::string_view text) {
  const std::string_view in = cutInput(text, kInputLimit);
  std::string out(in);
  const Patterns& p = patterns();
  for (Pattern each : {kBearer, kJWT, kSKKey, kAuthHeader, kCookieHeader, kKeyValue}) {
    replaceAll(out, p.at(each), kMask);
  }
  maskQuotedValues(out);
  return limitCodePoints(std::move(out), kTextLimit, in.size() < text.size());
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
      // A piece without "=" may be a token by itself (?<signature>): masked whole.
      if (eq != std::string_view::npos) {
        AppendQueryEscaped(out, piece.substr(0, eq));
        out.push_back('=');
      }
      out.append(kMaskEscaped);
    }
    if (amp == std::string_view::npos) break;
    query.remove_prefix(amp + 1);
  }
  return out;
}

std::string RedactURL(std::string_view url) {
  const std::string_view in = cutInput(url, kInputLimit);
  const bool cut = in.size() < url.size();
  if (lowerASCII(in.substr(0, 5)) == "data:") {
    return limitCodePoints(redactDataURL(in), kURLLimit, cut);
  }
  // A cut that falls inside the authority could leave user information without its "@":
  // nothing of such an authority is kept.
  if (const std::size_t a = authorityStart(in);
      cut && a != std::string_view::npos && in.find_first_of("/?#", a) == std::string_view::npos) {
    return limitCodePoints(lowerASCII(in.substr(0, a)) + std::string(kMaskEscaped), kURLLimit,
                           true);
  }
  std::string out;
  try {
    out = redactParsedURL(in);
  } catch (...) {
    // Boost.URL reports limits (length) by throwing; such text takes the fallback path.
    out = fallbackURL(in);
  }
  return limitCodePoints(std::move(out), kURLLimit, cut);
}

Headers RedactHeaders(const Headers& headers) {
  Headers out;
  std::size_t size = 0;
  std::size_t left = 0;
  for (const auto& [name, value] : headers) {
    if (left > 0 || size + name.size() > kHeadersLimit) {
      ++left;
      continue;
    }
    std::string redacted = isSensitiveHeader(name) ? std::string(kMask) : RedactText(value);
    if (size + name.size() + redacted.size() > kHeadersLimit) {
      ++left;
      continue;
    }
    size += name.size() + redacted.size();
    out.emplace_hint(out.end(), name, std::move(redacted));
  }
  if (left > 0) out.insert_or_assign(std::string(kTruncatedMarker), std::to_string(left));
  return out;
}

}  // namespace tavro::diag
