// Plain HTTP values for handlers that compose as functions: a handler takes a request and
// returns a response, a middleware takes a handler and returns one. Nothing here depends on
// the server that carries them.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace pavu::http {

// Header fields in arrival order; names compare without regard to case.
class Header {
 public:
  // The first value of name, or "" when absent.
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  // Replaces every value of name with value.
  void Set(std::string_view name, std::string value);
  void Add(std::string_view name, std::string value);
  void Del(std::string_view name);
  const std::vector<std::pair<std::string, std::string>>& Fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

struct Request {
  std::string Method;
  std::string Target;    // as sent: path and query
  std::string Path;      // percent-decoded path
  std::string RawQuery;  // after "?", undecoded
  Header Headers;
  std::string Body;
  std::string RemoteAddr;

  // The first value of a query parameter, decoded ("" when absent).
  std::string Query(std::string_view name) const;
};

// A connection taken over by a WebSocket handler after the upgrade. Read and Write may run
// at the same time on two threads (one reader, one writer); Close may be called from any
// thread and ends both.
class WebSocketConn {
 public:
  virtual ~WebSocketConn() = default;
  // The next message (text or binary), or an error once the connection has failed or closed.
  virtual tavro::Result<std::string> Read() = 0;
  // Writes one text message.
  virtual tavro::Result<void> Write(std::string_view text) = 0;
  virtual void Close() = 0;
};

struct Response {
  int Status = 200;
  Header Headers;
  std::string Body;
  // When set, the server answers with the WebSocket handshake instead of this response and
  // then hands the connection to this function, on the connection's own thread.
  std::function<void(std::shared_ptr<WebSocketConn>)> Upgrade;
};

using Handler = std::function<Response(const Request&)>;
using Middleware = std::function<Handler(Handler)>;

// A plain-text error answer: the text and a line break, "text/plain; charset=utf-8",
// "X-Content-Type-Options: nosniff".
Response Error(int status, std::string_view text);

// Applies middlewares so that the first one listed is the outermost.
Handler Chain(const std::vector<Middleware>& middlewares, Handler inner);

// Decodes %XX escapes (and "+" as a space when plusAsSpace); malformed escapes stay as they are.
std::string PercentDecode(std::string_view s, bool plusAsSpace);

}  // namespace pavu::http
