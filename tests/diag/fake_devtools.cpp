/*
 * Scripted peers for the DevTools tests, each served by its own thread. FakeBrowserPipe makes the
 * pipe pair, keeps the client's end and moves the browser's ends into a FakePipeEnd that lives on
 * the script's thread. FakeHTTP listens from construction and answers one request per connection
 * until its listening socket is shut down. Both destructors join their thread, so whatever that
 * thread is blocked on must end first.
 */
#include "fake_devtools.h"

#ifdef _WIN32
#include <windows.h>
#include <winsock2.h>
#else
#include <sys/ioctl.h>
#include <sys/socket.h>
#endif

#include <cstdlib>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace tavro::diag::testing {

// The browser's ends are plain blocking descriptors (handles), as a browser has them.
std::optional<std::string> FakePipeEnd::Read() {
  for (;;) {
    // One read may bring several messages or a piece of one. After "A\0B" this call returns "A",
    // and "B" waits in buf_ until its NUL arrives.
    if (const std::size_t nul = buf_.find('\0'); nul != std::string::npos) {
      std::string m = buf_.substr(0, nul);
      buf_.erase(0, nul + 1);
      return m;
    }
    if (!in_) return std::nullopt;
    char chunk[65536];
    auto n = platform::FdReader(in_.get()).Read(chunk);
    // An error counts as the end of input, and an unfinished message left in buf_ is not returned.
    if (!n || *n == 0) return std::nullopt;
    buf_.append(chunk, *n);
  }
}

void FakePipeEnd::WriteRaw(const std::string& bytes) {
  // A client that has gone fails the write ("Broken pipe"), never SIGPIPE for the test.
  if (out_) (void)platform::FdWriter(out_.get()).Write(bytes);
}

// Counts only what is still in the pipe, not what Read has already moved into buf_; a failed query
// gives 0.
std::size_t FakePipeEnd::Unread() const {
#ifdef _WIN32
  DWORD n = 0;
  return ::PeekNamedPipe(in_.get(), nullptr, 0, nullptr, &n, nullptr) ? n : 0;
#else
  int n = 0;
  return ::ioctl(in_.get(), FIONREAD, &n) == 0 && n > 0 ? static_cast<std::size_t>(n) : 0;
#endif
}

void FakePipeEnd::Drop() {
  in_.reset();
  out_.reset();
}

FakeBrowserPipe::FakeBrowserPipe(std::function<void(FakePipeEnd&)> script) {
  platform::UniqueFd in, out;
  auto pipe = MakeDevToolsPipe(in, out);
  if (!pipe) std::abort();
  pipe_ = std::move(*pipe);
  // The lambda is mutable because it moves the descriptors out of its captures.
  thread_ = std::thread([in = std::move(in), out = std::move(out), script = std::move(script)]() mutable {
    FakePipeEnd end(std::move(in), std::move(out));
    script(end);
    // Closes the ends even when the script returns without Drop, so the client sees the end of the
    // stream.
    end.Drop();
  });
}

FakeBrowserPipe::~FakeBrowserPipe() { thread_.join(); }

namespace {
namespace beast = boost::beast;
namespace net = boost::asio;
using tcp = net::ip::tcp;
}  // namespace

struct FakeHTTP::Impl {
  net::io_context ioc;
  // Port 0 lets the system pick a free port, which Port() reads back.
  tcp::acceptor acceptor{ioc, tcp::endpoint(net::ip::make_address("127.0.0.1"), 0)};
  std::thread thread;
};

FakeHTTP::FakeHTTP(std::function<Answer(const std::string&)> answer)
    : impl_(std::make_unique<Impl>()) {
  // Started after impl_ is set, since the loop reaches the acceptor through it.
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
      // Sets Content-Length from the body, so the body must be filled in before.
      res.prepare_payload();
      http::write(s, res, ec);
      s.shutdown(tcp::socket::shutdown_both, ec);
    }
  });
}

FakeHTTP::~FakeHTTP() {
#ifdef _WIN32
  ::shutdown(impl_->acceptor.native_handle(), SD_BOTH);
#else
  ::shutdown(impl_->acceptor.native_handle(), SHUT_RDWR);
#endif
  // The loop returns only when accept fails, so the shutdown has to precede the join.
  impl_->thread.join();
}

int FakeHTTP::Port() const { return impl_->acceptor.local_endpoint().port(); }

}  // namespace tavro::diag::testing
