/*
 * Decides whether a WebSocket connection goes direct or through the HTTP proxy named in the
 * environment. ProxyForWebSocket rules out loopback hosts first, then an unset proxy, then hosts
 * that NO_PROXY exempts, and only then parses the proxy address. An empty optional means a direct
 * connection, while an error means that the proxy setting cannot be used. The environment is read
 * again on each call that gets past the loopback check.
 */
#include "diag/internal/proxy.h"

#include <algorithm>
#include <cstdlib>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/network_v6.hpp>
#include <boost/url/parse.hpp>

#include "base/base64.h"
#include <cctype>

namespace tavro::diag::detail {
namespace {
namespace ip = boost::asio::ip;

// A variable that is set but empty counts as unset, so the lower-case name is then tried.
std::string envAny(const char* upper, const char* lower) {
  if (const char* v = std::getenv(upper); v != nullptr && *v != '\0') return v;
  if (const char* v = std::getenv(lower); v != nullptr && *v != '\0') return v;
  return {};
}

std::string lowerASCII(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(),
                 [](unsigned char c) { return static_cast<char>(std::tolower(c)); });
  return s;
}

std::string trim(std::string_view s) {
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.back()))) s.remove_suffix(1);
  return std::string(s);
}

// NO_PROXY: comma-separated entries; "*" matches everything; an IP address or a CIDR
// network matches addresses; a name matches itself and its sub-domains (a leading "." is
// the same); an entry may carry ":port", then the port must match too.
bool noProxyMatches(const std::string& noProxy, const std::string& host, const std::string& port) {
  const std::string h = lowerASCII(host);
  boost::system::error_code ec;
  const ip::address addr = ip::make_address(h, ec);
  const bool isIP = !ec;
  std::size_t start = 0;
  // The last entry sets start to size + 1, which ends the loop: "a,b" (size 3) gives starts 0, 2
  // and 4.
  while (start <= noProxy.size()) {
    std::size_t end = noProxy.find(',', start);
    if (end == std::string::npos) end = noProxy.size();
    std::string entry = lowerASCII(trim(std::string_view(noProxy).substr(start, end - start)));
    start = end + 1;
    if (entry.empty()) continue;
    if (entry == "*") return true;
    if (isIP) {
      if (entry.find('/') != std::string::npos) {
        boost::system::error_code nec;
        if (addr.is_v4()) {
          auto net = ip::make_network_v4(entry, nec);
          if (!nec && (addr.to_v4().to_uint() & net.netmask().to_uint()) ==
                          net.network().to_uint()) {
            return true;
          }
        } else {
          auto net = ip::make_network_v6(entry, nec);
          if (!nec && ip::make_network_v6(addr.to_v6(), net.prefix_length()).canonical() ==
                          net.canonical()) {
            return true;
          }
        }
        continue;
      }
    }
    std::string entryPort;
    // Only a single colon marks a port: "example.com:8080" splits, while "::1" has two and stays
    // whole as an address.
    if (auto colon = entry.rfind(':');
        colon != std::string::npos && entry.find(':') == colon && entry.front() != '[') {
      entryPort = entry.substr(colon + 1);
      entry.resize(colon);
    }
    if (!entry.empty() && entry.front() == '[' && entry.back() == ']') {
      entry = entry.substr(1, entry.size() - 2);
    }
    if (!entryPort.empty() && entryPort != port) continue;
    if (entry.starts_with('.')) entry.erase(0, 1);
    if (entry.empty()) continue;
    if (h == entry) return true;
    if (!isIP && h.size() > entry.size() && h.ends_with(entry) &&
        h[h.size() - entry.size() - 1] == '.') {
      return true;
    }
  }
  return false;
}

}  // namespace

bool IsLoopbackHost(const std::string& host) {
  const std::string h = lowerASCII(host);
  if (h == "localhost" || h.ends_with(".localhost")) return true;
  boost::system::error_code ec;
  const ip::address addr = ip::make_address(h, ec);
  return !ec && addr.is_loopback();
}

Result<std::optional<ProxyTarget>> ProxyForWebSocket(const std::string& host,
                                                     const std::string& port) {
  if (IsLoopbackHost(host)) return std::optional<ProxyTarget>{};
  std::string proxy = envAny("HTTP_PROXY", "http_proxy");
  if (proxy.empty()) return std::optional<ProxyTarget>{};
  if (noProxyMatches(envAny("NO_PROXY", "no_proxy"), host, port)) {
    return std::optional<ProxyTarget>{};
  }
  if (proxy.find("://") == std::string::npos) proxy = "http://" + proxy;
  auto parsed = boost::urls::parse_uri(proxy);
  // The value is left out of the message because it may hold a password.
  if (!parsed) return Error("invalid proxy address in HTTP_PROXY");
  const auto& u = *parsed;
  if (lowerASCII(std::string(u.scheme())) != "http") {
    return Errorf("unsupported proxy scheme {:?}", std::string(u.scheme()));
  }
  ProxyTarget t;
  t.host = std::string(u.host_address());
  if (t.host.empty()) return Error("invalid proxy address in HTTP_PROXY: no host");
  t.port = u.has_port() ? std::string(u.port()) : "80";
  if (u.has_userinfo()) {
    // user() and password() undo percent-encoding, so "p%40ss" is sent as "p@ss" inside the Base64
    // text; without a password the colon still follows the user name.
    const std::string userinfo = std::string(u.user()) + ":" + std::string(u.password());
    t.authorization = "Basic " + base64::EncodeStd(userinfo);
  }
  return std::optional<ProxyTarget>(std::move(t));
}

}  // namespace tavro::diag::detail
