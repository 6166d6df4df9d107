// The loopback HTTP server on Beast. Each accepted connection is served on its own task with
// blocking reads and writes (handlers may be slow without holding up other connections).
// Upgraded WebSocket connections move to one I/O thread of their own, where every operation
// on a connection runs on its strand; the connection's reader and writer tasks wait for
// their operation there.
#include <fcntl.h>
#include <sys/socket.h>

#include <condition_variable>
#include <cstdio>
#include <future>
#include <map>
#include <mutex>
#include <set>
#include <thread>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

#include "base/base64.h"
#include "base/random.h"
#include "base/task.h"
#include "pavu/router/middleware.h"
#include "pavu/transport/transport.h"
#include "pavu/transport/transport_internal.h"

namespace pavu::transport {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace bws = boost::beast::websocket;
using tcp = asio::ip::tcp;

Option WithPort(int port) {
  return [port](struct Config& c) { c.Port = port; };
}
Option WithSecret(std::string secret) {
  return [secret = std::move(secret)](struct Config& c) { c.Secret = secret; };
}
Option WithAllowedOrigins(std::vector<std::string> origins) {
  return [origins = std::move(origins)](struct Config& c) { c.AllowedOrigins = origins; };
}

Result<std::string> generateSecret() {
  auto bytes = TRY(tavro::RandomBytes(32));
  return tavro::base64::EncodeURL(std::string_view(reinterpret_cast<const char*>(bytes.data()), bytes.size()));
}

namespace {

Error netError(const boost::system::error_code& ec) { return Error(ec.message()); }

// A WebSocket connection after the handshake. Read and Write block their caller until the
// operation, run on the connection's strand, completes; Close may come from any thread.
class WsConn : public http::WebSocketConn, public std::enable_shared_from_this<WsConn> {
 public:
  WsConn(std::shared_ptr<asio::io_context> io, tcp::socket sock)
      : io_(std::move(io)), strand_(asio::make_strand(*io_)), ws_(std::move(sock)) {}

  Result<void> Accept(const bhttp::request<bhttp::string_body>& req) {
    boost::system::error_code ec;
    ws_.accept(req, ec);  // answers a malformed handshake itself
    if (ec) return netError(ec);
    return tavro::Ok();
  }

  Result<std::string> Read() override {
    auto done = std::make_shared<std::promise<Result<std::string>>>();
    auto fut = done->get_future();
    asio::post(strand_, [self = shared_from_this(), done] {
      auto buf = std::make_shared<beast::flat_buffer>();
      self->ws_.async_read(*buf, asio::bind_executor(self->strand_, [self, buf, done](
                                                                        boost::system::error_code ec, std::size_t) {
        if (ec) {
          done->set_value(netError(ec));
        } else {
          done->set_value(beast::buffers_to_string(buf->data()));
        }
      }));
    });
    return fut.get();
  }

  Result<void> Write(std::string_view text) override {
    auto done = std::make_shared<std::promise<Result<void>>>();
    auto fut = done->get_future();
    auto msg = std::make_shared<std::string>(text);
    asio::post(strand_, [self = shared_from_this(), done, msg] {
      self->ws_.text(true);
      self->ws_.async_write(asio::buffer(*msg), asio::bind_executor(self->strand_, [self, done, msg](
                                                                                       boost::system::error_code ec, std::size_t) {
        if (ec) {
          done->set_value(netError(ec));
        } else {
          done->set_value(tavro::Ok());
        }
      }));
    });
    return fut.get();
  }

  void Close() override {
    asio::post(strand_, [self = shared_from_this()] {
      boost::system::error_code ec;
      auto& sock = beast::get_lowest_layer(self->ws_);
      if (sock.is_open()) {
        sock.shutdown(tcp::socket::shutdown_both, ec);
        sock.close(ec);
      }
    });
  }

