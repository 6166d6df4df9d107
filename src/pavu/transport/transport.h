// Transports put an HTTP handler (and the WebSocket hub) in front of the web view: the
// loopback transport serves them on a loopback TCP port guarded by a per-run secret; the
// in-process transport has no listener.
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/channel.h"
#include "base/error.h"
#include "pavu/http.h"
#include "pavu/websocket/hub.h"

namespace pavu::transport {

using tavro::Error;
using tavro::Result;
using Deadline = std::chrono::steady_clock::time_point;

// The error Stop returns when its deadline passes first.
inline constexpr tavro::ErrorKind kDeadlineExceeded{"context deadline exceeded"};

struct Config {
  std::string Secret;
  std::vector<std::string> AllowedOrigins;
  int Port = 0;
  std::string Address = "127.0.0.1";
  int ChannelBufferSize = 100;
};

using Option = std::function<void(Config&)>;
Option WithPort(int port);
Option WithSecret(std::string secret);
Option WithAllowedOrigins(std::vector<std::string> origins);

// Receives the messages of a named channel.
using ChannelHandler = std::function<void(const std::string& channel, const std::string& message)>;

// What the host needs of a transport. Start and Stop may be called from any thread and
// exclude each other; Config is stable once Start has returned.
class Transport {
 public:
  virtual ~Transport() = default;
  virtual transport::Config Config() const = 0;
  virtual Result<void> Start() = 0;
  virtual Result<void> Stop(Deadline deadline) = 0;

  // Runs a request through the transport's handler without a network connection.
  virtual http::Response HandleRequest(const http::Request& req) = 0;
  // A queue of ChannelBufferSize messages under a name, handed to the channel's handler (or
  // the default handler) by whoever drains it.
  virtual Result<std::shared_ptr<tavro::Channel<std::string>>> OpenChannel(const std::string& name) = 0;
  virtual void RegisterChannelHandler(const std::string& name, ChannelHandler handler) = 0;
  virtual void SetDefaultChannelHandler(ChannelHandler handler) = 0;
};

// 32 bytes from the kernel's random source, URL-safe Base64 with padding (44 characters).
Result<std::string> generateSecret();

// A loopback HTTP server. The hub may be null (a hub with no handlers is made).
std::unique_ptr<Transport> NewLoopbackTransport(http::Handler handler,
                                                std::shared_ptr<websocket::Hub> hub,
                                                std::vector<Option> options = {});
std::unique_ptr<Transport> NewInProcessTransport(http::Handler handler,
                                                 std::shared_ptr<websocket::Hub> hub,
                                                 std::vector<Option> options = {});

}  // namespace pavu::transport
