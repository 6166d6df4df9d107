// The request checks that guard the loopback server: CORS answers, the origin check for
// state-changing requests, the per-run secret for state-changing requests and for WebSocket
// upgrades. Each is a stateless middleware; the values they check are copied in.
#pragma once

#include <set>
#include <string>
#include <vector>

#include "pavu/http.h"

namespace pavu::router {

// "Upgrade" equals "websocket" ignoring case and "Connection", lower-cased, contains "upgrade".
bool isWebSocketUpgrade(const http::Request& req);

// Whether presented is the (non-empty) secret, compared in time independent of where they
// differ.
bool SecretMatches(const std::string& presented, const std::string& secret);

// Adds the CORS headers when "Origin" is one of allowedOrigins; answers every OPTIONS
// request with 204 and no body.
http::Middleware CORSMiddleware(std::vector<std::string> allowedOrigins);
// Answers 403 "Forbidden: invalid origin" to a request other than GET, HEAD and OPTIONS
// whose "Origin" is present and not allowed.
http::Middleware StrictOriginMiddleware(std::set<std::string> allowedOrigins);
// Answers 403 "Forbidden" to a request other than GET, HEAD and OPTIONS, outside the exempt
// path prefixes, whose "X-Pavu-Secret" header is not the secret.
http::Middleware SecretValidationMiddleware(std::string secret, std::vector<std::string> exemptPrefixes);
// Answers 403 "Forbidden" to a WebSocket upgrade whose "secret" query parameter is not the
// secret.
http::Middleware WebSocketSecretMiddleware(std::string secret);

}  // namespace pavu::router