 private:
  std::shared_ptr<asio::io_context> io_;  // keeps the context alive as long as the socket
  asio::strand<asio::io_context::executor_type> strand_;
  bws::stream<tcp::socket> ws_;  // touched only on strand_ once the handshake is done
};

struct ConnState {
  int fd;
  bool idle;
  bool shut;
};
// One run of the server: its listener and connections.
struct Server {
  std::mutex mu;  // guards conns, nextConn, listenFd, shuttingDown, done
  std::condition_variable cv;
  std::map<std::uint64_t, ConnState> conns;
  std::uint64_t nextConn = 0;
  int listenFd = -1;
  bool shuttingDown = false;
  bool done = false;
};

class LoopbackTransport final : public Transport, public std::enable_shared_from_this<LoopbackTransport> {
 public:
  LoopbackTransport(http::Handler handler, std::shared_ptr<websocket::Hub> hub, std::vector<Option> options)
      : handler_(std::move(handler)), hub_(hub ? std::move(hub) : std::make_shared<websocket::Hub>()) {
    for (auto& o : options) o(config_);
  }

  ~LoopbackTransport() override {
    // Tasks hold a reference, so this runs after they have ended. The WebSocket I/O thread
    // ends by itself once the operations still pending on closed connections have finished.
    if (guard_) guard_->reset();
  }

  transport::Config Config() const override {
    std::lock_guard lock(startMu_);
    return config_;
  }

  Result<void> Start() override {
    std::lock_guard lock(startMu_);
    if (running_) return tavro::Ok();
    if (config_.Port == 0) {
      config_.Port = TRY(reservePort());
    }
    if (config_.Secret.empty()) {
      auto s = generateSecret();
      if (!s) return tavro::Wrap("generating secret: {}", s.error());
      config_.Secret = *s;
    }
    std::string origin = fmt::format("http://{}:{}", config_.Address, config_.Port);
    if (config_.AllowedOrigins.empty()) config_.AllowedOrigins = {origin};

    auto weak = weak_from_this();
    chain_ = http::Chain(
        {router::CORSMiddleware(config_.AllowedOrigins),
         router::StrictOriginMiddleware(std::set<std::string>(config_.AllowedOrigins.begin(), config_.AllowedOrigins.end())),
         router::SecretValidationMiddleware(config_.Secret, {"/static/"}),
         router::WebSocketSecretMiddleware(config_.Secret)},
        internal::wrapWithWebSocketHandler(handler_, hub_, config_.AllowedOrigins));

    std::string addr = fmt::format("{}:{}", config_.Address, config_.Port);
    // One I/O context for the transport's life: tasks of an earlier run may still use it.
    bool firstRun = !io_;
    if (firstRun) {
      io_ = std::make_shared<asio::io_context>(1);
      guard_.emplace(asio::make_work_guard(*io_));
    }
    auto acceptor = std::make_shared<tcp::acceptor>(*io_);
    boost::system::error_code ec;
    auto ip = asio::ip::make_address(config_.Address, ec);
    if (!ec) acceptor->open(ip.is_v6() ? tcp::v6() : tcp::v4(), ec);
    // asio opens and accepts sockets without close-on-exec; no child process gets them.
    if (!ec) ::fcntl(acceptor->native_handle(), F_SETFD, FD_CLOEXEC);
    if (!ec) acceptor->set_option(asio::socket_base::reuse_address(true), ec);
    if (!ec) acceptor->bind(tcp::endpoint(ip, static_cast<unsigned short>(config_.Port)), ec);
    if (!ec) acceptor->listen(asio::socket_base::max_listen_connections, ec);
    if (ec) return tavro::Wrap("listening on {}: {}", addr, netError(ec));

    if (firstRun) tavro::spawnTask("pavu-ws-io", [io = io_] { io->run(); });
    auto srv = std::make_shared<Server>();  // not shared yet: no lock needed
    srv->listenFd = acceptor->native_handle();
    server_ = srv;
    tavro::spawnTask("pavu-http", [self = shared_from_this(), srv, acceptor] { self->serve(srv, *acceptor); });
    running_ = true;
    return tavro::Ok();
  }

  Result<void> Stop(Deadline deadline) override {
    std::shared_ptr<Server> srv;
    {
      std::lock_guard lock(startMu_);
      if (!running_) return tavro::Ok();
      running_ = false;
      srv = server_;
    }
    TRY(shutdown(*srv, deadline));
    hub_->Close();
    std::unique_lock cl(srv->mu);
    srv->cv.wait(cl, [&] { return srv->done; });
    return tavro::Ok();
  }

