#include "backend/session_socket.h"

#include <fcntl.h>
#include <sys/socket.h>

#include <atomic>
#include <mutex>

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http/field.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>
#include <boost/url/parse.hpp>

#include "base/random.h"

namespace tavro::backend {
namespace {
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
namespace ssl = net::ssl;
using tcp = net::ip::tcp;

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
  net::io_context ioc;  // sync operations only: never run
  std::unique_ptr<ssl::context> tls;
  std::mutex writeMu;  // guards plain, secure and closed
  std::unique_ptr<websocket::stream<tcp::socket>> plain;
  std::unique_ptr<websocket::stream<ssl::stream<tcp::socket>>> secure;
  bool closed = false;
  int fd = -1;                      // set before the object is shared; read-only afterwards
  std::atomic<bool> aborted{false};  // the connection has been shut down
};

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

    auto impl = std::make_unique<Impl>();
    beast::error_code ec;
    tcp::resolver resolver(impl->ioc);
    auto endpoints = resolver.resolve(host, port, ec);
    if (ec) return Wrap("dial {}: {}", hostHeader, fromCode(ec));
    tcp::socket sock(impl->ioc);
    net::connect(sock, endpoints, ec);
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
      tlsStream.handshake(ssl::stream_base::client, ec);
      if (ec) return Wrap("tls handshake: {}", fromCode(ec));
      configure(*impl->secure, token);
      impl->secure->handshake(hostHeader, target, ec);
    } else {
      impl->plain = std::make_unique<websocket::stream<tcp::socket>>(std::move(sock));
      configure(*impl->plain, token);
      impl->plain->handshake(hostHeader, target, ec);
    }
    if (ec) return Wrap("websocket handshake: {}", fromCode(ec));
    return std::shared_ptr<SessionSocket>(new SessionSocket(std::move(impl)));
  } catch (const std::exception& e) {
    return Error(fmt::format("websocket: {}", e.what()));
  }
}

namespace {

// Both expect writeMu held.
Result<void> writeLocked(SessionSocket::Impl& impl, std::string_view data) {
  if (impl.closed) return Error("use of closed network connection");
  beast::error_code ec;
  try {
    if (impl.secure) {
      impl.secure->write(net::buffer(data.data(), data.size()), ec);
    } else {
      impl.plain->write(net::buffer(data.data(), data.size()), ec);
    }
  } catch (const std::exception& e) {
    return Error(e.what());
  }
  if (ec) return fromCode(ec);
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
  beast::error_code ec;
  if (impl.secure) {
    net::write(impl.secure->next_layer(), net::buffer(frame), ec);
  } else {
    net::write(impl.plain->next_layer(), net::buffer(frame), ec);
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
  std::lock_guard lock(impl_->writeMu);
  closeLocked(*impl_);
}

void SessionSocket::Abort() {
  if (!impl_->aborted.exchange(true)) ::shutdown(impl_->fd, SHUT_RDWR);
  std::lock_guard lock(impl_->writeMu);
  impl_->closed = true;
}

}  // namespace tavro::backend
