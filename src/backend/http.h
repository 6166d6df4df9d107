// A small blocking HTTP client over libcurl, shared by the REST client, the video upload and
// the sign-in code exchange. It honours the proxy environment (http_proxy, https_proxy,
// no_proxy), follows no redirects and speaks only http and https. Thread contract: every
// function may be called from any thread at once; each call uses its own transfer handle.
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
};

struct HttpResponse {
  int Status = 0;
  std::string Body;
  std::vector<std::string> HeaderLines;  // "Name: value" lines of the final answer
};

// Checks that url is an absolute http or https URL; the error has the kind kBuildRequest.
Result<void> CheckURL(const std::string& url);

// Sends the request and reads the whole answer. Errors: kBuildRequest when the request
// cannot be built; otherwise the transport error (no answer arrived).
Result<HttpResponse> DoHTTP(const HttpRequest& req);

}  // namespace tavro::backend
