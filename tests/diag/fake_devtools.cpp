#include "fake_devtools.h"

#include <fcntl.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>

namespace tavro::diag::testing {

std::optional<std::string> FakePipeEnd::Read() {
  for (;;) {
    if (const std::size_t nul = buf_.find('\0'); nul != std::string::npos) {
      std::string m = buf_.substr(0, nul);
      buf_.erase(0, nul + 1);
      return m;
    }
    if (in_ < 0) return std::nullopt;
    char chunk[65536];
    const ssize_t n = ::read(in_, chunk, sizeof chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return std::nullopt;
    buf_.append(chunk, static_cast<std::size_t>(n));
  }
}

void FakePipeEnd::WriteRaw(const std::string& bytes) {
  // Blocked on this thread only: the client's own writes must cope with SIGPIPE themselves.
  platform::SigpipeBlock block;
  std::string_view left = bytes;
  while (!left.empty() && out_ >= 0) {
    const ssize_t n = ::write(out_, left.data(), left.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0 && errno == EPIPE) block.Raised();
    if (n <= 0) return;  // the client has gone
    left.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::size_t FakePipeEnd::Unread() const {
  int n = 0;
  return ::ioctl(in_, FIONREAD, &n) == 0 && n > 0 ? static_cast<std::size_t>(n) : 0;
}

void FakePipeEnd::Drop() {
  if (in_ >= 0) ::close(in_);
  if (out_ >= 0) ::close(out_);
  in_ = out_ = -1;
}

FakeBrowserPipe::FakeBrowserPipe(std::function<void(FakePipeEnd&)> script) {
  int commands[2], answers[2];
  if (::pipe2(commands, O_CLOEXEC) != 0 || ::pipe2(answers, O_CLOEXEC) != 0) std::abort();
  pipe_ = std::make_shared<DevToolsPipe>();
  pipe_->toBrowser.reset(commands[1]);
  pipe_->fromBrowser.reset(answers[0]);
  for (int fd : {commands[1], answers[0]}) ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK);
  browserIn_ = commands[0];
  browserOut_ = answers[1];
  thread_ = std::thread([this, script = std::move(script)] {
    FakePipeEnd end(browserIn_, browserOut_);
    script(end);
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
