#include "pavu/transport/http_server.h"

#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <condition_variable>
#include <cstdio>
#include <cstring>
#include <map>
#include <mutex>
#include <optional>
#include <system_error>
#include <vector>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http.hpp>
#include <fmt/format.h>

#include "base/task.h"
#include "pavu/router/middleware.h"
#include "pavu/transport/ws_conn.h"

namespace pavu::transport::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;
using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

struct ServerThreads::Impl {
  std::shared_ptr<asio::io_context> io = std::make_shared<asio::io_context>(1);
  std::shared_ptr<asio::io_context> work = std::make_shared<asio::io_context>();
  std::optional<WorkGuard> ioGuard{asio::make_work_guard(*io)};
  std::optional<WorkGuard> workGuard{asio::make_work_guard(*work)};
};

namespace {

// Runs ctx until it runs out of work; a handler that throws is reported and the loop goes on,
// so that no connection can take the thread down.
void runContext(const std::shared_ptr<asio::io_context>& ctx, const char* name) {
  for (;;) {
    try {
      ctx->run();
      return;
    } catch (const std::exception& e) {
      tavro::StdLogf("pavu: {}: {}", name, e.what());
    } catch (...) {
      tavro::StdLogf("pavu: {}: unknown exception", name);
    }
  }
}

}  // namespace

Result<std::shared_ptr<ServerThreads>> ServerThreads::Start(int handlerThreads) {
  auto t = std::make_shared<ServerThreads>();
  t->impl = std::make_shared<Impl>();
  auto fail = [&](const std::string& what, const std::system_error& e) {
    t->impl->ioGuard.reset();
    t->impl->workGuard.reset();
    return Error(fmt::format("{}: {}", what, e.code().message()));
  };
  try {
    tavro::spawnTask("pavu-http-io", [io = t->impl->io] { runContext(io, "pavu-http-io"); });
  } catch (const std::system_error& e) {
    return fail("no I/O thread", e);
  }
  int made = 0;
  for (int i = 0; i < std::max(1, handlerThreads); ++i) {
    try {
      tavro::spawnTask("pavu-http-work", [work = t->impl->work] { runContext(work, "pavu-http-work"); });
      ++made;
    } catch (const std::system_error& e) {
      if (made == 0) return fail("no handler thread", e);
      break;  // fewer handler threads serve all the same
    }
  }
  return t;
}

ServerThreads::~ServerThreads() {
  if (!impl) return;
  impl->ioGuard.reset();
  impl->workGuard.reset();
}

namespace {

class Conn;

http::Response callSafely(const http::Handler& h, const http::Request& req) {
  try {
    return h(req);
  } catch (const std::exception& e) {
    tavro::StdLogf("pavu: handler for {} failed: {}", req.Path, e.what());
  } catch (...) {
    tavro::StdLogf("pavu: handler for {} failed", req.Path);
  }
  return http::Error(500, "Internal Server Error");
}

http::Request toRequest(bhttp::request<bhttp::string_body>& b, const std::string& remote) {
  http::Request r;
  r.Method = std::string(b.method_string());
  r.Target = std::string(b.target());
  std::string_view t = r.Target;
  auto q = t.find('?');
  r.Path = http::PercentDecode(t.substr(0, q), false);
  if (q != std::string_view::npos) r.RawQuery = std::string(t.substr(q + 1));
  for (const auto& f : b) r.Headers.Add(std::string(f.name_string()), std::string(f.value()));
  r.Body = std::move(b.body());
  r.RemoteAddr = remote;
  return r;
}

bool isParseError(const boost::system::error_code& ec) {
  return ec.category() == bhttp::make_error_code(bhttp::error::bad_method).category() &&
         ec != bhttp::error::end_of_stream && ec != bhttp::error::partial_message;
}

}  // namespace

// One run of the server. Everything here runs on the I/O thread except Shutdown and
// WaitDone, which set flags and wait; mu guards what they share.
struct HttpServer::Impl : std::enable_shared_from_this<HttpServer::Impl> {
  Impl(std::shared_ptr<ServerThreads::Impl> t, ServeSettings s)
      : threads(std::move(t)),
        ioWork(asio::make_work_guard(*threads->io)),
        handlerWork(asio::make_work_guard(*threads->work)),
        acceptor(*threads->io),
        retry(*threads->io),
        settings(std::move(s)) {}

