#include "backend/session_socket.h"

#include <fcntl.h>
#include <linux/sockios.h>
#include <sys/ioctl.h>
#include <sys/socket.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <functional>
#include <mutex>
#include <thread>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "backend/http.h"
#include "base/random.h"
#include "base/task.h"

namespace tavro::backend {
namespace {
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;
using Clock = std::chrono::steady_clock;

// How long SendClose waits for a write in progress before it leaves the close message out.
constexpr auto kCloseLockWait = std::chrono::seconds(1);

Error fromCode(const beast::error_code& ec) { return Error(ec.message()); }

template <class Stream>
void configure(Stream& ws, std::string_view token) {
  ws.set_option(websocket::stream_base::decorator(
      [auth = "Bearer " + std::string(token)](websocket::request_type& req) {
        req.set(beast::http::field::authorization, auth);
      }));
  ws.auto_fragment(false);  // one frame per message
  ws.text(true);
}

}  // namespace

struct SessionSocket::Impl {
  // Runs only inside runFor, on the thread that holds writeMu (or the dialling thread before
  // the object is shared).
  net::io_context ioc;
  std::unique_ptr<ssl::context> tls;
  std::mutex writeMu;  // guards plain, secure, closed and the io_context's runs
  std::unique_ptr<websocket::stream<tcp::socket>> plain;
  std::unique_ptr<websocket::stream<ssl::stream<tcp::socket>>> secure;
  bool closed = false;
  int fd = -1;                      // set before the object is shared; read-only afterwards
  std::atomic<bool> aborted{false};  // the connection has been shut down
  std::chrono::milliseconds writeTimeout{0};

