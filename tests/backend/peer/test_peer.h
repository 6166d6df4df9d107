// A loopback HTTP and WebSocket peer for tests and benchmarks. It records exactly what
// arrived: method, target, headers in arrival order, body bytes, WebSocket handshakes and
// every text message. Listens on 127.0.0.1 at a port the system chooses.
//
// Thread contract: internally locked. One thread accepts, one thread serves each connection;
// the handler runs on those threads. The destructor stops and joins them all.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

namespace tavro::testing {

struct RecordedRequest {
  std::string Method;
  std::string Target;
  std::vector<std::pair<std::string, std::string>> Headers;  // arrival order
  std::string Body;                // byte for byte (unless the peer keeps no bodies)
  std::int64_t BodyBytes = 0;      // bytes of body that arrived
  bool Reset = false;              // the peer reset the connection during the body

  // The first value of a header (case-insensitive name), or nullopt.
  std::optional<std::string> Header(std::string_view name) const;
};

struct PeerReply {
  // kHang: read nothing more and never answer, holding the connection until the peer goes.
  enum class Action { kAnswer, kResetMidBody, kHang };
  int Status = 200;
  std::string ContentType = "application/json";
  std::string Body;
  Action action = Action::kAnswer;
  std::int64_t ResetAfter = 0;  // body bytes to take before a reset
  // When above 0: the body is this many 'x' bytes, streamed (never held whole), instead of Body.
  std::int64_t StreamBytes = 0;
};

struct RecordedSocket {
  RecordedRequest Handshake;
  std::vector<std::string> Messages;  // text messages, whole
  bool Closed = false;                // the connection has ended
  std::optional<int> CloseCode;       // from the client's close message
};

// TLS material for a wss/https peer: PEM certificate chain and key.
struct PeerTLS {
  std::string CertPEM;
  std::string KeyPEM;
};

class TestPeer {
 public:
  // handler answers each HTTP request once its headers have arrived (the body follows).
  using Handler = std::function<PeerReply(const RecordedRequest&)>;

  explicit TestPeer(Handler handler = nullptr, std::optional<PeerTLS> tls = std::nullopt);
  ~TestPeer();
  TestPeer(const TestPeer&) = delete;
  TestPeer& operator=(const TestPeer&) = delete;

  int Port() const;
  std::string URL() const;    // http://127.0.0.1:<port>
  std::string WsURL(std::string_view path) const;  // ws:// (or wss:// with TLS) + path

  void SetHandler(Handler h);
  // Whether WebSocket upgrades are accepted (default true); refused ones go to the handler.
  void AcceptWebSockets(bool accept);
  // Keep request bodies (default true); off for the benchmarks.
  void KeepBodies(bool keep);
  // Read WebSocket messages (default true); off, an accepted socket is never read again,
  // like a backend that has stopped reading.
  void ReadSockets(bool read);

  std::vector<RecordedRequest> Requests() const;
  std::vector<RecordedSocket> Sockets() const;
  // Waits until socket i has at least n messages or has closed; false on timeout.
  bool WaitMessages(std::size_t i, std::size_t n, std::chrono::milliseconds timeout) const;
  bool WaitClosed(std::size_t i, std::chrono::milliseconds timeout) const;
  bool WaitSockets(std::size_t n, std::chrono::milliseconds timeout) const;

  struct Impl;

 private:
  std::unique_ptr<Impl> impl_;
};

// Makes a self-signed certificate for the given DNS name and 127.0.0.1 (tests).
PeerTLS MakeSelfSigned(const std::string& dnsName);

}  // namespace tavro::testing