  void waitAccept();
  void onReadable(const boost::system::error_code& ec);
  void acceptFailed(int err);
  void admit(int fd);
  void beginShutdown();
  void finishAccept();

  bool stopping() {
    std::lock_guard lock(mu);
    return shuttingDown;
  }
  void setEvictable(Conn& c, bool on);
  void forget(Conn& c);

  const std::shared_ptr<ServerThreads::Impl> threads;
  // Both contexts keep running while the run or any of its connections lives, so that
  // nothing is ever posted to a context whose threads have ended.
  const WorkGuard ioWork;
  const WorkGuard handlerWork;
  tcp::acceptor acceptor;
  asio::steady_timer retry;  // the pause after an accept error (no descriptors, no memory)
  const ServeSettings settings;
  tcp protocol = tcp::v4();  // the listener's, for accepted sockets
  bool acceptTrouble = false;  // an accept error was reported and none has succeeded since

  std::mutex mu;  // guards conns, evictable, nextId, nextSeq, shuttingDown, acceptDone
  std::condition_variable cv;
  std::map<std::uint64_t, std::shared_ptr<Conn>> conns;
  // Connections with no request in progress, by the order they became so: the first is
  // closed when a new connection finds every slot taken.
  std::map<std::uint64_t, Conn*> evictable;
  std::uint64_t nextId = 0;
  std::uint64_t nextSeq = 0;
  bool shuttingDown = false;
  bool acceptDone = false;
};

namespace {

// One HTTP connection: requests in order until the peer closes, a request asks to close, a
// limit or time-out is hit, the server shuts down, it is evicted, or it is upgraded.
class Conn : public std::enable_shared_from_this<Conn> {
 public:
  Conn(std::shared_ptr<HttpServer::Impl> srv, tcp::socket sock, std::uint64_t id)
      : id(id),
        srv_(std::move(srv)),
        limits_(srv_->settings.Limits),
        stream_(std::move(sock)),
        buf_(limits_.MaxHeaderBytes + kReadChunk) {}

  void Start() {
    boost::system::error_code ec;
    if (auto ep = stream_.socket().remote_endpoint(ec); !ec) {
      remote_ = fmt::format("{}:{}", ep.address().to_string(), ep.port());
    }
    waitRequest();
  }

  // Closes the socket at once; the pending operation ends with operation_aborted.
  void Abort() {
    boost::system::error_code ec;
    stream_.socket().close(ec);
  }

  const std::uint64_t id;
  std::optional<std::uint64_t> evictSeq;  // set while listed in the server's evictable table

 private:
  void waitRequest() {
    parser_.emplace();
    parser_->header_limit(static_cast<std::uint32_t>(limits_.MaxHeaderBytes));
    // The limit that applies is known once the head has been checked, and is set then (the
    // parser would otherwise refuse a declared length before the checks have seen the head).
    parser_->body_limit(boost::none);
    srv_->setEvictable(*this, true);
    stream_.expires_after(limits_.ReadTimeout);
    bhttp::async_read_header(stream_, buf_, *parser_,
                             [self = shared_from_this()](boost::system::error_code ec, std::size_t) { self->onHead(ec); });
  }

