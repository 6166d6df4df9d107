// Parts shared by the transports; not for other subsystems.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>

#include "pavu/transport/transport.h"

namespace pavu::transport::internal {

// "Upgrade" exactly "websocket": the stricter test of the transport itself.
bool isWebSocketUpgrade(const http::Request& req);

// Upgrades WebSocket requests and connects them to the hub (refused sessions are closed at
// once); every other request goes to next. An upgrade that carries an "Origin" outside
// allowedOrigins is answered 403 "Forbidden: invalid origin" (browsers send Origin on every
// WebSocket handshake, so another site's page is refused even if it learnt the secret).
// An accepted connection gets a writer task that drains the session's queue; the task the
// server runs the upgrade on is its reader. Without a thread for the writer the session is
// disconnected and the connection closed.
http::Handler wrapWithWebSocketHandler(http::Handler next, std::shared_ptr<websocket::Hub> hub,
                                       std::vector<std::string> allowedOrigins);

// Named channel queues and their handlers. Internally locked.
class ChannelTable {
 public:
  Result<std::shared_ptr<tavro::Channel<std::string>>> Open(const std::string& name, int capacity);
  void Register(const std::string& name, ChannelHandler h);
  void SetDefault(ChannelHandler h);
  // The handler for name, else the default, else none.
  ChannelHandler HandlerFor(const std::string& name) const;

 private:
  mutable std::shared_mutex mu;  // guards channels, handlers, defaultHandler
  std::map<std::string, std::shared_ptr<tavro::Channel<std::string>>> channels;
  std::map<std::string, ChannelHandler> handlers;
  ChannelHandler defaultHandler;
};

}  // namespace pavu::transport::internal
