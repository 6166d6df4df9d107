#include "peer/test_peer.h"

#ifdef _WIN32
#include <winsock2.h>
#else
#include <strings.h>
#include <sys/socket.h>
#endif

#include <algorithm>
#include <atomic>
#include <set>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>
// The Windows build has no OpenSSL: the peer serves plain http and ws there.
#ifndef _WIN32
#define TAVRO_PEER_TLS 1
#include <openssl/pem.h>
#include <openssl/x509v3.h>
#include <boost/asio/ssl.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket/ssl.hpp>
#endif

namespace tavro::testing {
namespace {
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
namespace net = boost::asio;
using tcp = net::ip::tcp;
using Fd = tcp::socket::native_handle_type;

void shutdownBoth(Fd fd) {
#ifdef _WIN32
  ::shutdown(fd, SD_BOTH);
#else
  ::shutdown(fd, SHUT_RDWR);
#endif
}

void setSocketOption(Fd fd, int name, const void* value, int len) {
  ::setsockopt(fd, SOL_SOCKET, name, static_cast<const char*>(value), len);
}

#ifdef TAVRO_PEER_TLS
namespace ssl = net::ssl;
#endif
}  // namespace

std::optional<std::string> RecordedRequest::Header(std::string_view name) const {
  for (const auto& [k, v] : Headers) {
    if (k.size() == name.size() && ::strncasecmp(k.data(), name.data(), k.size()) == 0) return v;
  }
  return std::nullopt;
}

struct TestPeer::Impl {
  net::io_context ioc;
  tcp::acceptor acceptor{ioc};
#ifdef TAVRO_PEER_TLS
  std::unique_ptr<ssl::context> tls;
#endif
  bool secure = false;  // serves https and wss
  int port = 0;
  std::thread acceptThread;

  mutable std::mutex mu;  // guards everything below
  // Notified when a request is recorded, when a socket opens, gets a message or closes, and at the
  // stop. Each waiter checks its own condition again.
  mutable std::condition_variable changed;
  Handler handler;
  bool acceptWs = true;
  bool keepBodies = true;
  bool readSockets = true;
  bool stopping = false;
  std::vector<RecordedRequest> requests;
  std::vector<RecordedSocket> sockets;
  // Handles of the connections being served, kept so that the destructor can shut them down and so
  // wake threads blocked in a read or write.
  std::set<Fd> liveFds;
  std::vector<std::thread> connThreads;

