/*
 * Blocking loopback requests over Beast, for tests that need a plain HTTP or WebSocket peer. The
 * free Do connects, sends one request and drops the socket, while Conn keeps one socket and its
 * read buffer across calls, which must run one after another. Both turn the parsed answer into a
 * Reply through toReply. WsClient connects the same way, then upgrades. Network failures come back
 * as error results built from the error code's message.
 */
#include "http_client.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <fmt/format.h>

namespace pavu::testing {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
using tcp = asio::ip::tcp;

namespace {

tavro::Error err(const boost::system::error_code& ec) { return tavro::Error(ec.message()); }

// Names are lower-cased so that tests look them up in one spelling. A repeated name keeps only its
// last value, as each assignment overwrites the one before.
Reply toReply(bhttp::response<bhttp::string_body>& res) {
  Reply r;
  r.status = static_cast<int>(res.result_int());
  for (const auto& f : res) {
    std::string k(f.name_string());
    for (char& c : k) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    r.headers[k] = std::string(f.value());
  }
  r.body = res.body();
  return r;
}

}  // namespace

// io comes before sock because the socket refers to it and must be destroyed first. buf lives as
// long as the connection, since a read may take in bytes beyond the current answer that the next
// read needs.
struct Conn::Impl {
  asio::io_context io;
  tcp::socket sock{io};
  beast::flat_buffer buf;
  int port = 0;
};

tavro::Result<std::unique_ptr<Conn>> Conn::Open(int port) {
  auto c = std::unique_ptr<Conn>(new Conn);
  c->impl_ = std::make_unique<Impl>();
  c->impl_->port = port;
  boost::system::error_code ec;
  c->impl_->sock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)), ec);
  if (ec) return err(ec);
  return c;
}

// Defined here, where Impl is complete, because unique_ptr cannot delete an incomplete type.
Conn::~Conn() = default;

tavro::Result<Reply> Conn::Do(const std::string& method, const std::string& target) {
  bhttp::request<bhttp::string_body> req{bhttp::string_to_verb(method), target, 11};
  req.set(bhttp::field::host, fmt::format("127.0.0.1:{}", impl_->port));
  req.keep_alive(true);
  req.prepare_payload();
  boost::system::error_code ec;
  bhttp::write(impl_->sock, req, ec);
  if (ec) return err(ec);
  bhttp::response<bhttp::string_body> res;
  // Blocks until the whole answer is in. If the server has closed an idle connection, the failure
  // shows up here or in the write above.
  bhttp::read(impl_->sock, impl_->buf, res, ec);
  if (ec) return err(ec);
  return toReply(res);
}

tavro::Result<Reply> Do(int port, const std::string& method, const std::string& target,
                        const std::vector<std::pair<std::string, std::string>>& headers, const std::string& body) {
  asio::io_context io;
  tcp::socket sock(io);
  boost::system::error_code ec;
  sock.connect(tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)), ec);
  if (ec) return err(ec);
  bhttp::request<bhttp::string_body> req;
  req.method_string(method);
  req.target(target);
  req.version(11);
  req.set(bhttp::field::host, fmt::format("127.0.0.1:{}", port));
  // insert adds a field without replacing one of the same name, so a caller can send duplicates.
  for (const auto& [k, v] : headers) req.insert(k, v);
  req.body() = body;
  req.keep_alive(false);
  // Derives Content-Length from the body, so it must follow the body's assignment.
  req.prepare_payload();
  bhttp::write(sock, req, ec);
  if (ec) return err(ec);
  beast::flat_buffer buf;
  bhttp::response_parser<bhttp::string_body> parser;
  // An answer to HEAD may announce a Content-Length but carries no body; without skip the read
  // would wait for those bytes.
  if (method == "HEAD") parser.skip(true);
  bhttp::read(sock, buf, parser, ec);
  if (ec) return err(ec);
  auto res = parser.release();
  return toReply(res);
}

struct WsClient::Impl {
  asio::io_context io;
  beast::websocket::stream<tcp::socket> ws{io};
};

tavro::Result<std::unique_ptr<WsClient>> WsClient::Dial(int port, const std::string& target) {
  auto c = std::unique_ptr<WsClient>(new WsClient);
  c->impl_ = std::make_unique<Impl>();
  boost::system::error_code ec;
  c->impl_->ws.next_layer().connect(
      tcp::endpoint(asio::ip::address_v4::loopback(), static_cast<unsigned short>(port)), ec);
  if (ec) return err(ec);
  beast::websocket::response_type res;
  c->impl_->ws.handshake(res, fmt::format("127.0.0.1:{}", port), target, ec);
  // When the server answers the upgrade with a refusal, res holds its status, so a 403 gives a
  // message starting with "403 ".
  if (ec) return tavro::Error(fmt::format("{} {}", res.result_int(), ec.message()));
  return c;
}

WsClient::~WsClient() = default;

tavro::Result<void> WsClient::Send(const std::string& text) {
  boost::system::error_code ec;
  impl_->ws.text(true);
  impl_->ws.write(asio::buffer(text), ec);
  if (ec) return err(ec);
  return tavro::Ok();
}

// Blocks for one complete message, joining its frames. A close from the server ends the read with
// an error.
tavro::Result<std::string> WsClient::Read() {
  beast::flat_buffer buf;
  boost::system::error_code ec;
  impl_->ws.read(buf, ec);
  if (ec) return err(ec);
  return beast::buffers_to_string(buf.data());
}

}  // namespace pavu::testing
