// DevTools client: one DevTools pipe to a Chromium-family browser (--remote-debugging-pipe)
// and, on it, one page session. Sends commands and hands each caller the reply with the same
// id; passes every event of the session to one call-back.
#pragma once

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "base/error.h"
#include "diag/devtools_pipe.h"

namespace tavro::diag {

inline constexpr std::size_t kDefaultMaxMessageBytes = 64 * 1024 * 1024;

// Called once per event with the method name and the parameters (an empty object when the
// event carried none), on the client's read task, in the order the browser sent them.
using EventCallback = std::function<void(const std::string& method, const nlohmann::json& params)>;

// The operations the diagnostics capture needs, so that another client can take the place of
// CDPClient.
class CDPClientIface {
 public:
  virtual ~CDPClientIface() = default;
  // Closes the client; any thread, any number of times, only the first call acts.
  virtual void Close() = 0;
  // Opens the connection and starts reading; called once per client. CDPClient takes the
  // page's session id here ("" speaks to the browser itself).
  virtual Result<void> Connect(const std::string& target, EventCallback onEvent) = 0;
  // Sends one command and blocks until its reply (the raw "result" JSON text, empty when the
  // reply had none), the client's closing or the connection's loss.
  virtual Result<std::string> Send(const std::string& method,
                                   const std::optional<nlohmann::json>& params) = 0;
};

// CDPClient over a DevTools pipe. Commands carry the session id given to Connect; replies
// and events of other sessions are not this client's and are ignored.
//
// Thread contract: internally locked. Send may be called from any thread, by several at
// once; Close from any thread; Connect once, by the owner. The read task ("cdp-read") alone
// reads the pipe and calls the event call-back, which must not block for long (and must not
// call Send, whose reply that same task would have to read). Writes happen on the sending
// thread under the write lock; Close wakes a write the browser does not take in. The read
// task holds its own reference to the state, so dropping the client (which closes it) is
// safe while it runs.
class CDPClient final : public CDPClientIface {
 public:
  explicit CDPClient(std::shared_ptr<DevToolsPipe> pipe);
  ~CDPClient() override;  // closes the client
  CDPClient(const CDPClient&) = delete;
  CDPClient& operator=(const CDPClient&) = delete;

  void Close() override;
  Result<void> Connect(const std::string& sessionID, EventCallback onEvent) override;
  Result<std::string> Send(const std::string& method,
                           const std::optional<nlohmann::json>& params) override;

  // The largest message read (kDefaultMaxMessageBytes by default); set before Connect. A
  // larger one is dropped and counted, and reading goes on; a reply dropped so fails its
  // command.
  void SetMaxMessageBytes(std::size_t n);
  // How many messages were dropped for their size.
  std::uint64_t DroppedMessages() const;
  // How many messages could not be decoded (each is skipped; the log line is throttled).
  std::uint64_t UndecodedMessages() const;

  struct Impl;

 private:
  std::shared_ptr<Impl> impl_;
};

}  // namespace tavro::diag