  void acceptLoop();
  template <class Stream>
  void serve(Stream& stream, Fd fd);
  void connection(tcp::socket sock);
  void holdUntilStopping() {
    std::unique_lock lock(mu);
    changed.wait(lock, [this] { return stopping; });
  }
};

void TestPeer::Impl::acceptLoop() {
  for (;;) {
    beast::error_code ec;
    tcp::socket sock(ioc);
    acceptor.accept(sock, ec);
    // The lock covers both the check and the insert. A connection is therefore either listed
    // before the destructor shuts the listed ones down, or dropped here because stopping is
    // already set.
    std::lock_guard lock(mu);
    // This comes before the check of ec, because the stop makes accept fail on some platforms and
    // gives it a connection to drop on Windows.
    if (stopping) return;
    if (ec) continue;
    liveFds.insert(sock.native_handle());
    connThreads.emplace_back([this, s = std::move(sock)]() mutable { connection(std::move(s)); });
  }
}

void TestPeer::Impl::connection(tcp::socket sock) {
  const Fd fd = sock.native_handle();
  // An exception that left a thread's function, such as one from a handler, would end the whole
  // test process.
  try {
#ifdef TAVRO_PEER_TLS
    if (tls) {
      ssl::stream<tcp::socket> s(std::move(sock), *tls);
      beast::error_code ec;
      s.handshake(ssl::stream_base::server, ec);
      if (!ec) serve(s, fd);
    } else {
      serve(sock, fd);
    }
#else
    serve(sock, fd);
#endif
  } catch (const std::exception&) {
  }
  std::lock_guard lock(mu);
  liveFds.erase(fd);
}

template <class Stream>
void TestPeer::Impl::serve(Stream& stream, Fd fd) {
  // The buffer outlives a single request, as a read may already have taken in part of the body or
  // the start of the next request.
  beast::flat_buffer buf;
  for (;;) {
    beast::error_code ec;
    http::request_parser<http::buffer_body> parser;
    // The parser's default limit would refuse large uploads.
    parser.body_limit(boost::none);
    // Just the header is read here, so the handler can decide to hang or reset before the body has
    // arrived.
    http::read_header(stream, buf, parser, ec);
    if (ec) return;
    auto& msg = parser.get();
    RecordedRequest rec;
    rec.Method = std::string(msg.method_string());
    rec.Target = std::string(msg.target());
    for (const auto& f : msg) rec.Headers.emplace_back(std::string(f.name_string()), std::string(f.value()));

    bool acceptWs, keep, readWs;
    Handler h;
    {
      // The settings are copied once for each request, and the handler then runs without the lock,
      // so it may call methods of the peer that take it. A later change applies from the next
      // request on.
      std::lock_guard lock(mu);
      acceptWs = this->acceptWs;
      keep = keepBodies;
      readWs = readSockets;
      h = handler;
    }
    // An upgrade taken here is listed under sockets and not under requests. With acceptWs off it
    // goes to the handler like an ordinary request.
    if (websocket::is_upgrade(msg) && acceptWs) {
      http::request<http::empty_body> up;
      up.method(msg.method());
      up.target(msg.target());
      up.version(msg.version());
      for (const auto& f : msg) up.insert(f.name_string(), f.value());
      websocket::stream<Stream&> ws(stream);
      // Recorded before the handshake is answered, so that sockets keep the order in which
      // the client opened them (the client may open the next one as soon as it has the answer).
      std::size_t idx;
      {
        std::lock_guard lock(mu);
        // An index is kept, not a reference, as other connections may grow the vector and move its
        // elements.
        idx = sockets.size();
        sockets.push_back(RecordedSocket{rec, {}, false, std::nullopt});
      }
      ws.accept(up, ec);
      {
        std::lock_guard lock(mu);
        if (ec) sockets[idx].Closed = true;
        changed.notify_all();
      }
      if (ec) return;
      if (!readWs) {
        int small = 4096;
        setSocketOption(fd, SO_RCVBUF, &small, sizeof small);
        holdUntilStopping();
        return;
      }
      for (;;) {
        beast::flat_buffer in;
        ws.read(in, ec);
        std::lock_guard lock(mu);
        if (ec) {
          sockets[idx].Closed = true;
          // The close message may have arrived even when answering it failed.
          if (ws.reason().code != websocket::close_code::none) sockets[idx].CloseCode = ws.reason().code;
          changed.notify_all();
          return;
        }
        if (ws.got_text()) sockets[idx].Messages.push_back(beast::buffers_to_string(in.data()));
        changed.notify_all();
      }
    }

    PeerReply reply = h ? h(rec) : PeerReply{};
    if (reply.action == PeerReply::Action::kHang) {
      {
        // Recorded before the wait, so that a test can see the request while it hangs; its body is
        // not read.
        std::lock_guard lock(mu);
        requests.push_back(rec);
        changed.notify_all();
      }
      holdUntilStopping();
      return;
    }
    if (auto e = rec.Header("Expect"); e && ::strcasecmp(e->c_str(), "100-continue") == 0) {
      static const char kContinue[] = "HTTP/1.1 100 Continue\r\n\r\n";
      net::write(stream, net::buffer(kContinue, sizeof kContinue - 1), ec);
    }
    // Read the body in chunks, counting (and keeping) what arrives.
    std::vector<char> chunk(1 << 20);
    bool reset = false;
    while (!parser.is_done()) {
      std::size_t want = chunk.size();
      if (reply.action == PeerReply::Action::kResetMidBody) {
        // Reads are cut to end at ResetAfter. With ResetAfter 1500000 the first read asks for
        // 1048576 bytes and, once that is filled, the next for 451424. At least 1 byte is asked
        // for, because an empty buffer would make no progress.
        want = static_cast<std::size_t>(std::min<std::int64_t>(
            want, std::max<std::int64_t>(1, reply.ResetAfter - rec.BodyBytes)));
      }
      msg.body().data = chunk.data();
      msg.body().size = want;
      http::read(stream, buf, parser, ec);
      // A full chunk is reported as need_buffer; it just means that the next round must supply
      // space again.
      if (ec == http::error::need_buffer) ec = {};
      // The parser lowers size to the space left over, so the difference is what arrived: 1048576
      // asked for and 48576 left means 1000000 bytes.
      const std::size_t got = want - msg.body().size;
      rec.BodyBytes += static_cast<std::int64_t>(got);
      if (keep) rec.Body.append(chunk.data(), got);
      if (ec) break;
      if (reply.action == PeerReply::Action::kResetMidBody && rec.BodyBytes >= reply.ResetAfter) {
        reset = true;
        break;
      }
    }
    // A body that ended before ResetAfter is reset all the same.
    if (reply.action == PeerReply::Action::kResetMidBody) reset = true;
    rec.Reset = reset;
    {
      std::lock_guard lock(mu);
      // Recorded before the final answer goes out, so a client that has its answer can rely on the
      // request being listed. A body that broke off is recorded with what arrived.
      requests.push_back(rec);
      changed.notify_all();
    }
    if (reset) {
      struct linger lg{1, 0};  // close with RST
      setSocketOption(fd, SO_LINGER, &lg, sizeof lg);
      shutdownBoth(fd);
      return;
    }
    if (ec) return;
    if (reply.StreamBytes > 0) {
      http::response<http::empty_body> head{static_cast<http::status>(reply.Status), msg.version()};
      if (!reply.ContentType.empty()) head.set(http::field::content_type, reply.ContentType);
      // The full length is announced and then filled from one chunk, so memory stays small
      // whatever StreamBytes is. A client that hangs up early sets ec and ends the loop.
      head.content_length(static_cast<std::uint64_t>(reply.StreamBytes));
      http::response_serializer<http::empty_body> sr(head);
      http::write_header(stream, sr, ec);
      const std::string chunk(64 << 10, 'x');
      for (std::int64_t left = reply.StreamBytes; left > 0 && !ec;) {
        const auto n = static_cast<std::size_t>(std::min<std::int64_t>(left, static_cast<std::int64_t>(chunk.size())));
        net::write(stream, net::buffer(chunk.data(), n), ec);
        left -= static_cast<std::int64_t>(n);
      }
      return;
    }
    http::response<http::string_body> res{static_cast<http::status>(reply.Status), msg.version()};
    if (!reply.ContentType.empty()) res.set(http::field::content_type, reply.ContentType);
    res.body() = reply.Body;
    res.prepare_payload();
    res.keep_alive(msg.keep_alive());
    http::write(stream, res, ec);
    if (ec || !res.keep_alive()) return;
  }
}

TestPeer::TestPeer(Handler handler, std::optional<PeerTLS> tls) : impl_(std::make_unique<Impl>()) {
  impl_->handler = std::move(handler);
  if (tls) {
#ifdef TAVRO_PEER_TLS
    impl_->tls = std::make_unique<ssl::context>(ssl::context::tls_server);
    impl_->tls->use_certificate_chain(net::buffer(tls->CertPEM));
    impl_->tls->use_private_key(net::buffer(tls->KeyPEM), ssl::context::pem);
    impl_->secure = true;
#else
    throw std::runtime_error("the test peer serves no TLS in this build");
#endif
  }
  tcp::endpoint ep(net::ip::make_address("127.0.0.1"), 0);
  impl_->acceptor.open(ep.protocol());
  impl_->acceptor.set_option(net::socket_base::reuse_address(true));
  impl_->acceptor.bind(ep);
  impl_->acceptor.listen();
  impl_->port = impl_->acceptor.local_endpoint().port();
  impl_->acceptThread = std::thread([this] { impl_->acceptLoop(); });
}

TestPeer::~TestPeer() {
  std::vector<std::thread> threads;
  {
    std::lock_guard lock(impl_->mu);
    impl_->stopping = true;
    // The sockets are shut down but not closed: their threads still own them, and their blocked
    // calls return.
    for (Fd fd : impl_->liveFds) shutdownBoth(fd);
    impl_->changed.notify_all();  // ends held connections
  }
#ifdef _WIN32
  {
    // A shutdown does not wake a blocked accept there; a connection does.
    beast::error_code ignored;
    tcp::socket wake(impl_->ioc);
    wake.connect(impl_->acceptor.local_endpoint(), ignored);
  }
#else
  shutdownBoth(impl_->acceptor.native_handle());  // wakes the blocked accept
#endif
  impl_->acceptThread.join();
  {
    // With the accept thread joined, no more threads can be added. The joins happen outside the
    // lock, since each connection takes it once more before it ends.
    std::lock_guard lock(impl_->mu);
    threads = std::move(impl_->connThreads);
  }
  for (auto& t : threads) t.join();
}

int TestPeer::Port() const { return impl_->port; }
std::string TestPeer::URL() const {
  return (impl_->secure ? "https://127.0.0.1:" : "http://127.0.0.1:") + std::to_string(impl_->port);
}
std::string TestPeer::WsURL(std::string_view path) const {
  return (impl_->secure ? "wss://127.0.0.1:" : "ws://127.0.0.1:") + std::to_string(impl_->port) + std::string(path);
}

void TestPeer::SetHandler(Handler h) {
  std::lock_guard lock(impl_->mu);
  impl_->handler = std::move(h);
}
void TestPeer::AcceptWebSockets(bool accept) {
  std::lock_guard lock(impl_->mu);
  impl_->acceptWs = accept;
}
void TestPeer::KeepBodies(bool keep) {
  std::lock_guard lock(impl_->mu);
  impl_->keepBodies = keep;
}
void TestPeer::ReadSockets(bool read) {
  std::lock_guard lock(impl_->mu);
  impl_->readSockets = read;
}
std::vector<RecordedRequest> TestPeer::Requests() const {
  std::lock_guard lock(impl_->mu);
  return impl_->requests;
}
std::vector<RecordedSocket> TestPeer::Sockets() const {
  std::lock_guard lock(impl_->mu);
  return impl_->sockets;
}
bool TestPeer::WaitMessages(std::size_t i, std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] {
    // A closed socket ends the wait too, so true does not prove that n messages came.
    return impl_->sockets.size() > i &&
           (impl_->sockets[i].Messages.size() >= n || impl_->sockets[i].Closed);
  });
}
bool TestPeer::WaitClosed(std::size_t i, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] {
    return impl_->sockets.size() > i && impl_->sockets[i].Closed;
  });
}
bool TestPeer::WaitSockets(std::size_t n, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(impl_->mu);
  return impl_->changed.wait_for(lock, timeout, [&] { return impl_->sockets.size() >= n; });
}

