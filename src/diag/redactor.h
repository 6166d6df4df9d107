// Redaction of console text, URLs and HTTP headers before any diagnostics record leaves this
// subsystem: what looks like a credential becomes the mask "•••", free text and URLs are
// limited to 4096 code points, a header set to kHeadersLimit bytes, and every query piece of
// a URL is masked.
//
// Thread contract: pure functions over tables compiled once (on first use, thread-safely);
// any thread may call them at the same time.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

namespace tavro::diag {

// Header name → value. Ordered, so that records list headers in ascending byte order.
using Headers = std::map<std::string, std::string, std::less<>>;

// The mask: three U+2022 BULLET characters.
inline constexpr std::string_view kMask = "\u2022\u2022\u2022";
// The mask as written inside a URL (percent-encoded UTF-8).
inline constexpr std::string_view kMaskEscaped = "%E2%80%A2%E2%80%A2%E2%80%A2";
// Most code points RedactText and RedactURL keep; longer text is cut and ends in
// kTruncatedMarker.
inline constexpr std::size_t kTextLimit = 4096;
inline constexpr std::size_t kURLLimit = 4096;
inline constexpr std::string_view kTruncatedMarker = "\u2026[truncated]";
// Most bytes of its input RedactText and RedactURL read: a longer input is cut there first
// (so a 60 MB console message costs no more than this), and its output ends in the marker.
inline constexpr std::size_t kInputLimit = 64 * 1024;
// Most bytes of names and values a redacted header set holds; the headers that do not fit
// are left out and counted in one last entry named kTruncatedMarker.
inline constexpr std::size_t kHeadersLimit = 32 * 1024;

// Masks, in this order: bearer tokens, JSON Web Tokens, "sk-" keys, Authorization and
// Cookie header texts with their credentials or cookies, key=value / key: value secrets, and quoted
// values of key-like names ("password":"x", token: 'x', escaped JSON alike; the quotes
// stay). Then cuts the result to kTextLimit code points (never inside a character; an
// invalid UTF-8 byte counts as one code point and is left as it is).
std::string RedactText(std::string_view text);

// Parses the text as an RFC 3986 URI reference and writes it back without fragment, with
// every query piece masked, JSON Web Tokens and "sk-" keys in the path masked, user
// information that may be a credential masked (a password; a user name standing alone or
// looking like a token) and the scheme in lower case. A data: URL keeps only its media
// type. Text that does not parse, or a relative reference not starting with "/", is cut at
// its first "?" or "#" and loses the same credentials. The result is cut to kURLLimit.
std::string RedactURL(std::string_view url);

// A copy with the same names: sensitive headers (authorization, cookie, ... and names that
// say auth, token, secret, password, session, key and the like; any letter case) masked
// whole, every other value through RedactText; cut to kHeadersLimit. An empty map stands
// for none.
Headers RedactHeaders(const Headers& headers);

// The query rewrite RedactURL uses, applied to a whole URL text: the pieces of the text
// after the first "?" (up to "#"), empty pieces dropped, pieces without "=" replaced by the
// escaped mask, others written as their query-escaped name, "=" and the escaped mask,
// joined with "&".
std::string redactRawQuery(std::string_view url);

}  // namespace tavro::diag
