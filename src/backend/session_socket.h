// The session WebSocket: a write-only client connection (ws:// or wss:// with certificate
// and host-name checks) that sends whole text messages.
//
// Thread contract: internally locked. `writeMu` serialises every message (events, the close
// message), so messages go out whole and one after another. Abort may be called from any
// thread at any time, also while a write is blocked: it shuts the connection down without
// touching the stream, which makes a pending write fail. The descriptor itself is released
// only by the destructor, when no other thread can hold the object. (On Windows the socket's
// own sender thread makes the WinHTTP calls: a pending write fails at once, and the
// connection ends as soon as the sender is idle.)
#pragma once

#include <memory>
#include <string>
#include <string_view>

#include "base/error.h"

namespace tavro::backend {

class SessionSocket {
 public:
  // Connects and completes the handshake with "Authorization: Bearer <token>". No proxy,
  // no subprotocol, no compression.
  static Result<std::shared_ptr<SessionSocket>> Dial(const std::string& url,
                                                     std::string_view token);
  ~SessionSocket();
  SessionSocket(const SessionSocket&) = delete;
  SessionSocket& operator=(const SessionSocket&) = delete;

  // Sends data as one text message.
  Result<void> WriteText(std::string_view data);
  // Sends data as the last message, then the close message, with no other message between.
  Result<void> WriteTextAndClose(std::string_view data);
  // Sends a close message (1000, no reason) without waiting for the answer; result ignored.
  void SendClose();
  // Ends the connection at once, without a closing handshake.
  void Abort();

  struct Impl;

 private:
  explicit SessionSocket(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavro::backend