#ifdef TAVRO_PEER_TLS
PeerTLS MakeSelfSigned(const std::string& dnsName) {
  EVP_PKEY* key = EVP_EC_gen("P-256");
  X509* x = X509_new();
  // Version 2 stands for X.509 v3, the version that allows the extensions added below.
  X509_set_version(x, 2);
  ASN1_INTEGER_set(X509_get_serialNumber(x), 1);
  X509_gmtime_adj(X509_getm_notBefore(x), -3600);
  X509_gmtime_adj(X509_getm_notAfter(x), 3600L * 24);
  X509_set_pubkey(x, key);
  X509_NAME* name = X509_get_subject_name(x);
  X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC,
                             reinterpret_cast<const unsigned char*>(dnsName.c_str()), -1, -1, 0);
  X509_set_issuer_name(x, name);
  X509V3_CTX ctx;
  X509V3_set_ctx_nodb(&ctx);
  X509V3_set_ctx(&ctx, x, x, nullptr, nullptr, 0);
  const std::string san = "DNS:" + dnsName;
  // Clients check the host against the alternative name. CA:TRUE lets a test install this
  // certificate as its own trust root.
  for (auto [nid, val] : {std::pair{NID_subject_alt_name, san.c_str()},
                          std::pair{NID_basic_constraints, "critical,CA:TRUE"}}) {
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, val);
    X509_add_ext(x, ext, -1);
    X509_EXTENSION_free(ext);
  }
  // The signature covers all fields and extensions, so it comes last.
  X509_sign(x, key, EVP_sha256());
  auto pem = [](auto write) {
    BIO* b = BIO_new(BIO_s_mem());
    write(b);
    char* data = nullptr;
    long n = BIO_get_mem_data(b, &data);
    // The bytes belong to the BIO and must be copied before it is freed.
    std::string s(data, static_cast<std::size_t>(n));
    BIO_free(b);
    return s;
  };
  PeerTLS out;
  out.CertPEM = pem([&](BIO* b) { PEM_write_bio_X509(b, x); });
  out.KeyPEM = pem([&](BIO* b) { PEM_write_bio_PrivateKey(b, key, nullptr, nullptr, 0, nullptr, nullptr); });
  X509_free(x);
  EVP_PKEY_free(key);
  return out;
}

#endif

}  // namespace tavro::testing