  tcp::socket& lowest() { return secure ? secure->next_layer().next_layer() : plain->next_layer(); }
};

namespace {

// The bytes in the connection's send queue (sent but not acknowledged, or not yet sent). It
// stands still while the peer takes nothing, and moves while data is acknowledged.
std::uint64_t bytesQueued(int fd) {
  int n = 0;
  if (::ioctl(fd, SIOCOUTQ, &n) != 0) return 0;
  return static_cast<std::uint64_t>(n);
}

enum class Limit { kTotal, kStall };

// Starts an asynchronous operation and runs it to completion on this thread. kTotal: at most
// limit in all; kStall: until the send queue has not moved for limit (a large message on a
// slow link takes as long as it needs). On time-out the connection is shut down (never
// closed: the descriptor stays valid until the destructor) and the result is "timed out".
template <class Start>
beast::error_code runFor(net::io_context& ioc, tcp::socket& sock, std::chrono::milliseconds limit, Start start,
                         Limit kind = Limit::kTotal) {
  beast::error_code result;
  bool done = false;
  bool timedOut = false;
  net::steady_timer timer(ioc);
  const auto tick = kind == Limit::kStall ? std::clamp(limit / 4, std::chrono::milliseconds(10),
                                                       std::chrono::milliseconds(1000))
                                          : limit;
  std::uint64_t queued = kind == Limit::kStall ? bytesQueued(sock.native_handle()) : 0;
  Clock::time_point lastMove = Clock::now();
  std::function<void(beast::error_code)> onTick = [&](beast::error_code ec) {
    if (ec || done) return;
    if (kind == Limit::kStall) {
      const std::uint64_t now = bytesQueued(sock.native_handle());
      if (now != queued) {
        queued = now;
        lastMove = Clock::now();
      }
      if (Clock::now() - lastMove < limit) {
        timer.expires_after(tick);
        timer.async_wait(onTick);
        return;
      }
    }
    timedOut = true;
    beast::error_code ignored;
    sock.shutdown(tcp::socket::shutdown_both, ignored);
    sock.cancel(ignored);
  };
  timer.expires_after(tick);
  timer.async_wait(onTick);
  start([&](beast::error_code ec, auto&&...) {
    result = ec;
    done = true;
    timer.cancel();
  });
  ioc.restart();
  ioc.run();
  if (timedOut) return beast::error::timeout;
  return result;
}

constexpr ErrorKind kLookupTimedOut{"lookup timed out"};

// Resolves host and port within limit. getaddrinfo cannot be interrupted, and Asio's
// asynchronous lookup joins its thread when its io_context goes, which would hold the caller
// until the lookup ends: the lookup runs on a task of its own, which is left behind (its
// answer dropped) when the limit passes first.
Result<tcp::resolver::results_type> lookup(const std::string& host, const std::string& port,
                                           std::chrono::milliseconds limit) {
  struct Answer {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;  // guarded by mu, like the two below
    beast::error_code ec;
    tcp::resolver::results_type endpoints;
  };
  auto answer = std::make_shared<Answer>();
  spawnTask("ws-lookup", [answer, host, port] {
    net::io_context ioc;
    tcp::resolver resolver(ioc);
    beast::error_code ec;
    auto endpoints = resolver.resolve(host, port, ec);
    std::lock_guard lock(answer->mu);
    answer->ec = ec;
    answer->endpoints = std::move(endpoints);
    answer->done = true;
    answer->cv.notify_all();
  });
  std::unique_lock lock(answer->mu);
  if (!answer->cv.wait_for(lock, limit, [&] { return answer->done; })) return Error::Of(kLookupTimedOut);
  if (answer->ec) return fromCode(answer->ec);
  return std::move(answer->endpoints);
}

}  // namespace

SessionSocket::SessionSocket(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
SessionSocket::~SessionSocket() = default;

Result<std::shared_ptr<SessionSocket>> SessionSocket::Dial(const std::string& url,
                                                           std::string_view token) {
  try {
    auto parsed = boost::urls::parse_uri(url);
    if (!parsed) return Error(fmt::format("malformed ws URL: {}", parsed.error().message()));
    const auto& u = *parsed;
    const std::string scheme(u.scheme());
    if (scheme != "ws" && scheme != "wss") {
      return Error(fmt::format("malformed ws or wss URL: scheme {}", scheme));
    }
    const bool secure = scheme == "wss";
    const std::string host(u.host_address());
    if (host.empty()) return Error("malformed ws or wss URL: no host");
    const std::string port = u.has_port() ? std::string(u.port()) : (secure ? "443" : "80");
    std::string hostHeader(u.encoded_host_and_port());
    std::string target(u.encoded_path());
    if (target.empty()) target = "/";
    if (u.has_query()) target += "?" + std::string(u.encoded_query());

    const Timeouts limits = CurrentTimeouts();
    const Clock::time_point deadline = Clock::now() + limits.Handshake;
    auto left = [&] {
      return std::max(std::chrono::milliseconds(1),
                      std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()));
    };
    auto timeoutText = [&](std::string_view step) {
      return Errorf("{}: no answer within {}", step, SecondsText(limits.Handshake));
    };

    auto impl = std::make_unique<Impl>();
    impl->writeTimeout = limits.Write;
    beast::error_code ec;
    tcp::socket sock(impl->ioc);

    auto endpoints = lookup(host, port, left());
    if (!endpoints && Is(endpoints.error(), kLookupTimedOut)) {
      return Wrap("dial {}: {}", hostHeader, timeoutText("lookup"));
    }
    if (!endpoints) return Wrap("dial {}: {}", hostHeader, endpoints.error());
    ec = runFor(impl->ioc, sock, left(), [&](auto handler) { net::async_connect(sock, *endpoints, handler); });
    if (ec == beast::error::timeout) return Wrap("dial {}: {}", hostHeader, timeoutText("connect"));
    if (ec) return Wrap("dial {}: {}", hostHeader, fromCode(ec));
    ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);  // asio connects without close-on-exec
    impl->fd = sock.native_handle();

    if (secure) {
      impl->tls = std::make_unique<ssl::context>(ssl::context::tls_client);
      impl->tls->set_default_verify_paths(ec);
      if (ec) return Wrap("tls: {}", fromCode(ec));
      impl->tls->set_verify_mode(ssl::verify_peer);
      impl->secure = std::make_unique<websocket::stream<ssl::stream<tcp::socket>>>(
          std::move(sock), *impl->tls);
      auto& tlsStream = impl->secure->next_layer();
      tlsStream.set_verify_callback(ssl::host_name_verification(host));
      boost::system::error_code addrErr;
      net::ip::make_address(host, addrErr);
      if (addrErr && !SSL_set_tlsext_host_name(tlsStream.native_handle(), host.c_str())) {
        return Error("tls: cannot set the server name");
      }
      ec = runFor(impl->ioc, impl->lowest(), left(),
                  [&](auto handler) { tlsStream.async_handshake(ssl::stream_base::client, handler); });
      if (ec == beast::error::timeout) return Wrap("tls handshake: {}", timeoutText("tls"));
      if (ec) return Wrap("tls handshake: {}", fromCode(ec));
      configure(*impl->secure, token);
      ec = runFor(impl->ioc, impl->lowest(), left(),
                  [&](auto handler) { impl->secure->async_handshake(hostHeader, target, handler); });
    } else {
      impl->plain = std::make_unique<websocket::stream<tcp::socket>>(std::move(sock));
      configure(*impl->plain, token);
      ec = runFor(impl->ioc, impl->lowest(), left(),
                  [&](auto handler) { impl->plain->async_handshake(hostHeader, target, handler); });
    }
    if (ec == beast::error::timeout) return Wrap("websocket handshake: {}", timeoutText("upgrade"));
    if (ec) return Wrap("websocket handshake: {}", fromCode(ec));
    return std::shared_ptr<SessionSocket>(new SessionSocket(std::move(impl)));
  } catch (const std::exception& e) {
    return Error(fmt::format("websocket: {}", e.what()));
  }
}

