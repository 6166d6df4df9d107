// WebSocket hub: routes connections to message handlers by URL path, keeps one session per
// connection, decodes JSON requests and queues JSON envelopes for the connection's writer.
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <utility>

#include "base/channel.h"
#include "base/error.h"

namespace pavu::websocket {

using tavro::Error;
using tavro::Result;

// One incoming text message, decoded from a JSON object. Values keeps each member of
// "values" as its JSON text.
struct Request {
  std::string Type;
  std::string RequestID;
  std::string Event;
  std::map<std::string, std::string> Headers;
  std::map<std::string, std::string> Values;
  std::string Path;
  std::string ID;
};

// One outgoing text message.
struct Envelope {
  std::string Channel;
  std::string Format;
  std::string Target;
  std::string Swap;
  std::string Payload;
  std::string RequestID;
};

// The JSON object of an envelope: "payload" always, the other keys only when not empty.
Result<std::string> EncodeEnvelope(const Envelope& env);

// JSON decoding of one incoming message.
Result<Request> ParseRequest(std::string_view message);

class Session;

// Callbacks for the sessions of one URL pattern. Called without any hub lock held, from
// the connection's reader task (OnMessage), the connecting task (OnConnect) and whoever
// closes the session (OnClose); implementations lock their own state.
class MessageHandler {
 public:
  virtual ~MessageHandler() = default;
  virtual void OnClose(Session& s) = 0;
  virtual Result<void> OnConnect(Session& s) = 0;
  virtual Result<std::optional<Envelope>> OnMessage(Session& s, const Request& req) = 0;
};

// One connection's session. Internally locked: Send, Close and IsClosed may be called from
// any thread; HandleMessage from the connection's reader task.
class Session {
 public:
  static constexpr std::size_t kQueueCapacity = 100;

  Session(std::string id, std::string url, std::shared_ptr<MessageHandler> handler);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;

  const std::string ID;
  const std::string URL;
  const std::chrono::system_clock::time_point CreatedAt;
  // The outgoing queue; the connection's writer task receives from it.
  tavro::Channel<Envelope> SendChan{kQueueCapacity};
  const std::shared_ptr<MessageHandler> Handler;

  // Queues env without waiting. False when the session is closed or the queue is full (the
  // envelope is then dropped).
  bool Send(Envelope env);
  Result<std::optional<Envelope>> HandleMessage(std::string_view message);
  // Marks the session closed, closes the queue and calls the handler's OnClose; once.
  void Close();
  bool IsClosed() const;

  void SetMetadata(const std::string& key, std::string value);
  std::optional<std::string> Metadata(const std::string& key) const;
  // Number of request ids seen (each with its arrival time).
  std::size_t PendingCount() const;

 private:
  struct Pending {
    Request req;
    std::chrono::steady_clock::time_point arrived;
  };
  mutable std::mutex pendingMu;  // guards pending
  std::map<std::string, Pending> pending;
  mutable std::mutex metadataMu;  // guards metadata
  std::map<std::string, std::string> metadata;
  mutable std::shared_mutex mu;  // guards closed (the queue's own lock orders Send and Close)
  bool closed = false;
};

// Routes connections by URL. Internally locked: every operation may be called from any
// thread. Handler callbacks and the session hooks run without a hub lock held.
class Hub {
 public:
  using SessionHook = std::function<void(Session&)>;

  Hub() = default;
  Hub(const Hub&) = delete;
  Hub& operator=(const Hub&) = delete;

  // Set before the hub is shared with a transport.
  void RegisterHandler(std::string pattern, std::shared_ptr<MessageHandler> handler);
  void SetDefaultHandler(std::shared_ptr<MessageHandler> handler);
  void OnSessionCreated(SessionHook hook);
  void OnSessionDestroyed(SessionHook hook);

  Result<std::shared_ptr<Session>> Connect(std::string_view url);
  void Disconnect(const std::string& id);
  std::shared_ptr<Session> GetSession(const std::string& id) const;
  Result<std::optional<Envelope>> HandleMessage(const std::string& id, std::string_view message);
  // Closes and forgets every session.
  void Close();
  std::size_t SessionCount() const;

 private:
  std::shared_ptr<MessageHandler> lookup(std::string_view url) const;
  std::shared_ptr<MessageHandler> lookupLocked(std::string_view url) const;

  mutable std::shared_mutex sessionsMu;  // guards sessions
  std::map<std::string, std::shared_ptr<Session>> sessions;
  mutable std::shared_mutex handlersMu;  // guards handlers, defaultHandler, the two hooks
  std::map<std::string, std::shared_ptr<MessageHandler>> handlers;
  std::shared_ptr<MessageHandler> defaultHandler;
  SessionHook onSessionCreated;
  SessionHook onSessionDestroyed;
  std::atomic<std::uint64_t> counter{0};
};

}  // namespace pavu::websocket
