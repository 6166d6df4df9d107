#include "fake_devtools.h"

#include <sys/socket.h>

#include <algorithm>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

namespace tavro::diag::testing {
namespace {
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;

class conn final : public FakeConn {
 public:
  explicit conn(tcp::socket s) : ws_(std::move(s)) {}

  bool accept() {
    beast::error_code ec;
    beast::flat_buffer buf;
    beast::http::read(ws_.next_layer(), buf, req_, ec);
    if (ec) return false;
    ws_.accept(req_, ec);
    ws_.text(true);
    return !ec;
  }
  std::optional<std::string> Read() override {
    beast::flat_buffer buf;
    beast::error_code ec;
    ws_.read(buf, ec);
    if (ec) {
      // A close frame was read, also when answering it failed (the client shuts the
      // connection down at once without waiting for the answer).
      if (ws_.reason().code != websocket::close_code::none) closeCode_ = ws_.reason().code;
      return std::nullopt;
    }
    return beast::buffers_to_string(buf.data());
  }
  void Write(const std::string& text) override {
    beast::error_code ec;
    ws_.write(net::buffer(text), ec);
  }
  void WriteFragmented(const std::string& text, std::size_t fragment) override {
    beast::error_code ec;
    for (std::size_t at = 0; at < text.size() && !ec; at += fragment) {
      const std::size_t n = std::min(fragment, text.size() - at);
      ws_.write_some(at + n == text.size(), net::buffer(text.data() + at, n), ec);
    }
  }
  void Close() override {
    beast::error_code ec;
    ws_.close(websocket::close_code::normal, ec);
  }
  void Drop() override {
    beast::error_code ec;
    ws_.next_layer().shutdown(tcp::socket::shutdown_both, ec);
    ws_.next_layer().close(ec);
  }
  std::optional<int> CloseCode() const override { return closeCode_; }
  std::string RequestHeader(const std::string& name) const override {
    auto it = req_.find(name);
    return it == req_.end() ? std::string() : std::string(it->value());
  }

 private:
  websocket::stream<tcp::socket> ws_;
  beast::http::request<beast::http::string_body> req_;
  std::optional<int> closeCode_;
};

}  // namespace

struct FakeDevTools::Impl {
  net::io_context ioc;
  tcp::acceptor acceptor{ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;
};

FakeDevTools::FakeDevTools(std::function<void(FakeConn&)> script) : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([this, script = std::move(script)] {
    beast::error_code ec;
    tcp::socket s(impl_->ioc);
    impl_->acceptor.accept(s, ec);
    if (ec) return;
    conn c(std::move(s));
    if (!c.accept()) return;
    script(c);
  });
}

FakeDevTools::~FakeDevTools() {
  beast::error_code ec;
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);  // ends an accept still waiting
  impl_->thread.join();
}

int FakeDevTools::Port() const { return impl_->acceptor.local_endpoint().port(); }

std::string FakeDevTools::URL() const {
  return "ws://127.0.0.1:" + std::to_string(Port()) + "/devtools/page/FAKE";
}

struct FakeHTTP::Impl {
  net::io_context ioc;
  tcp::acceptor acceptor{ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;
};

FakeHTTP::FakeHTTP(std::function<Answer(const std::string&)> answer)
    : impl_(std::make_unique<Impl>()) {
  impl_->thread = std::thread([this, answer = std::move(answer)] {
    namespace http = beast::http;
    for (;;) {
      beast::error_code ec;
      tcp::socket s(impl_->ioc);
      impl_->acceptor.accept(s, ec);
      if (ec) return;
      beast::flat_buffer buf;
      http::request<http::string_body> req;
      http::read(s, buf, req, ec);
      if (ec) continue;
      Answer a = answer(std::string(req.target()));
      http::response<http::string_body> res{static_cast<http::status>(a.status), 11};
      res.set(http::field::content_type, a.contentType);
      res.set(http::field::cache_control, "no-store");
      res.body() = a.body;
      res.keep_alive(false);
      res.prepare_payload();
      http::write(s, res, ec);
      s.shutdown(tcp::socket::shutdown_both, ec);
    }
  });
}

FakeHTTP::~FakeHTTP() {
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
  impl_->thread.join();
}

int FakeHTTP::Port() const { return impl_->acceptor.local_endpoint().port(); }

}  // namespace tavro::diag::testing
