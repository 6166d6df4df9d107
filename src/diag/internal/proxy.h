// The HTTP proxy for a DevTools WebSocket connection, chosen from the environment the way
// HTTP clients usually do: HTTP_PROXY (or http_proxy) unless NO_PROXY (or no_proxy) names the
// host; loopback hosts never go through a proxy. Internal to diag.
#pragma once

#include <optional>
#include <string>

#include "base/error.h"

namespace tavro::diag::detail {

struct ProxyTarget {
  std::string host;
  std::string port;
  std::string authorization;  // "Basic ..." from the proxy URL's user info; empty without
};

// nullopt: connect directly. An error when the proxy setting cannot be used.
Result<std::optional<ProxyTarget>> ProxyForWebSocket(const std::string& host,
                                                     const std::string& port);

// Whether host (a name or an IP literal, IPv6 without brackets) is a loopback host.
bool IsLoopbackHost(const std::string& host);

}  // namespace tavro::diag::detail
