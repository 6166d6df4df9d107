#include "diag/cdp_client.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <charconv>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <future>
#include <mutex>
#include <unordered_map>

#include <boost/asio/connect.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/network_v4.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/dispatch.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/core/detail/base64.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/url/parse.hpp>

#include "base/random.h"
#include "base/task.h"
#include "diag/internal/proxy.h"

namespace tavro::diag {
namespace {
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using nlohmann::json;

// Message data is read in pieces of at most this size, so that a message over the cap is
// dropped without ever being held whole.
constexpr std::size_t kReadChunkBytes = 1024 * 1024;
// How much of a dropped message's start is kept to find a reply's id.
constexpr std::size_t kDroppedHeadBytes = 64;

// The id of a reply from the start of its text, as the browser writes it: {"id":N,...
std::optional<std::int64_t> leadingID(std::string_view head) {
  std::size_t i = 0;
  const auto skipSpace = [&] {
    while (i < head.size() && (head[i] == ' ' || head[i] == '\t' || head[i] == '\n' || head[i] == '\r')) ++i;
  };
  const auto take = [&](std::string_view what) {
    skipSpace();
    if (head.substr(i, what.size()) != what) return false;
    i += what.size();
    return true;
  };
  if (!take("{") || !take("\"id\"") || !take(":")) return std::nullopt;
  skipSpace();
  std::int64_t id = 0;
  const auto [end, ec] = std::from_chars(head.data() + i, head.data() + head.size(), id);
  if (ec != std::errc() || end == head.data() + head.size()) return std::nullopt;  // may go on
  return id;
}

Error fromCode(const beast::error_code& ec) { return Error(ec.message()); }

// What a reply slot carries: the raw result text or an error. fromFailAll marks a failure
// that came from losing the connection rather than from the browser's reply.
struct Reply {
  std::string raw;
  std::optional<Error> err;
  bool fromFailAll = false;
};

// A reply slot with room for exactly one Reply; its value is guarded by Impl::waitMu.
struct Slot {
  std::optional<Reply> value;
};

// An incoming frame after decoding. Throws on a frame of the wrong shape.
struct Frame {
  std::optional<std::int64_t> id;
  std::string method;
  json params;
  std::string result;  // raw JSON text, empty when absent
  std::optional<std::pair<std::int64_t, std::string>> error;
};

Frame decodeFrame(const std::string& text) {
  json j = json::parse(text);  // throws parse_error
  if (!j.is_object()) throw std::runtime_error("frame is not a JSON object");
  Frame f;
  auto member = [&](const char* key) -> const json* {
    auto it = j.find(key);
    return it == j.end() || it->is_null() ? nullptr : &*it;
  };
  if (const json* id = member("id")) {
    if (!id->is_number_integer()) throw std::runtime_error("\"id\" is not an integer");
    f.id = id->get<std::int64_t>();
  }
  if (const json* m = member("method")) {
    if (!m->is_string()) throw std::runtime_error("\"method\" is not a string");
    f.method = m->get<std::string>();
  }
  if (auto it = j.find("params"); it != j.end() && !it->is_null()) {
    if (!it->is_object()) throw std::runtime_error("\"params\" is not an object");
    f.params = std::move(*it);
  }
  auto rit = j.find("result");
  if (rit != j.end()) f.result = rit->dump();
  if (const json* e = member("error")) {
    if (!e->is_object()) throw std::runtime_error("\"error\" is not an object");
    std::int64_t code = 0;
    std::string message;
    auto c = e->find("code");
    if (c != e->end() && !c->is_null()) {
      if (!c->is_number_integer()) throw std::runtime_error("\"error.code\" is not an integer");
      code = c->get<std::int64_t>();
    }
    auto m = e->find("message");
    if (m != e->end() && !m->is_null()) {
      if (!m->is_string()) throw std::runtime_error("\"error.message\" is not a string");
      message = m->get<std::string>();
    }
    f.error.emplace(code, std::move(message));
  }
  return f;
}

}  // namespace

// The connection state shared by the client and its read task.
struct CDPClient::Impl : std::enable_shared_from_this<Impl> {
  net::io_context ioc;  // run by the read task once connected
  std::unique_ptr<websocket::stream<tcp::socket>> ws;  // set by Connect before sharing
  // A descriptor of our own for the connection's socket, only ever shut down (from any
  // thread) and closed with this state. Beast closes the socket's own descriptor when the
  // browser ends the connection, and its number may then belong to another file at once.
  int shutdownFd = -1;                                  // set by Connect before sharing
  std::chrono::milliseconds handshakeTimeout{45000};    // owner only, before Connect
  std::size_t maxMessageBytes = kDefaultMaxMessageBytes;  // owner only, before Connect
  // Keeps the io_context running for writes after a read error; reset on the io thread.
  std::optional<net::executor_work_guard<net::io_context::executor_type>> guard;
  EventCallback onEvent;      // read task only once connected
  beast::flat_buffer rbuf;    // read task only: the message being read
  bool dropping = false;      // read task only: the message being read is over the cap
  std::string droppedHead;    // read task only: the start of the message being dropped
  std::atomic<std::uint64_t> droppedMessages{0};  // counted by the read task, read by any

