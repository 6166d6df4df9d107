// Redaction of console text, URLs and HTTP headers before any diagnostics record leaves this
// subsystem: what looks like a credential becomes the mask "•••", free text is limited to
// 4096 code points, and every query value of a URL is masked.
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
// Most code points RedactText keeps; longer text is cut and ends in kTruncatedMarker.
inline constexpr std::size_t kTextLimit = 4096;
inline constexpr std::string_view kTruncatedMarker = "\u2026[truncated]";

// Masks bearer tokens, JSON Web Tokens, "sk-" keys and key=value / key: value secrets, in
// that order, then cuts the result to kTextLimit code points (never inside a character;
// an invalid UTF-8 byte counts as one code point and is left as it is).
std::string RedactText(std::string_view text);

// Parses the text as an RFC 3986 URI reference and writes it back without fragment, with
// every query value masked, a user password masked and the scheme in lower case. Text that
// does not parse, or a relative reference not starting with "/", is only cut at its first
// "?" or "#".
std::string RedactURL(std::string_view url);

// A copy with the same names: sensitive headers (authorization, cookie, ...; any letter
// case) masked whole, every other value through RedactText. An empty map stands for none.
Headers RedactHeaders(const Headers& headers);

// The query rewrite RedactURL uses, applied to a whole URL text: the pieces of the text
// after the first "?" (up to "#"), empty pieces dropped, pieces without "=" kept, others
// written as their query-escaped name, "=" and the escaped mask, joined with "&".
std::string redactRawQuery(std::string_view url);

}  // namespace tavro::diag
