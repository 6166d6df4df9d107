// Transports put an HTTP handler (and the WebSocket hub) in front of the web view: the
// loopback transport serves them on a loopback TCP port guarded by a per-run secret; the
// in-process transport has no listener.
#pragma once

#include <chrono>
#include <cstddef>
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

// What one connection of the loopback server may cost. Every limit applies before the bytes
// it bounds are buffered; any local process can connect, so none may be left open-ended.
struct ServerLimits {
  // Open connections (upgraded WebSockets aside). At the cap a new connection takes the place
  // of the one that has waited longest without a request in progress (idle, sending its
  // head, or sending a body without the secret); when every slot is busy it is closed.
  int MaxConnections = 256;
  // Request line and header fields; beyond it: 431.
  std::size_t MaxHeaderBytes = 16 * 1024;
  // Body of a request that carries the secret header, and of one that needs none (GET,
  // paths under "/static/"); beyond it: 413, read no further.
  std::size_t MaxBodyBytes = 1024 * 1024;
  std::size_t MaxOpenBodyBytes = 16 * 1024;
  // From the start of the wait for a request to the end of its head, and again for its body:
  // a connection that takes longer is closed (a trickle of bytes does not extend it).
  std::chrono::milliseconds ReadTimeout{10'000};
  // Writing one answer.
  std::chrono::milliseconds WriteTimeout{30'000};
  // Threads that run the application's handler (the server's I/O has one thread of its own).
  int HandlerThreads = 4;
};

struct Config {
  std::string Secret;
  std::vector<std::string> AllowedOrigins;
  int Port = 0;
  std::string Address = "127.0.0.1";
  int ChannelBufferSize = 100;
  ServerLimits Limits;
};

using Option = std::function<void(Config&)>;
Option WithPort(int port);
Option WithSecret(std::string secret);
Option WithAllowedOrigins(std::vector<std::string> origins);
Option WithLimits(ServerLimits limits);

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
