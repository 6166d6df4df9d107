// The page: the one HTML document of the user interface (views, theme and script) and the
// font files it loads from "/fonts/". Independent of any HTTP server: the host adapts
// RenderPage and FontsHandler to its routes "/" and "/fonts/".
//
// Thread contract: both functions are pure over data embedded at build time and may be called
// from any thread at once.
#pragma once

#include <string>
#include <string_view>

#include "base/error.h"

namespace tavro::ui {

// The platform name written into the body's data-plat attribute.
inline constexpr std::string_view kPlatform = "linux";

// Renders the whole document: body attributes data-signed-in and data-onboarding carry the
// two flags as "true" or "false". The page route answers with the text and the content type
// "text/html; charset=utf-8", or on error with status 500 and "render: " plus the error.
Result<std::string> RenderPage(bool signedIn, bool onboarding);

// A request to a static-file handler, as the host framework hands it over.
struct StaticRequest {
  std::string_view path;   // decoded URL path without query, e.g. "/fonts/Inter.ttf"
  std::string_view range;  // the Range header's value, empty when absent
};

// The answer: status, headers and a body that points into embedded data (valid for the whole
// run of the program) or into the static error texts below.
struct StaticResponse {
  int status = 200;
  std::string contentType;
  std::string_view body;
  std::string contentRange;   // Content-Range header, empty when not sent
  bool acceptRanges = false;  // send "Accept-Ranges: bytes"
};

// Serves the embedded fonts under the route prefix "/fonts/": the path less that prefix names
// the file ("Fraunces.ttf", "Inter.ttf", "JetBrainsMono-Regular.ttf",
// "JetBrainsMono-Medium.ttf"), served byte for byte as "font/ttf" with single byte ranges
// honoured (206, or 416 when unsatisfiable; a malformed or multi-part Range is ignored and
// the whole file sent). Any other path answers 404 "404 page not found". The method is the
// host's concern (GET, and HEAD without the body).
StaticResponse FontsHandler(const StaticRequest& req);

}  // namespace tavro::ui