  std::mutex mu;  // guards nextID and pending (the read task takes it too)
  std::int64_t nextID = 0;
  std::unordered_map<std::int64_t, std::shared_ptr<Slot>> pending;

  // Guards connected and is held across every write (commands and the close frame), so at
  // most one write is in progress. Never taken by the read task, which completes the writes.
  std::mutex writeMu;
  bool connected = false;  // the connection is usable for writes

  std::once_flag closeOnce;
  std::atomic<bool> closed{false};

  std::mutex waitMu;  // guards closeSignaled and the value of every Slot
  std::condition_variable waitCv;
  bool closeSignaled = false;

  void deliver(const std::shared_ptr<Slot>& slot, Reply r) {
    {
      std::lock_guard lock(waitMu);
      if (!slot->value) slot->value = std::move(r);
    }
    waitCv.notify_all();
  }

  void failAll(const Error& err) {
    std::unordered_map<std::int64_t, std::shared_ptr<Slot>> taken;
    {
      std::lock_guard lock(mu);
      taken.swap(pending);
    }
    for (auto& [id, slot] : taken) deliver(slot, Reply{{}, err, true});
  }

  ~Impl() {
    if (shutdownFd >= 0) ::close(shutdownFd);
  }

  // Reads the next piece of message data; the buffer never holds more than the cap and one
  // byte of a message.
  void startRead() {
    std::size_t limit = kReadChunkBytes;
    if (!dropping) limit = std::min(limit, maxMessageBytes + 1 - rbuf.size());
    ws->async_read_some(rbuf, limit, [self = shared_from_this()](const beast::error_code& ec, std::size_t) {
      self->onRead(ec);
    });
  }

  void onRead(const beast::error_code& ec) {
    if (ec) {
      // The read loop ends here; writes keep being served until Close.
      const Error readErr = fromCode(ec);
      if (!closed.load()) StdLogf("diag: CDP read error: {}", readErr);
      failAll(Wrap("diag: CDP connection closed: {}", readErr));
      return;
    }
    if (!dropping && rbuf.size() > maxMessageBytes) {
      dropping = true;
      const auto data = rbuf.cdata();
      droppedHead.assign(static_cast<const char*>(data.data()), std::min(data.size(), kDroppedHeadBytes));
    }
    if (dropping) rbuf.consume(rbuf.size());
    if (ws->is_message_done()) {
      if (dropping) {
        dropping = false;
        dropMessage();
      } else {
        std::string text = beast::buffers_to_string(rbuf.data());
        rbuf.consume(rbuf.size());
        handleMessage(text);
      }
    }
    startRead();
  }

