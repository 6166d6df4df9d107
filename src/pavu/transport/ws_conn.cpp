/*
 * Wraps an asynchronous WebSocket stream in blocking calls. Read and Write post their operation to
 * the strand and wait on a future that the completion handler fills, so a network error comes back
 * as a Result. The lambdas hold the connection, its buffers and its messages by shared_ptr until
 * the operation is over. A Read or Write from the thread that runs the context would wait for work
 * only that thread can do.
 */
#include "pavu/transport/ws_conn.h"

#include <future>
#include <string>

#include <boost/asio/bind_executor.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/strand.hpp>
#include <boost/beast/core/buffers_to_string.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/websocket.hpp>

namespace pavu::transport::internal {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace bhttp = boost::beast::http;
namespace bws = boost::beast::websocket;
using tcp = asio::ip::tcp;

namespace {

tavro::Error netError(const boost::system::error_code& ec) { return tavro::Error(ec.message()); }

// Must be owned by a shared_ptr before Accept, Read, Write or Close is called, since these use
// shared_from_this. One Read and one Write may overlap, but not two of a kind: Beast allows one
// outstanding operation in each direction.
class WsConn : public http::WebSocketConn, public std::enable_shared_from_this<WsConn> {
 public:
  // The later initialisers use io_, because the parameter io has been moved from by then.
  WsConn(std::shared_ptr<asio::io_context> io, tcp::socket sock)
      : io_(std::move(io)), work_(asio::make_work_guard(*io_)), strand_(asio::make_strand(*io_)), ws_(std::move(sock)) {}

  void Accept(bhttp::request<bhttp::string_body> req, std::function<void(std::shared_ptr<http::WebSocketConn>)> done) {
    auto held = std::make_shared<bhttp::request<bhttp::string_body>>(std::move(req));
    asio::post(strand_, [self = shared_from_this(), held, done = std::move(done)]() mutable {
      self->ws_.async_accept(*held, asio::bind_executor(self->strand_, [self, held, done = std::move(done)](
                                                                          boost::system::error_code ec) {
        if (ec) {
          // The socket is closed before done hears of the failure, so the callback gets null and
          // has nothing to release.
          self->closeNow();
          done(nullptr);
          return;
        }
        done(self);
      }));
    });
  }

  // Waits for one whole message, however many frames it came in. Closing the socket makes a
  // waiting read complete with an error, which is how a reader loop gets to its end.
  tavro::Result<std::string> Read() override {
    auto done = std::make_shared<std::promise<tavro::Result<std::string>>>();
    auto fut = done->get_future();
    asio::post(strand_, [self = shared_from_this(), done] {
      // Each read has its own buffer, captured by the handler so that it outlives the operation.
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

  tavro::Result<void> Write(std::string_view text) override {
    auto done = std::make_shared<std::promise<tavro::Result<void>>>();
    auto fut = done->get_future();
    // async_write does not copy the bytes it is given; this string stays alive through the
    // handler's capture until they are sent.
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

  // Returns without waiting for the socket to close. Repeated calls are harmless, as when reader
  // and writer both close at their end: closeNow finds the socket no longer open.
  void Close() override {
    asio::post(strand_, [self = shared_from_this()] { self->closeNow(); });
  }

 private:
  void closeNow() {
    boost::system::error_code ec;
    auto& sock = beast::get_lowest_layer(ws_);
    if (sock.is_open()) {
      // Passing ec keeps both calls from throwing, and a failed shutdown, as when the peer has
      // already gone, does not prevent the close.
      sock.shutdown(tcp::socket::shutdown_both, ec);
      sock.close(ec);
    }
  }

  // Declared first and so destroyed last: the work guard, the strand and the stream all refer to
  // this context.
  std::shared_ptr<asio::io_context> io_;
  // The context runs as long as the connection lives: a Read, Write or Close posted late
  // still runs (and releases what it holds).
  const asio::executor_work_guard<asio::io_context::executor_type> work_;
  asio::strand<asio::io_context::executor_type> strand_;
  bws::stream<tcp::socket> ws_;  // touched only on strand_
};

}  // namespace

void AcceptWebSocket(std::shared_ptr<asio::io_context> io, tcp::socket sock, bhttp::request<bhttp::string_body> req,
                     std::function<void(std::shared_ptr<http::WebSocketConn>)> done) {
  // The local pointer goes at return; from then on the lambda posted by Accept keeps the
  // connection alive until done has it.
  auto conn = std::make_shared<WsConn>(std::move(io), std::move(sock));
  conn->Accept(std::move(req), std::move(done));
}

}  // namespace pavu::transport::internal