  http::Response HandleRequest(const http::Request& req) override {
    http::Handler h;
    {
      std::lock_guard lock(startMu_);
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
    asio::io_context io;
    boost::system::error_code ec;
    tcp::acceptor a(io);
    a.open(tcp::v4(), ec);
    if (!ec) a.bind(tcp::endpoint(asio::ip::address_v4::loopback(), 0), ec);
    if (!ec) a.listen(1, ec);
    if (ec) return Error(fmt::format("listen tcp 127.0.0.1:0: {}", ec.message()));
    int port = a.local_endpoint(ec).port();
    if (ec) return netError(ec);
    return port;
  }

  // The accept loop (the server task). Ends when Stop shuts the listener down.
  void serve(const std::shared_ptr<Server>& srv, tcp::acceptor& acceptor) {
    Server& s = *srv;
    for (;;) {
      boost::system::error_code ec;
      tcp::socket sock(*io_);
      acceptor.accept(sock, ec);
      if (!ec) ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
      if (ec) {
        bool normal;
        {
          std::lock_guard cl(s.mu);
          normal = s.shuttingDown;
        }
        if (!normal && ec != asio::error::connection_aborted) {
          std::fputs(fmt::format("Loopback transport server error: {}\n", ec.message()).c_str(), stdout);
          std::fflush(stdout);
        }
        if (!normal && (ec == asio::error::connection_aborted || ec == asio::error::no_descriptors ||
                        ec == asio::error::no_buffer_space)) {
          std::this_thread::sleep_for(std::chrono::milliseconds(5));
          continue;
        }
        break;
      }
      std::uint64_t id;
      {
        std::lock_guard cl(s.mu);
        if (s.shuttingDown) break;
        id = ++s.nextConn;
        s.conns[id] = ConnState{sock.native_handle(), true, false};
      }
      auto owned = std::make_shared<tcp::socket>(std::move(sock));
      tavro::spawnTask("pavu-conn", [self = shared_from_this(), srv, owned, id] { self->serveConn(*srv, owned, id); });
    }
    {
      std::lock_guard cl(s.mu);
      s.listenFd = -1;
    }
    boost::system::error_code ec;
    acceptor.close(ec);
    {
      std::lock_guard cl(s.mu);
      s.done = true;
    }
    s.cv.notify_all();
  }

  void setIdle(Server& s, std::uint64_t id, bool idle) {
    std::lock_guard cl(s.mu);
    if (auto it = s.conns.find(id); it != s.conns.end()) it->second.idle = idle;
  }

  void forget(Server& s, std::uint64_t id) {
    {
      std::lock_guard cl(s.mu);
      s.conns.erase(id);
    }
    s.cv.notify_all();
  }

  // Serves one connection: requests in order until the peer closes, a request asks to close,
  // a read or write fails, the server shuts down or the connection is upgraded.
  void serveConn(Server& s, const std::shared_ptr<tcp::socket>& sock, std::uint64_t id) {
    beast::flat_buffer buf;
    boost::system::error_code ec;
    std::string remote;
    if (auto ep = sock->remote_endpoint(ec); !ec) remote = fmt::format("{}:{}", ep.address().to_string(), ep.port());
    for (;;) {
      bhttp::request_parser<bhttp::string_body> parser;
      parser.body_limit(64 * 1024 * 1024);
      bhttp::read(*sock, buf, parser, ec);
      if (ec) break;
      setIdle(s, id, false);
      auto breq = parser.release();
      http::Request req = toRequest(breq, remote);
      http::Response resp;
      try {
        resp = HandleRequest(req);
      } catch (const std::exception& e) {
        tavro::StdLogf("pavu: handler for {} failed: {}", req.Path, e.what());
        resp = http::Error(500, "Internal Server Error");
      }
      if (resp.Upgrade) {
        forget(s, id);  // the connection leaves the server's care, as a hijacked one does
        auto conn = std::make_shared<WsConn>(io_, std::move(*sock));
        if (!conn->Accept(breq)) return;
        resp.Upgrade(conn);
        return;
      }
      bhttp::response<bhttp::string_body> bresp{static_cast<bhttp::status>(resp.Status), breq.version()};
      for (const auto& [k, v] : resp.Headers.Fields()) bresp.insert(k, v);
      bool isHead = breq.method() == bhttp::verb::head;
      bresp.body() = std::move(resp.Body);
      bresp.keep_alive(breq.keep_alive());
      bresp.prepare_payload();
      if (isHead) {
        bhttp::response_serializer<bhttp::string_body> sr{bresp};
        sr.split(true);
        bhttp::write_header(*sock, sr, ec);
      } else {
        bhttp::write(*sock, bresp, ec);
      }
      if (ec || !bresp.keep_alive()) break;
      setIdle(s, id, true);
      {
        std::lock_guard cl(s.mu);
        if (s.shuttingDown) break;
      }
    }
    forget(s, id);
    sock->shutdown(tcp::socket::shutdown_send, ec);
    sock->close(ec);
  }

  static http::Request toRequest(const bhttp::request<bhttp::string_body>& b, const std::string& remote) {
    http::Request r;
    r.Method = std::string(b.method_string());
    r.Target = std::string(b.target());
    std::string_view t = r.Target;
    auto q = t.find('?');
    r.Path = http::PercentDecode(t.substr(0, q), false);
    if (q != std::string_view::npos) r.RawQuery = std::string(t.substr(q + 1));
    for (const auto& f : b) r.Headers.Add(std::string(f.name_string()), std::string(f.value()));
    r.Body = b.body();
    r.RemoteAddr = remote;
    return r;
  }

  // Graceful shutdown: stop accepting, close idle connections, wait for active ones.
  Result<void> shutdown(Server& s, Deadline deadline) {
    std::unique_lock cl(s.mu);
    s.shuttingDown = true;
    if (s.listenFd >= 0) ::shutdown(s.listenFd, SHUT_RDWR);
    for (;;) {
      for (auto& [id, c] : s.conns) {
        if (c.idle && !c.shut) {
          ::shutdown(c.fd, SHUT_RDWR);
          c.shut = true;
        }
      }
      if (s.conns.empty()) return tavro::Ok();
      auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return Error::Of(kDeadlineExceeded);
      s.cv.wait_until(cl, std::min(deadline, now + std::chrono::milliseconds(20)));
    }
  }


  const http::Handler handler_;
  const std::shared_ptr<websocket::Hub> hub_;
  mutable std::mutex startMu_;  // guards running_, config_, chain_, io_, guard_, server_
  bool running_ = false;
  struct Config config_;
  http::Handler chain_;
  std::shared_ptr<asio::io_context> io_;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard_;

  std::shared_ptr<Server> server_;  // the current run's server; guarded by startMu_

  internal::ChannelTable channels_;
};

// Hands the transport to the caller while tasks keep their own reference.
class LoopbackHandle final : public Transport {
 public:
  explicit LoopbackHandle(std::shared_ptr<LoopbackTransport> t) : t_(std::move(t)) {}
  transport::Config Config() const override { return t_->Config(); }
  Result<void> Start() override { return t_->Start(); }
  Result<void> Stop(Deadline d) override { return t_->Stop(d); }
  http::Response HandleRequest(const http::Request& r) override { return t_->HandleRequest(r); }
  Result<std::shared_ptr<tavro::Channel<std::string>>> OpenChannel(const std::string& n) override {
    return t_->OpenChannel(n);
  }
  void RegisterChannelHandler(const std::string& n, ChannelHandler h) override {
    t_->RegisterChannelHandler(n, std::move(h));
  }
  void SetDefaultChannelHandler(ChannelHandler h) override { t_->SetDefaultChannelHandler(std::move(h)); }

 private:
  std::shared_ptr<LoopbackTransport> t_;
};

}  // namespace

std::unique_ptr<Transport> NewLoopbackTransport(http::Handler handler, std::shared_ptr<websocket::Hub> hub,
                                                std::vector<Option> options) {
  return std::make_unique<LoopbackHandle>(
      std::make_shared<LoopbackTransport>(std::move(handler), std::move(hub), std::move(options)));
}

}  // namespace pavu::transport
