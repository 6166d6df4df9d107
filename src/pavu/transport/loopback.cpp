// The loopback transport: the request checks in front of the application's handler and the
// WebSocket hub, served by the loopback HTTP server (http_server.h) on a port chosen at start.
#include <mutex>
#include <set>

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <fmt/format.h>

#include "base/base64.h"
#include "base/random.h"
#include "pavu/router/middleware.h"
#include "pavu/transport/http_server.h"
#include "pavu/transport/transport.h"
#include "pavu/transport/transport_internal.h"

namespace pavu::transport {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

Option WithPort(int port) {
  return [port](struct Config& c) { c.Port = port; };
}
Option WithSecret(std::string secret) {
  // The secret is copied out on each call, not moved, because a std::function may be called again.
  return [secret = std::move(secret)](struct Config& c) { c.Secret = secret; };
}
Option WithAllowedOrigins(std::vector<std::string> origins) {
  return [origins = std::move(origins)](struct Config& c) { c.AllowedOrigins = origins; };
}
Option WithLimits(ServerLimits limits) {
  return [limits](struct Config& c) { c.Limits = limits; };
}

Result<std::string> generateSecret() {
  auto bytes = TRY(tavro::RandomBytes(32));
  return tavro::base64::EncodeURL(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

namespace {

// Start and Stop may alternate: the port, secret, origins and threads settled by the first Start
// are kept for later runs, and only server_ and the handler chain are replaced.
class LoopbackTransport final : public Transport {
 public:
  LoopbackTransport(http::Handler handler, std::shared_ptr<websocket::Hub> hub, std::vector<Option> options)
      : handler_(std::move(handler)), hub_(hub ? std::move(hub) : std::make_shared<websocket::Hub>()) {
    for (auto& o : options) o(config_);
  }

  ~LoopbackTransport() override {
    // Not stopped: stop accepting and close idle connections without waiting for the rest.
    std::lock_guard lock(startMu_);
    // A deadline of now makes Shutdown return almost at once. The closing work it posts holds its
    // own reference to the server's state, so it can still run after this object is gone.
    if (running_) (void)server_->Shutdown(std::chrono::steady_clock::now());
  }

  transport::Config Config() const override {
    std::lock_guard lock(startMu_);
    return config_;
  }

  Result<void> Start() override {
    std::lock_guard lock(startMu_);
    if (running_) return tavro::Ok();
    if (config_.Port == 0) {
      // Must come before the origin is built, which contains the port. The choice is stored in
      // config_, so a later Start binds the same port again.
      config_.Port = TRY(reservePort());
    }
    if (config_.Secret.empty()) {
      auto s = generateSecret();
      if (!s) return tavro::Wrap("generating secret: {}", s.error());
      config_.Secret = *s;
    }
    std::string origin = fmt::format("http://{}:{}", config_.Address, config_.Port);
    if (config_.AllowedOrigins.empty()) config_.AllowedOrigins = {origin};

    // One list feeds both chain_ and Gate, so a request is judged by the same rules on its head
    // and again when it is complete; a check added to just one of them would break that.
    const std::vector<http::Middleware> checks{
        router::CORSMiddleware(config_.AllowedOrigins),
        router::StrictOriginMiddleware(std::set<std::string>(config_.AllowedOrigins.begin(), config_.AllowedOrigins.end())),
        router::SecretValidationMiddleware(config_.Secret, {"/static/"}),
        router::WebSocketSecretMiddleware(config_.Secret)};
    chain_ = http::Chain(checks, internal::wrapWithWebSocketHandler(handler_, hub_, config_.AllowedOrigins));
    internal::ServeSettings settings{
        .Limits = config_.Limits,
        .Secret = config_.Secret,
        .Gate = http::Chain(checks,
                            [](const http::Request&) {
                              http::Response passed;
                              // The server reads status 0 as "all checks passed" and goes on to
                              // the body; with any other value here this placeholder would itself
                              // be sent as the answer.
                              passed.Status = 0;
                              return passed;
                            }),
        .Chain = chain_};

    // HandlerThreads counts only the first time: a later Start finds threads_ set and reuses them,
    // also when the earlier one failed in Listen.
    if (!threads_) {
      auto t = internal::ServerThreads::Start(config_.Limits.HandlerThreads);
      if (!t) return tavro::Wrap("starting server threads: {}", t.error());
      threads_ = *t;
    }
    std::string addr = fmt::format("{}:{}", config_.Address, config_.Port);
    auto srv = internal::HttpServer::Listen(threads_, config_.Address, config_.Port, std::move(settings));
    if (!srv) return tavro::Wrap("listening on {}: {}", addr, srv.error());
    server_ = *srv;
    // Set last, so that a Start that failed on the way can be tried again and Stop has a server to
    // work on whenever the flag is true.
    running_ = true;
    return tavro::Ok();
  }

  Result<void> Stop(Deadline deadline) override {
    std::shared_ptr<internal::HttpServer> srv;
    {
      std::lock_guard lock(startMu_);
      if (!running_) return tavro::Ok();
      running_ = false;
      // The pointer is copied so that the waiting below happens without startMu_. A handler still
      // in progress may call Config(), and with the lock held Shutdown would wait for that handler
      // until its deadline.
      srv = server_;
    }
    TRY(srv->Shutdown(deadline));
    // Shutdown does not wait for upgraded WebSocket connections, which left the server's table on
    // upgrade; the hub is closed only after the ordinary requests have been answered.
    hub_->Close();
    srv->WaitDone();
    return tavro::Ok();
  }

  http::Response HandleRequest(const http::Request& req) override {
    http::Handler h;
    {
      std::lock_guard lock(startMu_);
      // Before the first Start chain_ is empty and the plain handler answers, without the checks.
      // The copy lets the call run unlocked, so requests do not block each other or Stop.
      h = chain_ ? chain_ : handler_;
    }
    return h(req);
  }

  Result<std::shared_ptr<tavro::Channel<std::string>>> OpenChannel(const std::string& name) override {
    return channels_.Open(name, Config().ChannelBufferSize);
  }
  void RegisterChannelHandler(const std::string& name, ChannelHandler h) override {
    channels_.Register(name, std::move(h));
  }
  void SetDefaultChannelHandler(ChannelHandler h) override { channels_.SetDefault(std::move(h)); }

 private:
  static Result<int> reservePort() {
    // Never run: the acceptor needs a context, but the calls made on it here are synchronous.
    asio::io_context io;
    boost::system::error_code ec;
    tcp::acceptor a(io);
    a.open(tcp::v4(), ec);
    // Binding to port 0 makes the system pick a free port, which local_endpoint then reports. The
    // acceptor closes on return, leaving the number for Listen to bind.
    if (!ec) a.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    if (!ec) a.listen(1, ec);
    if (ec) return Error(fmt::format("listen tcp 127.0.0.1:0: {}", ec.message()));
    int port = a.local_endpoint(ec).port();
    if (ec) return Error(ec.message());
    return port;
  }

  const http::Handler handler_;
  const std::shared_ptr<websocket::Hub> hub_;
  mutable std::mutex startMu_;  // guards running_, config_, chain_, threads_, server_
  bool running_ = false;
  // The struct keyword is needed because the Config() method hides the type's name inside the
  // class.
  struct Config config_;
  http::Handler chain_;
  std::shared_ptr<internal::ServerThreads> threads_;  // made at the first Start, kept for life
  std::shared_ptr<internal::HttpServer> server_;     // the current run's server
  internal::ChannelTable channels_;
};

}  // namespace

std::unique_ptr<Transport> NewLoopbackTransport(http::Handler handler, std::shared_ptr<websocket::Hub> hub,
                                                std::vector<Option> options) {
  return std::make_unique<LoopbackTransport>(std::move(handler), std::move(hub), std::move(options));
}

}  // namespace pavu::transport