  // A message over the cap is counted and skipped; the connection goes on. When it was a
  // reply, its command fails rather than waiting for ever.
  void dropMessage() {
    droppedMessages.fetch_add(1);
    StdLogf("diag: CDP message over {} bytes dropped", maxMessageBytes);
    const std::optional<std::int64_t> id = leadingID(droppedHead);
    droppedHead.clear();
    if (!id) return;
    std::shared_ptr<Slot> slot;
    {
      std::lock_guard lock(mu);
      auto it = pending.find(*id);
      if (it == pending.end()) return;
      slot = std::move(it->second);
      pending.erase(it);
    }
    deliver(slot, Reply{{}, Errorf("diag: CDP reply id={} dropped: over {} bytes", *id, maxMessageBytes)});
  }

  void handleMessage(const std::string& text) {
    Frame f;
    try {
      f = decodeFrame(text);
    } catch (const std::exception& e) {
      StdLogf("diag: CDP frame decode error: {}", e.what());
      return;
    }
    if (f.id) {
      std::shared_ptr<Slot> slot;
      {
        std::lock_guard lock(mu);
        auto it = pending.find(*f.id);
        if (it == pending.end()) return;  // nobody waits, or already answered
        slot = std::move(it->second);
        pending.erase(it);
      }
      Reply r;
      if (f.error) {
        r.err = Errorf("diag: CDP remote error {}: {}", f.error->first, f.error->second);
      } else {
        r.raw = std::move(f.result);
      }
      deliver(slot, std::move(r));
      return;
    }
    if (!f.method.empty() && onEvent) {
      if (f.params.is_null()) f.params = json::object();
      try {
        onEvent(f.method, f.params);
      } catch (const std::exception& e) {
        StdLogf("diag: CDP event call-back for {} failed: {}", f.method, e.what());
      }
    }
  }

