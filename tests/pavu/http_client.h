// A small blocking HTTP and WebSocket client on Beast for tests and benchmarks against the
// loopback transport.
#pragma once

#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace pavu::testing {

struct Reply {
  int status = 0;
  std::map<std::string, std::string> headers;  // names lower-cased
  std::string body;
};

// One request on a fresh connection to 127.0.0.1:port.
tavro::Result<Reply> Do(int port, const std::string& method, const std::string& target,
                        const std::vector<std::pair<std::string, std::string>>& headers = {},
                        const std::string& body = "");

// A kept-alive connection for many requests.
class Conn {
 public:
  static tavro::Result<std::unique_ptr<Conn>> Open(int port);
  ~Conn();
  tavro::Result<Reply> Do(const std::string& method, const std::string& target);

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// A WebSocket client connection.
class WsClient {
 public:
  // Fails with the HTTP status text ("403 ...") when the upgrade is refused.
  static tavro::Result<std::unique_ptr<WsClient>> Dial(int port, const std::string& target);
  ~WsClient();
  tavro::Result<void> Send(const std::string& text);
  tavro::Result<std::string> Read();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pavu::testing
