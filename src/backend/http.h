// A small blocking HTTP client over libcurl, shared by the REST client, the video upload and
// the sign-in code exchange. It honours the proxy environment (http_proxy, https_proxy,
// no_proxy), follows no redirects and speaks only http and https. A transfer has no overall
// limit but fails when it cannot connect in time or when nothing moves either way for a while
// (a stall); an answer's body is read only up to a limit. Thread contract: every function may
// be called from any thread at once; each call uses its own transfer handle.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <stop_token>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavro::backend {

// The error kind of a request that could not be built (a malformed URL, for instance), as
// opposed to one that failed on the way.
inline constexpr ErrorKind kBuildRequest{"build request"};

// The payload of an error that is an HTTP answer outside 200–299 (reached with As<HTTPStatus>).
struct HTTPStatus {
  int code = 0;
};

// The time limits of backend I/O. None is an overall limit: a slow transfer that keeps moving
// runs as long as it needs.
struct Timeouts {
  std::chrono::milliseconds Connect{10000};      // name lookup and TCP/TLS connect
  std::chrono::milliseconds Stall{30000};        // REST calls, the token exchange: no byte either way
  std::chrono::milliseconds UploadStall{60000};  // the video PUT: no byte either way
  std::chrono::milliseconds Handshake{15000};    // session socket: lookup, connect, TLS and upgrade
  std::chrono::milliseconds Write{30000};        // session socket: a message the backend acknowledges none of
};

// The limits in force; SetTimeouts replaces them for every later call (tests shorten them).
Timeouts CurrentTimeouts();
void SetTimeouts(const Timeouts& t);
// A time limit as error texts give it: "0.4 s", "30 s".
std::string SecondsText(std::chrono::milliseconds d);

// How much of an answer's body is kept: JSON answers up to kMaxAnswerBytes, the body of an
// answer outside 200–299 up to kMaxErrorBodyBytes (only an excerpt of it is ever shown).
inline constexpr std::size_t kMaxAnswerBytes = 8u << 20;
inline constexpr std::size_t kMaxErrorBodyBytes = 16u << 10;

// A short, single-line excerpt of an answer's body for an error text: at most about 200
// bytes, cut at a character boundary, control characters as spaces, "…" and the size when cut.
// A backend may echo what it was sent: secret (the caller's token) and whatever looks like a
// credential (diag::RedactText) are masked.
std::string Excerpt(std::string_view body, bool truncated = false, std::string_view secret = {});

// A JSON reader's error message as an error text may carry it: without the "last read" part
// of a parse error, which quotes the input where reading stopped (a token, a ticket).
std::string JSONErrorText(std::string_view what);

// The answer's status when err (or an error it wraps) is an HTTP answer outside 200–299, else 0.
int StatusOf(const Error& err);

// Supplies a streamed request body: fills up to buf.size() bytes and returns how many; 0 ends
// the body. Runs on the calling thread, inside the transfer.
using BodySource = std::function<Result<std::size_t>(std::span<char> buf)>;

struct HttpRequest {
  std::string Method = "GET";
  std::string URL;
  std::vector<std::string> Headers;  // "Name: value"; "Name:" removes a default header
  std::optional<std::string> Body;   // sent as is, with its length
  // A streamed body of StreamLength bytes (used instead of Body when set).
  BodySource Stream;
  std::int64_t StreamLength = 0;
  // The transfer is abandoned once this time has passed or Stop is requested.
  std::optional<std::chrono::steady_clock::time_point> Deadline;
  std::stop_token Stop;
  // No byte either way for this long fails the transfer; CurrentTimeouts().Stall when unset.
  std::optional<std::chrono::milliseconds> Stall;
  // The most body bytes kept of a 2xx answer; reading stops there and Truncated is set. An
  // answer outside 200–299 keeps at most kMaxErrorBodyBytes.
  std::size_t MaxBody = kMaxAnswerBytes;
};

struct HttpResponse {
  int Status = 0;
  std::string Body;
  std::vector<std::string> HeaderLines;  // "Name: value" lines of the final answer
  bool Truncated = false;  // the body went on past the limit; the rest was not read
};

// Checks that url is an absolute http or https URL; the error has the kind kBuildRequest.
Result<void> CheckURL(const std::string& url);

// Sends the request and reads the answer (the body up to its limit). Errors: kBuildRequest when the request
// cannot be built; otherwise the transport error (no answer arrived).
Result<HttpResponse> DoHTTP(const HttpRequest& req);

}  // namespace tavro::backend