  // The read task: runs the io_context until Close has released it.
  void run() {
    startRead();
    for (;;) {
      try {
        ioc.run();
        return;
      } catch (const std::exception& e) {
        StdLogf("diag: CDP read task: {}", e.what());
      }
    }
  }
};

CDPClient::CDPClient() : impl_(std::make_shared<Impl>()) {}

CDPClient::~CDPClient() { Close(); }

void CDPClient::SetHandshakeTimeout(std::chrono::milliseconds t) { impl_->handshakeTimeout = t; }

void CDPClient::SetMaxMessageBytes(std::size_t n) { impl_->maxMessageBytes = std::max<std::size_t>(n, 1); }

std::uint64_t CDPClient::DroppedMessages() const { return impl_->droppedMessages.load(); }

Result<void> CDPClient::Connect(const std::string& wsURL, EventCallback onEvent) {
  Impl& d = *impl_;
  auto dialErr = [&](const Error& cause) { return Wrap("diag: CDP dial {}: {}", wsURL, cause); };
  try {
    auto parsed = boost::urls::parse_uri(wsURL);
    if (!parsed) return dialErr(Error("malformed ws URL: " + parsed.error().message()));
    const auto& u = *parsed;
    if (u.scheme() != "ws") return dialErr(Errorf("unsupported URL scheme {:?}", std::string(u.scheme())));
    const std::string host(u.host_address());
    if (host.empty()) return dialErr(Error("malformed ws URL: no host"));
    const std::string port = u.has_port() ? std::string(u.port()) : "80";
    const std::string hostHeader(u.encoded_host_and_port());
    std::string target(u.encoded_path());
    if (target.empty()) target = "/";
    if (u.has_query()) target += "?" + std::string(u.encoded_query());

    auto proxy = detail::ProxyForWebSocket(host, port);
    if (!proxy) return dialErr(proxy.error());

    d.ws = std::make_unique<websocket::stream<tcp::socket>>(d.ioc);
    d.ws->read_message_max(0);  // the cap is ours: a message over it is dropped, not fatal
    d.ws->auto_fragment(false);
    d.ws->text(true);
    d.ws->set_option(websocket::stream_base::timeout{
        websocket::stream_base::none(), websocket::stream_base::none(), false});

    tcp::resolver resolver(d.ioc);
    net::steady_timer timer(d.ioc);
    auto& sock = d.ws->next_layer();
    bool timedOut = false;
    bool finished = false;
    beast::error_code result;
    std::optional<Error> proxyErr;
    beast::flat_buffer proxyBuf;
    http::request<http::empty_body> connectReq;
    http::response_parser<http::empty_body> connectRes;
    connectRes.skip(true);  // a CONNECT answer has no body

    auto done = [&](const beast::error_code& ec) {
      if (finished) return;
      finished = true;
      result = ec;
      timer.cancel();
    };
    auto handshake = [&] {
      d.ws->async_handshake(hostHeader, target, [&](const beast::error_code& ec) { done(ec); });
    };
    timer.expires_after(d.handshakeTimeout);
    timer.async_wait([&](const beast::error_code& ec) {
      if (ec || finished) return;
      timedOut = true;
      resolver.cancel();
      beast::error_code ignored;
      sock.close(ignored);
    });
    const std::string dialHost = proxy->has_value() ? (*proxy)->host : host;
    const std::string dialPort = proxy->has_value() ? (*proxy)->port : port;
    resolver.async_resolve(dialHost, dialPort, [&](const beast::error_code& ec,
                                                   const tcp::resolver::results_type& eps) {
      if (ec) return done(ec);
      net::async_connect(sock, eps, [&](const beast::error_code& ec2, const tcp::endpoint&) {
        if (ec2) return done(ec2);
        if (!proxy->has_value()) return handshake();
        // Through an HTTP proxy: open a tunnel with CONNECT, then the WebSocket handshake.
        connectReq.method(http::verb::connect);
        connectReq.target(hostHeader);
        connectReq.version(11);
        connectReq.set(http::field::host, hostHeader);
        if (!(*proxy)->authorization.empty()) {
          connectReq.set(http::field::proxy_authorization, (*proxy)->authorization);
        }
        http::async_write(sock, connectReq, [&](const beast::error_code& ec3, std::size_t) {
          if (ec3) return done(ec3);
          http::async_read_header(sock, proxyBuf, connectRes,
                                  [&](const beast::error_code& ec4, std::size_t) {
            if (ec4) return done(ec4);
            const unsigned status = connectRes.get().result_int();
            if (status < 200 || status > 299) {
              proxyErr = Errorf("proxy CONNECT answered HTTP {}", status);
              return done(beast::error_code(net::error::connection_refused));
            }
            handshake();
          });
        });
      });
    });
    d.ioc.run();
    d.ioc.restart();
    if (timedOut) {
      return dialErr(Errorf("handshake not complete within {} ms", d.handshakeTimeout.count()));
    }
    if (proxyErr) return dialErr(*proxyErr);
    if (result) return dialErr(fromCode(result));
    // No child process gets the connection (asio opens sockets without close-on-exec).
    ::fcntl(sock.native_handle(), F_SETFD, FD_CLOEXEC);
    d.shutdownFd = ::fcntl(sock.native_handle(), F_DUPFD_CLOEXEC, 0);
    if (d.shutdownFd < 0) return dialErr(Errorf("dup: {}", std::strerror(errno)));
  } catch (const std::exception& e) {
    return dialErr(Error(e.what()));
  }
  {
    std::lock_guard lock(d.writeMu);
    if (d.closed.load()) {
      ::shutdown(d.shutdownFd, SHUT_RDWR);
      return Error("diag: CDP client is closed");
    }
    d.connected = true;
  }
  d.onEvent = std::move(onEvent);
  d.guard.emplace(d.ioc.get_executor());
  spawnTask("cdp-read", [self = impl_] { self->run(); });
  return Ok();
}

Result<std::string> CDPClient::Send(const std::string& method,
                                    const std::optional<json>& params) {
  Impl& d = *impl_;
  if (d.closed.load()) return Error("diag: CDP client is closed");
  std::int64_t id = 0;
  auto slot = std::make_shared<Slot>();
  {
    std::lock_guard lock(d.mu);
    id = ++d.nextID;
    d.pending[id] = slot;
  }
  auto release = [&] {
    std::lock_guard lock(d.mu);
    d.pending.erase(id);
  };
  std::string text;
  try {
    json env = json::object();  // keys sort as "id", "method", "params"
    env["id"] = id;
    env["method"] = method;
    env["params"] = params && !params->is_null() ? *params : json::object();
    text = env.dump();
  } catch (const std::exception& e) {
    release();
    return Wrap("diag: CDP marshal command: {}", Error(e.what()));
  }
  std::optional<Error> writeErr;
  {
    std::lock_guard lock(d.writeMu);
    if (!d.connected) {
      writeErr = Error("use of closed network connection");
    } else {
      // The write runs on the read task's io_context; writeMu stays held until it completes.
      std::promise<beast::error_code> written;
      auto fut = written.get_future();
      net::post(d.ioc, [&d, &text, &written] {
        d.ws->async_write(net::buffer(text),
                          [&written](const beast::error_code& ec, std::size_t) {
                            written.set_value(ec);
                          });
      });
      if (beast::error_code ec = fut.get()) writeErr = fromCode(ec);
    }
  }
  if (writeErr) {
    release();
    return Wrap("diag: CDP write: {}", *writeErr);
  }
  std::unique_lock lock(d.waitMu);
  d.waitCv.wait(lock, [&] { return slot->value.has_value() || d.closeSignaled; });
  if (slot->value && !(slot->value->fromFailAll && d.closeSignaled)) {
    Reply r = std::move(*slot->value);
    if (r.err) return *r.err;
    return std::move(r.raw);
  }
  return Errorf("diag: CDP client closed while awaiting reply id={}", id);
}

void CDPClient::Close() {
  std::shared_ptr<Impl> d = impl_;
  std::call_once(d->closeOnce, [&] {
    d->closed.store(true);
    {
      std::lock_guard lock(d->waitMu);
      d->closeSignaled = true;
    }
    d->waitCv.notify_all();

    std::unique_lock lock(d->writeMu);
    if (!d->connected) return;
    d->connected = false;
    // On the io thread (where Beast may also answer pings): a masked close frame with status
    // 1000 and no reason, written below the WebSocket layer so that nothing waits for the
    // browser's answer; then the connection is shut down, which ends the pending read.
    std::promise<void> doneP;
    auto doneF = doneP.get_future();
    // dispatch: runs at once when Close is called from the read task itself.
    net::dispatch(d->ioc, [d, p = std::move(doneP)]() mutable {
      unsigned char mask[4] = {0x3d, 0x91, 0x5e, 0xa7};
      if (auto r = RandomBytes(4); r) std::copy(r->begin(), r->end(), mask);
      const unsigned char frame[8] = {0x88, 0x82, mask[0], mask[1], mask[2], mask[3],
                                      static_cast<unsigned char>(0x03 ^ mask[0]),
                                      static_cast<unsigned char>(0xE8 ^ mask[1])};
      beast::error_code ec;
      net::write(d->ws->next_layer(), net::buffer(frame), ec);
      ::shutdown(d->shutdownFd, SHUT_RDWR);
      d->guard.reset();
      p.set_value();
    });
    lock.unlock();
    // The io thread may be inside the event call-back; do not wait on it for long.
    // shutdownFd stays open until the state is dropped, so it is still ours.
    if (doneF.wait_for(std::chrono::seconds(1)) != std::future_status::ready) {
      ::shutdown(d->shutdownFd, SHUT_RDWR);
    }
  });
}

}  // namespace tavro::diag