  void onHead(boost::system::error_code ec) {
    srv_->setEvictable(*this, false);
    if (ec == bhttp::error::header_limit || ec == bhttp::error::buffer_overflow) {
      return refuse(http::Error(431, "Request Header Fields Too Large"));
    }
    if (ec == bhttp::error::body_limit) return refuse(http::Error(413, "Payload Too Large"));
    if (isParseError(ec)) return refuse(http::Error(400, "Bad Request"));
    if (ec) return finish();
    auto& head = parser_->get();
    version_ = head.version();
    isHead_ = head.method() == bhttp::verb::head;
    keepAlive_ = head.keep_alive();
    const bool bodyPending = !parser_->is_done();

    // The checks see the head alone: a request they turn away never has its body read.
    http::Request req = toRequest(head, remote_);
    http::Response gate = callSafely(srv_->settings.Gate, req);
    if (gate.Status != 0) {
      if (bodyPending) return refuse(std::move(gate));
      return reply(std::move(gate), keepAlive_);
    }
    if (!bodyPending) return dispatch();
    authorized_ = router::SecretMatches(req.Headers.Get("X-Pavu-Secret"), srv_->settings.Secret);
    const std::size_t limit = authorized_ ? limits_.MaxBodyBytes : limits_.MaxOpenBodyBytes;
    if (auto cl = parser_->content_length(); cl && *cl > limit) {
      return refuse(http::Error(413, "Payload Too Large"));
    }
    parser_->body_limit(limit);
    if (beast::iequals(head[bhttp::field::expect], "100-continue")) {
      static const std::string kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
      stream_.expires_after(limits_.WriteTimeout);
      asio::async_write(stream_, asio::buffer(kContinue),
                        [self = shared_from_this()](boost::system::error_code wec, std::size_t) {
                          if (wec) return self->finish();
                          self->readBody();
                        });
      return;
    }
    readBody();
  }

  void readBody() {
    // A body sent without the secret holds its slot no better than an idle connection.
    if (!authorized_) srv_->setEvictable(*this, true);
    stream_.expires_after(limits_.ReadTimeout);
    bhttp::async_read(stream_, buf_, *parser_,
                      [self = shared_from_this()](boost::system::error_code ec, std::size_t) { self->onBody(ec); });
  }

  void onBody(boost::system::error_code ec) {
    srv_->setEvictable(*this, false);
    if (ec == bhttp::error::body_limit) return refuse(http::Error(413, "Payload Too Large"));
    if (isParseError(ec)) return refuse(http::Error(400, "Bad Request"));
    if (ec) return finish();
    dispatch();
  }

  // Runs the chain on a handler thread and answers on the I/O thread.
  void dispatch() {
    head_ = parser_->release();
    http::Request req = toRequest(*head_, remote_);
    asio::post(*srv_->threads->work, [self = shared_from_this(), req = std::move(req)]() mutable {
      http::Response resp = callSafely(self->srv_->settings.Chain, req);
      asio::post(*self->srv_->threads->io,
                 [self, resp = std::move(resp)]() mutable { self->answer(std::move(resp)); });
    });
  }

  void answer(http::Response resp) {
    if (resp.Upgrade) return upgrade(std::move(resp.Upgrade));
    reply(std::move(resp), keepAlive_ && !srv_->stopping());
  }

  void reply(http::Response resp, bool keepAlive) {
    res_.emplace(static_cast<bhttp::status>(resp.Status), version_);
    for (const auto& [k, v] : resp.Headers.Fields()) res_->insert(k, v);
    res_->body() = std::move(resp.Body);
    res_->keep_alive(keepAlive);
    res_->prepare_payload();
    stream_.expires_after(limits_.WriteTimeout);
    auto done = [self = shared_from_this(), keepAlive](boost::system::error_code ec, std::size_t) {
      self->onWritten(ec, keepAlive);
    };
    if (isHead_) {
      sr_.emplace(*res_);
      sr_->split(true);
      bhttp::async_write_header(stream_, *sr_, std::move(done));
    } else {
      bhttp::async_write(stream_, *res_, std::move(done));
    }
  }

  void onWritten(boost::system::error_code ec, bool keepAlive) {
    sr_.reset();
    res_.reset();
    head_.reset();
    if (ec || !keepAlive || srv_->stopping()) return finish();
    waitRequest();
  }

  // Answers and closes without reading what is left of the request. The peer may still be
  // sending: what arrives for a second more is read and dropped so that the close does not
  // reset the connection before the peer has read the answer.
  void refuse(http::Response resp) {
    lingering_ = true;
    reply(std::move(resp), false);
  }

