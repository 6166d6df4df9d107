/*
 * Turns an upgrade request into a hub session served by two tasks, and keeps named string queues
 * and their handlers in a locked table. The request callback only decides and answers 101; the
 * session work waits in resp.Upgrade, which runs once there is a connection. Replies take the same
 * way out as anything else sent to the session, through its SendChan, so one task does the
 * writing.
 */
#include <algorithm>
#include <system_error>

#include "base/task.h"
#include "pavu/transport/transport_internal.h"

namespace pavu::transport::internal {

bool isWebSocketUpgrade(const http::Request& req) { return req.Headers.Get("Upgrade") == "websocket"; }

http::Handler wrapWithWebSocketHandler(http::Handler next, std::shared_ptr<websocket::Hub> hub,
                                       std::vector<std::string> allowedOrigins) {
  return [next = std::move(next), hub = std::move(hub),
          allowed = std::move(allowedOrigins)](const http::Request& req) -> http::Response {
    if (!isWebSocketUpgrade(req)) return next(req);
    // The comparison is on exact text. With an empty list any request that carries an Origin is
    // refused, while one without the header passes.
    if (req.Headers.Has("Origin") &&
        std::find(allowed.begin(), allowed.end(), req.Headers.Get("Origin")) == allowed.end()) {
      return http::Error(403, "Forbidden: invalid origin");
    }
    http::Response resp;
    resp.Status = 101;
    resp.Upgrade = [hub, path = req.Path](std::shared_ptr<http::WebSocketConn> conn) {
      auto connected = hub->Connect(path);
      if (!connected) {
        conn->Close();
        return;
      }
      std::shared_ptr<websocket::Session> session = *connected;
      // wsWriter: the only task that writes to the connection.
      try {
        // The lambda shares ownership of conn and session, since the writer can outlive this
        // callback. It ends when Receive yields nothing or a write fails.
        tavro::spawnTask("pavu-ws-writer", [conn, session] {
          while (auto env = session->SendChan.Receive()) {
            auto text = websocket::EncodeEnvelope(*env);
            if (!text) continue;
            if (!conn->Write(*text)) break;
          }
          conn->Close();
        });
      } catch (const std::system_error& e) {
        tavro::StdLogf("pavu: no thread for a WebSocket writer: {}", e.code().message());
        // Connect has already announced the session, so it is taken back through the hub, which
        // runs OnClose and the destroyed hook.
        hub->Disconnect(session->ID);
        conn->Close();
        return;
      }
      // wsReader, on the task the server started for the connection.
      for (;;) {
        auto msg = conn->Read();
        if (!msg) break;
        auto reply = hub->HandleMessage(session->ID, *msg);
        // The first test drops errors, the second a missing reply; a message that does not parse
        // therefore leaves the connection open.
        if (reply && *reply) session->Send(std::move(**reply));
      }
      // This closes SendChan, which lets the writer leave its loop. If the hub has already dropped
      // the session, it does nothing.
      hub->Disconnect(session->ID);
      conn->Close();
    };
    return resp;
  };
}

Result<std::shared_ptr<tavro::Channel<std::string>>> ChannelTable::Open(const std::string& name, int capacity) {
  std::unique_lock lock(mu);
  // A new name gets a null entry here, filled on the next line. A known name keeps its queue and
  // ignores capacity: opening with 5 and then 50 gives the same queue of 5.
  auto& ch = channels[name];
  if (!ch) ch = std::make_shared<tavro::Channel<std::string>>(capacity > 0 ? capacity : 1);
  return ch;
}

void ChannelTable::Register(const std::string& name, ChannelHandler h) {
  std::unique_lock lock(mu);
  handlers[name] = std::move(h);
}

void ChannelTable::SetDefault(ChannelHandler h) {
  std::unique_lock lock(mu);
  defaultHandler = std::move(h);
}

ChannelHandler ChannelTable::HandlerFor(const std::string& name) const {
  std::shared_lock lock(mu);
  // The handler is returned as a copy, so the caller runs it after the lock is gone.
  if (auto it = handlers.find(name); it != handlers.end()) return it->second;
  return defaultHandler;
}

}  // namespace pavu::transport::internal