namespace {

// Both expect writeMu held. A write that times out or fails leaves the connection unusable:
// later writes fail at once.
Result<void> writeLocked(SessionSocket::Impl& impl, std::string_view data) {
  if (impl.closed || impl.aborted) return Error("use of closed network connection");
  beast::error_code ec;
  try {
    const auto buf = net::buffer(data.data(), data.size());
    if (impl.secure) {
      ec = runFor(impl.ioc, impl.lowest(), impl.writeTimeout, [&](auto h) { impl.secure->async_write(buf, h); },
                  Limit::kStall);
    } else {
      ec = runFor(impl.ioc, impl.lowest(), impl.writeTimeout, [&](auto h) { impl.plain->async_write(buf, h); },
                  Limit::kStall);
    }
  } catch (const std::exception& e) {
    impl.closed = true;
    return Error(e.what());
  }
  if (ec == beast::error::timeout) {
    impl.closed = true;
    return Errorf("write stalled: the backend took nothing for {}", SecondsText(impl.writeTimeout));
  }
  if (ec) {
    if (impl.aborted) impl.closed = true;
    return fromCode(ec);
  }
  return Ok();
}

void closeLocked(SessionSocket::Impl& impl) {
  if (impl.closed) return;
  impl.closed = true;
  // A masked close frame with status 1000 and no reason, written below the WebSocket layer
  // so that nothing waits for the peer's answer (the socket is never read).
  unsigned char mask[4] = {0x5a, 0x3c, 0x96, 0x0f};
  if (auto r = RandomBytes(4); r) std::copy(r->begin(), r->end(), mask);
  const unsigned char frame[8] = {0x88,
                                  0x82,
                                  mask[0],
                                  mask[1],
                                  mask[2],
                                  mask[3],
                                  static_cast<unsigned char>(0x03 ^ mask[0]),
                                  static_cast<unsigned char>(0xE8 ^ mask[1])};
  const auto buf = net::buffer(frame);
  if (impl.secure) {
    (void)runFor(impl.ioc, impl.lowest(), impl.writeTimeout,
                 [&](auto h) { net::async_write(impl.secure->next_layer(), buf, h); });
  } else {
    (void)runFor(impl.ioc, impl.lowest(), impl.writeTimeout,
                 [&](auto h) { net::async_write(impl.plain->next_layer(), buf, h); });
  }
}

}  // namespace

Result<void> SessionSocket::WriteText(std::string_view data) {
  std::lock_guard lock(impl_->writeMu);
  return writeLocked(*impl_, data);
}

Result<void> SessionSocket::WriteTextAndClose(std::string_view data) {
  std::lock_guard lock(impl_->writeMu);
  auto r = writeLocked(*impl_, data);
  if (r) closeLocked(*impl_);
  return r;
}

void SessionSocket::SendClose() {
  // Behind a stalled write the close message is left out: the caller aborts next.
  // Polled rather than std::timed_mutex: its timed lock goes through pthread_mutex_clocklock,
  // which ThreadSanitizer does not see (it then reports every unlock as a fault).
  std::unique_lock lock(impl_->writeMu, std::defer_lock);
  for (const auto until = std::chrono::steady_clock::now() + kCloseLockWait; !lock.try_lock();) {
    if (std::chrono::steady_clock::now() >= until) return;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  closeLocked(*impl_);
}

void SessionSocket::Abort() {
  // Shutting the descriptor down wakes a write in progress, which then fails and lets go of
  // writeMu; nothing here waits for it.
  if (!impl_->aborted.exchange(true)) ::shutdown(impl_->fd, SHUT_RDWR);
  std::unique_lock lock(impl_->writeMu, std::try_to_lock);
  if (lock.owns_lock()) impl_->closed = true;
}

}  // namespace tavro::backend