  void finish() {
    boost::system::error_code ec;
    if (lingering_ && stream_.socket().is_open() && !srv_->stopping()) {
      lingering_ = false;
      stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
      srv_->setEvictable(*this, true);
      stream_.expires_after(std::chrono::seconds(1));
      drain(0);
      return;
    }
    srv_->setEvictable(*this, false);
    stream_.socket().shutdown(tcp::socket::shutdown_send, ec);
    stream_.socket().close(ec);
    srv_->forget(*this);
  }

  void drain(std::size_t dropped) {
    if (dropped >= kMaxDrained) return finish();
    stream_.async_read_some(asio::buffer(scratch_), [self = shared_from_this(), dropped](boost::system::error_code ec,
                                                                                          std::size_t n) {
      if (ec) return self->finish();
      self->drain(dropped + n);
    });
  }

  void upgrade(std::function<void(std::shared_ptr<http::WebSocketConn>)> fn) {
    srv_->forget(*this);  // the connection leaves the server's care
    stream_.expires_never();
    AcceptWebSocket(srv_->threads->io, stream_.release_socket(), std::move(*head_),
                    [fn = std::move(fn)](std::shared_ptr<http::WebSocketConn> conn) {
                      if (!conn) return;
                      try {
                        tavro::spawnTask("pavu-ws-reader", [fn, conn] { fn(conn); });
                      } catch (const std::system_error& e) {
                        tavro::StdLogf("pavu: no thread for a WebSocket connection: {}", e.code().message());
                        conn->Close();
                      }
                    });
  }

  static constexpr std::size_t kMaxDrained = 1024 * 1024;
  // Room for one read beyond a whole head: the buffer holds no more than that (a body goes
  // into the request as it arrives).
  static constexpr std::size_t kReadChunk = 16 * 1024;

  const std::shared_ptr<HttpServer::Impl> srv_;
  const ServerLimits limits_;
  beast::tcp_stream stream_;  // touched only on the I/O thread
  beast::flat_buffer buf_;
  std::optional<bhttp::request_parser<bhttp::string_body>> parser_;
  std::optional<bhttp::request<bhttp::string_body>> head_;  // the request being answered
  std::optional<bhttp::response<bhttp::string_body>> res_;
  std::optional<bhttp::response_serializer<bhttp::string_body>> sr_;
  std::array<char, 4096> scratch_{};
  std::string remote_;
  unsigned version_ = 11;
  bool isHead_ = false;
  bool keepAlive_ = false;
  bool authorized_ = false;
  bool lingering_ = false;
};

}  // namespace

void HttpServer::Impl::setEvictable(Conn& c, bool on) {
  std::lock_guard lock(mu);
  if (c.evictSeq) {
    evictable.erase(*c.evictSeq);
    c.evictSeq.reset();
  }
  if (on && conns.contains(c.id)) {
    c.evictSeq = ++nextSeq;
    evictable[*c.evictSeq] = &c;
  }
}

void HttpServer::Impl::forget(Conn& c) {
  {
    std::lock_guard lock(mu);
    if (c.evictSeq) {
      evictable.erase(*c.evictSeq);
      c.evictSeq.reset();
    }
    conns.erase(c.id);
  }
  cv.notify_all();
}

void HttpServer::Impl::waitAccept() {
  acceptor.async_wait(tcp::acceptor::wait_read,
                      [self = shared_from_this()](boost::system::error_code ec) { self->onReadable(ec); });
}

