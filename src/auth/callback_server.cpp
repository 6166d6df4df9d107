#include "auth/callback_server.h"

#include <list>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/url/parse.hpp>

#include "auth/signin.h"
#include "auth/sockets.h"

namespace tavro::auth {
namespace {
namespace beast = boost::beast;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;

// The path the backend's sign-in page sends the browser back to (the call-back base URL it was
// given has none, and the page adds this one); the code is taken only from a GET there.
constexpr std::string_view kCallbackPath = "/callback";

// The path of a request target, without its query; empty when it does not parse.
std::string_view pathOf(std::string_view target) {
  auto ref = boost::urls::parse_origin_form(target);
  if (!ref) return {};
  return ref->encoded_path();
}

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
  tcp::acceptor v4{ioc};  // 127.0.0.1:port
  tcp::acceptor v6{ioc};  // [::1]:port, when the machine has IPv6 loopback
  int port = 0;
  std::thread thread;
  // Open connections; touched only on the server thread.
  std::list<std::weak_ptr<tcp::socket>> conns;

  void accept(tcp::acceptor& acceptor);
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
    res = {};
    res.version(req.version());
    res.keep_alive(req.keep_alive());
    const std::string_view path = pathOf(req.target());
    if (path != kCallbackPath) {
      res.result(http::status::not_found);
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "not found\n";
    } else if (req.method() != http::verb::get) {
      res.result(http::status::method_not_allowed);
      res.set(http::field::allow, "GET");
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "method not allowed\n";
    } else if (PeerIsAnotherUser(sock->native_handle())) {
      // Another local user's code would sign the program into that user's account.
      res.result(http::status::forbidden);
      res.set(http::field::content_type, "text/plain; charset=utf-8");
      res.body() = "forbidden\n";
    } else {
      res.result(http::status::ok);
      res.set(http::field::content_type, "text/html; charset=utf-8");
      res.body() = std::string(SignedInPage());
      // The first code wins: a full queue drops later ones.
      if (const std::string code = codeOf(req.target()); !code.empty()) (void)codes->TrySend(code);
    }
    res.prepare_payload();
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

void CallbackServer::Impl::accept(tcp::acceptor& acceptor) {
  acceptor.async_accept([this, &acceptor](beast::error_code ec, tcp::socket s) {
    if (ec == net::error::operation_aborted || !acceptor.is_open()) return;
    if (!ec) {
      KeepFromChildren(s.native_handle());  // asio accepts without close-on-exec
      serve(std::make_shared<tcp::socket>(std::move(s)));
    }
    accept(acceptor);
  });
}

namespace {

Result<void> listenOn(tcp::acceptor& a, const tcp::endpoint& ep, beast::error_code& ec) {
  a.open(ep.protocol(), ec);
  if (!ec) {
    if (const int e = PrepareListener(a.native_handle()); e != 0) ec = {e, boost::system::system_category()};
  }
  if (!ec && ep.protocol() == tcp::v6()) a.set_option(net::ip::v6_only(true), ec);
  if (!ec) a.bind(ep, ec);
  if (!ec) a.listen(net::socket_base::max_listen_connections, ec);
  if (ec) {
    beast::error_code ignored;
    a.close(ignored);
    return Errorf("listen tcp {}: {}", ep.address().is_v6() ? fmt::format("[::1]:{}", ep.port())
                                                           : fmt::format("127.0.0.1:{}", ep.port()),
                  ec.message());
  }
  return Ok();
}

// No IPv6 loopback on this machine: then nobody can listen on [::1] and the browser falls
// back to 127.0.0.1.
bool noIPv6Loopback(const beast::error_code& ec) {
  return ec == boost::system::errc::address_not_available ||
         ec == boost::system::errc::address_family_not_supported;
}

constexpr int kPortTries = 32;

}  // namespace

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
  // The browser is sent to "localhost", which it may try as [::1] first: the call-back listens
  // on both loopback addresses with one port, so no other local user can take the [::1] side
  // of it. A port whose [::1] side is taken is given up for another.
  beast::error_code ec;
  Result<void> last = Ok();
  bool bound = false;
  for (int i = 0; i < kPortTries && !bound; ++i) {
    last = listenOn(impl->v4, tcp::endpoint(net::ip::address_v4::loopback(), 0), ec);
    if (!last) return last.error();
    impl->port = impl->v4.local_endpoint(ec).port();
    if (ec) return Errorf("listen tcp 127.0.0.1:0: {}", ec.message());
    last = listenOn(impl->v6, tcp::endpoint(net::ip::address_v6::loopback(), static_cast<unsigned short>(impl->port)), ec);
    if (last || noIPv6Loopback(ec)) {
      bound = true;
    } else {
      beast::error_code ignored;
      impl->v4.close(ignored);
      if (ec != net::error::address_in_use) return last.error();
    }
  }
  if (!bound) return Errorf("no port free on both 127.0.0.1 and [::1] after {} tries: {}", kPortTries, last.error());
  impl->accept(impl->v4);
  if (impl->v6.is_open()) impl->accept(impl->v6);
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
    impl->v4.close(ignored);  // then the listeners
    impl->v6.close(ignored);
    impl->ioc.stop();
  });
  impl->thread.join();
}

int CallbackServer::Port() const { return impl_->port; }

}  // namespace tavro::auth
