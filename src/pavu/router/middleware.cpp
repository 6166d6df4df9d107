/*
 * Builds request checks as closures: each factory keeps its own copy of the values it checks and
 * returns a function that wraps the next handler. A wrapped handler either answers by itself or
 * passes the request on, so a refused request does not reach the handlers inside it. The header
 * and query checks share one secret comparison.
 */
#include "pavu/router/middleware.h"

#include <algorithm>
#include <cctype>

#include <openssl/crypto.h>

namespace pavu::router {
namespace {

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

bool safeMethod(const std::string& m) { return m == "GET" || m == "HEAD" || m == "OPTIONS"; }

}  // namespace

bool SecretMatches(const std::string& presented, const std::string& secret) {
  // Without the empty test, an unset secret would match a missing header, which reads as "". The
  // sizes must agree before CRYPTO_memcmp, which reads secret.size() bytes from both buffers.
  return !secret.empty() && presented.size() == secret.size() &&
         CRYPTO_memcmp(presented.data(), secret.data(), secret.size()) == 0;
}

bool isWebSocketUpgrade(const http::Request& req) {
  // Connection can hold a list, such as "keep-alive, Upgrade", so it is searched and not compared
  // whole.
  return lower(req.Headers.Get("Upgrade")) == "websocket" &&
         lower(req.Headers.Get("Connection")).find("upgrade") != std::string::npos;
}

http::Middleware CORSMiddleware(std::vector<std::string> allowedOrigins) {
  return [allowed = std::move(allowedOrigins)](http::Handler next) -> http::Handler {
    return [allowed, next = std::move(next)](const http::Request& req) {
      std::string origin = req.Headers.Get("Origin");
      // Get returns "" for a missing header, so Has keeps an empty entry in the list from matching
      // requests without an Origin.
      bool match = req.Headers.Has("Origin") &&
                   std::find(allowed.begin(), allowed.end(), origin) != allowed.end();
      http::Response resp;
      if (req.Method == "OPTIONS") {
        // The inner handler is not run for OPTIONS, but the answer still receives the headers
        // below when the origin matches.
        resp.Status = 204;
      } else {
        resp = next(req);
      }
      if (match) {
        // The matching origin is echoed because browsers refuse a "*" here when credentials are
        // allowed. Set also replaces any value the inner handler put there.
        resp.Headers.Set("Access-Control-Allow-Origin", origin);
        resp.Headers.Set("Access-Control-Allow-Methods", "GET, POST, PUT, PATCH, DELETE, OPTIONS");
        resp.Headers.Set("Access-Control-Allow-Headers", "Accept, Authorization, Content-Type");
        resp.Headers.Set("Access-Control-Allow-Credentials", "true");
      }
      return resp;
    };
  };
}

http::Middleware StrictOriginMiddleware(std::set<std::string> allowedOrigins) {
  return [allowed = std::move(allowedOrigins)](http::Handler next) -> http::Handler {
    return [allowed, next = std::move(next)](const http::Request& req) {
      // A request without an Origin header passes; only one that is present and unlisted is
      // refused.
      if (!safeMethod(req.Method) && req.Headers.Has("Origin") &&
          !allowed.contains(req.Headers.Get("Origin"))) {
        return http::Error(403, "Forbidden: invalid origin");
      }
      return next(req);
    };
  };
}

http::Middleware SecretValidationMiddleware(std::string secret,
                                            std::vector<std::string> exemptPrefixes) {
  return [secret = std::move(secret),
          exempt = std::move(exemptPrefixes)](http::Handler next) -> http::Handler {
    return [secret, exempt, next = std::move(next)](const http::Request& req) {
      if (safeMethod(req.Method)) return next(req);
      // A path with dot segments could name something outside the prefix once cleaned,
      // so it earns no exemption.
      bool dotted = req.Path.find("/./") != std::string::npos ||
                    req.Path.find("/../") != std::string::npos || req.Path.ends_with("/..") ||
                    req.Path.ends_with("/.");
      for (const auto& p : exempt) {
        if (!dotted && req.Path.starts_with(p)) return next(req);
      }
      if (!SecretMatches(req.Headers.Get("X-Pavu-Secret"), secret)) {
        return http::Error(403, "Forbidden");
      }
      return next(req);
    };
  };
}

http::Middleware WebSocketSecretMiddleware(std::string secret) {
  return [secret = std::move(secret)](http::Handler next) -> http::Handler {
    return [secret, next = std::move(next)](const http::Request& req) {
      // Browser scripts cannot add headers to a WebSocket handshake, so the secret comes in the
      // query. The handshake is a GET, which the header check lets through.
      if (isWebSocketUpgrade(req) && !SecretMatches(req.Query("secret"), secret)) {
        return http::Error(403, "Forbidden");
      }
      return next(req);
    };
  };
}

}  // namespace pavu::router