void HttpServer::Impl::onReadable(const boost::system::error_code& ec) {
  if (stopping()) return finishAccept();
  if (ec) return acceptFailed(ec.value());
  // accept4 gives the descriptor close-on-exec from the start: no child process started
  // meanwhile on another thread inherits it.
  for (int i = 0; i < 64; ++i) {
    const int fd = ::accept4(acceptor.native_handle(), nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (fd < 0) {
      const int err = errno;
      if (err == EAGAIN || err == EWOULDBLOCK) break;
      if (err == EINTR || err == ECONNABORTED || err == EPROTO) continue;
      return acceptFailed(err);
    }
    acceptTrouble = false;
    admit(fd);
  }
  waitAccept();
}

// Out of descriptors or memory (or anything else): say so once, pause, and go on accepting.
void HttpServer::Impl::acceptFailed(int err) {
  if (!acceptTrouble) {
    acceptTrouble = true;
    std::fputs(fmt::format("Loopback transport server error: {}\n", std::strerror(err)).c_str(), stdout);
    std::fflush(stdout);
  }
  retry.expires_after(std::chrono::milliseconds(100));
  retry.async_wait([self = shared_from_this()](boost::system::error_code) {
    if (self->stopping()) return self->finishAccept();
    self->waitAccept();
  });
}

void HttpServer::Impl::admit(int fd) {
  boost::system::error_code ec;
  tcp::socket sock(*threads->io);
  sock.assign(protocol, fd, ec);
  if (ec) {
    ::close(fd);
    return;
  }
  std::shared_ptr<Conn> victim;
  std::shared_ptr<Conn> conn;
  {
    std::lock_guard lock(mu);
    if (shuttingDown) return;  // sock closes
    if (conns.size() >= static_cast<std::size_t>(std::max(1, settings.Limits.MaxConnections))) {
      if (evictable.empty()) return;  // every slot has a request in progress: refused
      auto first = evictable.begin();
      Conn* v = first->second;
      v->evictSeq.reset();
      evictable.erase(first);
      auto it = conns.find(v->id);
      victim = it->second;
      conns.erase(it);
    }
    conn = std::make_shared<Conn>(shared_from_this(), std::move(sock), ++nextId);
    conns[conn->id] = conn;
  }
  if (victim) victim->Abort();
  conn->Start();
}

void HttpServer::Impl::beginShutdown() {
  boost::system::error_code ec;
  acceptor.close(ec);
  retry.cancel();
  std::vector<std::shared_ptr<Conn>> idle;
  {
    std::lock_guard lock(mu);
    for (auto& [seq, c] : evictable) {
      c->evictSeq.reset();
      auto it = conns.find(c->id);
      idle.push_back(it->second);
      conns.erase(it);
    }
    evictable.clear();
  }
  for (auto& c : idle) c->Abort();
  cv.notify_all();
}

void HttpServer::Impl::finishAccept() {
  boost::system::error_code ec;
  acceptor.close(ec);
  {
    std::lock_guard lock(mu);
    acceptDone = true;
  }
  cv.notify_all();
}

Result<std::shared_ptr<HttpServer>> HttpServer::Listen(std::shared_ptr<ServerThreads> threads,
                                                       const std::string& address, int port, ServeSettings settings) {
  auto impl = std::make_shared<Impl>(threads->impl, std::move(settings));
  boost::system::error_code ec;
  auto ip = asio::ip::make_address(address, ec);
  if (ec) return Error(ec.message());
  const tcp::endpoint ep(ip, static_cast<unsigned short>(port));
  const int fd = ::socket(ep.protocol().family(), SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Error(std::strerror(errno));
  impl->protocol = ep.protocol();
  impl->acceptor.assign(ep.protocol(), fd, ec);
  if (ec) {
    ::close(fd);
    return Error(ec.message());
  }
  impl->acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) return Error(ec.message());
  auto srv = std::shared_ptr<HttpServer>(new HttpServer);
  srv->impl_ = impl;
  asio::post(*impl->threads->io, [impl] { impl->waitAccept(); });
  return srv;
}

HttpServer::~HttpServer() = default;

Result<void> HttpServer::Shutdown(Deadline deadline) {
  {
    std::lock_guard lock(impl_->mu);
    impl_->shuttingDown = true;  // from here no connection is admitted
  }
  asio::post(*impl_->threads->io, [impl = impl_] { impl->beginShutdown(); });
  std::unique_lock lock(impl_->mu);
  if (!impl_->cv.wait_until(lock, deadline, [&] { return impl_->conns.empty(); })) {
    return Error::Of(kDeadlineExceeded);
  }
  return tavro::Ok();
}

void HttpServer::WaitDone() {
  std::unique_lock lock(impl_->mu);
  impl_->cv.wait(lock, [&] { return impl_->acceptDone; });
}

}  // namespace pavu::transport::internal
