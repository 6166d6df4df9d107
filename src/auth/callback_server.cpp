#include "auth/callback_server.h"

#include <fcntl.h>

#include <list>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "auth/signin.h"

namespace tavro::auth {
namespace {
namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// The first value of the "code" query parameter of a request target; empty when absent.
std::string codeOf(std::string_view target) {
  auto ref = boost::urls::parse_uri_reference(target);
  if (!ref) return {};
  auto params = ref->params(boost::urls::encoding_opts(true));  // "+" is a space
  auto it = params.find("code");
  if (it == params.end()) return {};
  return std::string((*it).value);
}

}  // namespace

struct CallbackServer::Impl {
  Channel<std::string>* codes = nullptr;
  net::io_context ioc{1};
  tcp::acceptor acceptor{ioc};
  int port = 0;
  std::thread thread;
  // Open connections; touched only on the server thread.
  std::list<std::weak_ptr<tcp::socket>> conns;

  void accept();
  void serve(std::shared_ptr<tcp::socket> sock);
};

namespace {

struct Conn : std::enable_shared_from_this<Conn> {
  std::shared_ptr<tcp::socket> sock;
  Channel<std::string>* codes;
  beast::flat_buffer buf;
  http::request<http::string_body> req;
  http::response<http::string_body> res;

  void read() {
    req = {};
    http::async_read(*sock, buf, req, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      self->answer();
    });
  }

  void answer() {
    const std::string code = codeOf(req.target());
    res = {};
    res.version(req.version());
    res.result(http::status::ok);
    res.set(http::field::content_type, "text/html; charset=utf-8");
    res.body() = std::string(SignedInPage());
    res.keep_alive(req.keep_alive());
    res.prepare_payload();
    // The first code wins: a full queue drops later ones.
    if (!code.empty()) (void)codes->TrySend(code);
    http::async_write(*sock, res, [self = shared_from_this()](beast::error_code ec, std::size_t) {
      if (ec) return;
      if (!self->res.keep_alive()) {
        beast::error_code ignored;
        self->sock->shutdown(tcp::socket::shutdown_send, ignored);
        return;
      }
      self->read();
    });
  }
};

}  // namespace

void CallbackServer::Impl::accept() {
  acceptor.async_accept([this](beast::error_code ec, tcp::socket s) {
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      ::fcntl(s.native_handle(), F_SETFD, FD_CLOEXEC);  // asio accepts without close-on-exec
      serve(std::make_shared<tcp::socket>(std::move(s)));
    }
    accept();
  });
}

void CallbackServer::Impl::serve(std::shared_ptr<tcp::socket> sock) {
  conns.remove_if([](const auto& w) { return w.expired(); });
  conns.push_back(sock);
  auto c = std::make_shared<Conn>();
  c->sock = std::move(sock);
  c->codes = codes;
  c->read();
}

CallbackServer::CallbackServer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

Result<std::unique_ptr<CallbackServer>> CallbackServer::Start(Channel<std::string>& codes) {
  auto impl = std::make_unique<Impl>();
  impl->codes = &codes;
  beast::error_code ec;
  const tcp::endpoint ep(net::ip::address_v4::loopback(), 0);
  impl->acceptor.open(ep.protocol(), ec);
  if (!ec) ::fcntl(impl->acceptor.native_handle(), F_SETFD, FD_CLOEXEC);  // no child gets it
  if (!ec) impl->acceptor.bind(ep, ec);
  if (!ec) impl->acceptor.listen(net::socket_base::max_listen_connections, ec);
  if (ec) return Errorf("listen tcp 127.0.0.1:0: {}", ec.message());
  impl->port = impl->acceptor.local_endpoint(ec).port();
  if (ec) return Errorf("listen tcp 127.0.0.1:0: {}", ec.message());
  impl->accept();
  Impl* raw = impl.get();
  impl->thread = std::thread([raw] {
    try {
      raw->ioc.run();
    } catch (const std::exception&) {
      // A failing handler ends the server; the caller still times out or gets its code.
    }
  });
  return std::unique_ptr<CallbackServer>(new CallbackServer(std::move(impl)));
}

CallbackServer::~CallbackServer() {
  Impl* impl = impl_.get();
  net::post(impl->ioc, [impl] {
    beast::error_code ignored;
    for (auto& w : impl->conns) {
      if (auto s = w.lock()) s->close(ignored);  // drops open connections
    }
    impl->conns.clear();
    impl->acceptor.close(ignored);  // then the listener
    impl->ioc.stop();
  });
  impl->thread.join();
}

int CallbackServer::Port() const { return impl_->port; }

}  // namespace tavro::auth
