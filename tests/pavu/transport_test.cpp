/*
 * Drives a real HTTP and WebSocket server over loopback TCP through the client helpers and
 * compares what comes back on the wire. The fixture starts a transport before each of its tests,
 * copies the config that Start filled in, and stops it afterwards; requests are built from that
 * port, secret and origin. Since appHandler echoes the request, the reply body shows whether a
 * request got past the transport's checks. The hub is shared with the transport, so a test can
 * register handlers and count sessions while the server runs. The last two tests build their
 * transports by hand, one to collide on a port, the other to call the handler without a socket.
 */
#include "pavu/transport/transport.h"

#include <algorithm>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "http_client.h"
#include "support/open_fds.h"

namespace pavu::transport {
namespace {

using pavu::testing::Do;
using pavu::testing::WsClient;
using namespace std::chrono_literals;

// The application's handler: answers with the method, path and the Upgrade header it saw;
// "/slow" takes a second and a half.
http::Response appHandler(const http::Request& req) {
  // Must outlast the 200 ms head start plus the 200 ms stop deadline in
  // StopDeadlinePassesWhileRequestRuns, which leaves about 1.1 s of margin.
  if (req.Path == "/slow") std::this_thread::sleep_for(1500ms);
  http::Response r;
  r.Headers.Set("Content-Type", "text/plain");
  // Without an Upgrade header the text ends in "upgrade=", which is what the plain requests below
  // expect.
  r.Body = req.Method + " " + req.Path + " upgrade=" + req.Headers.Get("Upgrade");
  return r;
}

// Echoes "values.v" of every request back as an envelope.
class EchoHandler : public websocket::MessageHandler {
 public:
  void OnClose(websocket::Session&) override {}
  Result<void> OnConnect(websocket::Session&) override { return tavro::Ok(); }
  Result<std::optional<websocket::Envelope>> OnMessage(websocket::Session&, const websocket::Request& req) override {
    websocket::Envelope e;
    e.Payload = req.Values.at("v");
    return std::optional<websocket::Envelope>(e);
  }
};

// Gives each test its own server and hub, so sessions and handlers don't carry over from one test
// to the next.
class LoopbackTest : public ::testing::Test {
 protected:
  void SetUp() override {
    hub = std::make_shared<websocket::Hub>();
    t = NewLoopbackTransport(appHandler, hub);
    ASSERT_TRUE(t->Start());
    // Read only after Start, because the port and the secret aren't settled before it.
    cfg = t->Config();
    origin = "http://127.0.0.1:" + std::to_string(cfg.Port);
  }
  // Also runs after tests that have stopped the transport themselves, so it relies on a second
  // Stop succeeding.
  void TearDown() override { ASSERT_TRUE(t->Stop(std::chrono::steady_clock::now() + 5s)); }

  std::shared_ptr<websocket::Hub> hub;
  std::unique_ptr<Transport> t;
  transport::Config cfg;
  std::string origin;
};

TEST_F(LoopbackTest, StartFillsConfigAndIsIdempotent) {
  EXPECT_GT(cfg.Port, 0);
  EXPECT_EQ(cfg.Address, "127.0.0.1");
  EXPECT_EQ(cfg.ChannelBufferSize, 100);
  // 44 characters with one "=" is the base64 length of 32 bytes: ten groups of three and a
  // remainder of two make 11 groups of four. The alphabet is the URL-safe one, so tests can append
  // the secret to a query string unescaped.
  ASSERT_EQ(cfg.Secret.size(), 44u);
  EXPECT_EQ(cfg.Secret.back(), '=');
  EXPECT_EQ(cfg.Secret.find_first_not_of(
                "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_="),
            std::string::npos);
  EXPECT_EQ(cfg.AllowedOrigins, std::vector<std::string>{origin});
  // A second Start must keep the port and secret, or clients already holding them would be cut
  // off.
  ASSERT_TRUE(t->Start());
  EXPECT_EQ(t->Config().Port, cfg.Port);
  EXPECT_EQ(t->Config().Secret, cfg.Secret);
}

TEST_F(LoopbackTest, RequestChecks) {
  struct Case {
    const char* name;
    std::string method, target;
    std::vector<std::pair<std::string, std::string>> headers;
    int status;
    std::string body;
  };
  const std::string s = cfg.Secret;
  // The rows also pin the order of the checks. OPTIONS is answered with 204 before origin or
  // secret matter; a foreign origin is reported even when the secret is missing too, as in the
  // DELETE row; the secret comes last. The /static/ exemption is lost once the path holds a
  // dot-dot, plain or percent-encoded. "WebSocket" in mixed case needs the secret like
  // "websocket", but then reaches appHandler instead of being upgraded.
  Case cases[] = {
      {"GET without secret", "GET", "/", {}, 200, "GET / upgrade="},
      {"HEAD without secret", "HEAD", "/", {}, 200, ""},
      {"POST without secret", "POST", "/", {}, 403, "Forbidden\n"},
      {"POST wrong secret", "POST", "/", {{"X-Pavu-Secret", s + "x"}}, 403, "Forbidden\n"},
      {"POST with secret", "POST", "/", {{"X-Pavu-Secret", s}}, 200, "POST / upgrade="},
      {"POST own origin", "POST", "/", {{"X-Pavu-Secret", s}, {"Origin", origin}}, 200, "POST / upgrade="},
      {"POST foreign origin", "POST", "/", {{"X-Pavu-Secret", s}, {"Origin", "http://evil.test"}}, 403,
       "Forbidden: invalid origin\n"},
      {"DELETE foreign origin", "DELETE", "/x", {{"Origin", "http://127.0.0.1:1"}}, 403, "Forbidden: invalid origin\n"},
      {"POST static exempt", "POST", "/static/app.js", {}, 200, "POST /static/app.js upgrade="},
      {"POST static dot-dot", "POST", "/static/../api", {}, 403, "Forbidden\n"},
      {"POST static encoded dot-dot", "POST", "/static/%2e%2e/api", {}, 403, "Forbidden\n"},
      {"OPTIONS any path", "OPTIONS", "/any/where", {}, 204, ""},
      {"OPTIONS foreign origin", "OPTIONS", "/", {{"Origin", "http://evil.test"}}, 204, ""},
      {"WS no secret", "GET", "/ws", {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}}, 403, "Forbidden\n"},
      {"WS wrong secret", "GET", "/ws?secret=nope", {{"Upgrade", "websocket"}, {"Connection", "keep-alive, Upgrade"}},
       403, "Forbidden\n"},
      {"WebSocket-case without secret", "GET", "/ws", {{"Upgrade", "WebSocket"}, {"Connection", "Upgrade"}}, 403,
       "Forbidden\n"},
      {"WebSocket-case with secret goes to handler", "GET", "/ws?secret=" + s,
       {{"Upgrade", "WebSocket"}, {"Connection", "Upgrade"}}, 200, "GET /ws upgrade=WebSocket"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Do(cfg.Port, c.method, c.target, c.headers);
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_EQ(r->status, c.status);
    EXPECT_EQ(r->body, c.body);
    if (c.status == 403) {
      EXPECT_EQ(r->headers["content-type"], "text/plain; charset=utf-8");
      EXPECT_EQ(r->headers["x-content-type-options"], "nosniff");
    }
    // Holds for OPTIONS because no such row sends the server's own origin; a row that did would
    // get the CORS headers and fail here.
    if (c.method == "OPTIONS" || r->status == 403) {
      EXPECT_FALSE(r->headers.contains("access-control-allow-origin"));
    }
  }
}

TEST_F(LoopbackTest, CorsHeadersOnlyForTheAllowedOrigin) {
  for (const char* method : {"OPTIONS", "GET"}) {
    auto r = Do(cfg.Port, method, "/p", {{"Origin", origin}});
    ASSERT_TRUE(r);
    // The preflight is answered by the transport itself, while the GET goes on to appHandler.
    EXPECT_EQ(r->status, std::string(method) == "OPTIONS" ? 204 : 200);
    EXPECT_EQ(r->headers["access-control-allow-origin"], origin);
    EXPECT_EQ(r->headers["access-control-allow-methods"], "GET, POST, PUT, PATCH, DELETE, OPTIONS");
    EXPECT_EQ(r->headers["access-control-allow-headers"], "Accept, Authorization, Content-Type");
    EXPECT_EQ(r->headers["access-control-allow-credentials"], "true");
  }
  // One more digit on the port, as in 4321 and 43210, so a prefix comparison would wrongly accept
  // it; the origin has to match in full.
  auto other = Do(cfg.Port, "GET", "/p", {{"Origin", origin + "0"}});
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->headers.contains("access-control-allow-origin"));
}

TEST_F(LoopbackTest, ServerSocketsAreCloseOnExec) {
  // The listener and a kept-alive connection, with a WebSocket session beside it.
  auto conn = pavu::testing::Conn::Open(cfg.Port);
  ASSERT_TRUE(conn);
  // A completed exchange proves the server has accepted this connection, so its socket exists when
  // the list is taken.
  ASSERT_TRUE((*conn)->Do("GET", "/"));
  // Needed before dialling: with no handler the server closes the session at once and its socket
  // could be missing from the list.
  hub->RegisterHandler("/ws", std::make_shared<EchoHandler>());
  auto ws = WsClient::Dial(cfg.Port, "/ws?secret=" + cfg.Secret);
  ASSERT_TRUE(ws) << ws.error().Message();
  const std::string sockets = tavro::testing::SocketsOnPort(cfg.Port, tavro::testing::Side::kServer);
  // Two separating spaces mean three sockets: the listener, the HTTP connection and the WebSocket.
  // The count guards against passing on an empty list.
  EXPECT_EQ(std::count(sockets.begin(), sockets.end(), ' '), 2) << sockets;
  EXPECT_EQ(sockets.find('!'), std::string::npos) << "inheritable: " << sockets;
}

TEST_F(LoopbackTest, WebSocketSessions) {
  // Refused by the secret check before the upgrade.
  auto refused = WsClient::Dial(cfg.Port, "/ws");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("403")) << refused.error().Message();

  // Right secret, no handler: upgraded, then closed at once.
  std::string target = "/ws?secret=" + cfg.Secret;
  // A complete handshake with the right secret, so the origin alone can be the cause of the
  // refusal.
  auto foreign = Do(cfg.Port, "GET", target,
                    {{"Upgrade", "websocket"}, {"Connection", "Upgrade"}, {"Origin", "http://evil.test"},
                     {"Sec-WebSocket-Key", "dGhlIHNhbXBsZSBub25jZQ=="}, {"Sec-WebSocket-Version", "13"}});
  ASSERT_TRUE(foreign);
  EXPECT_EQ(foreign->status, 403);
  EXPECT_EQ(foreign->body, "Forbidden: invalid origin\n");
  auto c = WsClient::Dial(cfg.Port, target);
  ASSERT_TRUE(c) << c.error().Message();
  EXPECT_FALSE((*c)->Read());
  EXPECT_EQ(hub->SessionCount(), 0u);

  // With a handler: request in, envelope out; the session goes when the client does.
  hub->RegisterHandler("/ws", std::make_shared<EchoHandler>());
  {
    auto e = WsClient::Dial(cfg.Port, target);
    ASSERT_TRUE(e) << e.error().Message();
    ASSERT_TRUE((*e)->Send(R"({"type":"t","values":{"v":"hi"}})"));
    auto m = (*e)->Read();
    ASSERT_TRUE(m) << m.error().Message();
    // The payload is a string holding the JSON text of the value, quotes included, hence the
    // escaped quotes inside it.
    EXPECT_EQ(*m, R"({"payload":"\"hi\""})");
    ASSERT_EQ(hub->SessionCount(), 1u);
  }
  // The server notices the client's departure on its own time, so poll for up to 200 × 10 ms = 2 s
  // instead of checking once.
  for (int i = 0; i < 200 && hub->SessionCount() != 0; ++i) std::this_thread::sleep_for(10ms);
  EXPECT_EQ(hub->SessionCount(), 0u);

  // Stop closes the hub and with it the open connection.
  auto open = WsClient::Dial(cfg.Port, target);
  ASSERT_TRUE(open);
  // Dial can return before the hub has counted the session; waiting makes sure Stop meets an open
  // one.
  for (int i = 0; i < 200 && hub->SessionCount() != 1; ++i) std::this_thread::sleep_for(10ms);
  ASSERT_TRUE(t->Stop(std::chrono::steady_clock::now() + 5s));
  EXPECT_FALSE((*open)->Read());
}

TEST_F(LoopbackTest, ManyConcurrentConnections) {
  constexpr int kClients = 200;
  std::vector<std::future<bool>> results;
  for (int i = 0; i < kClients; ++i) {
    // Takes i by value because the loop changes it while the threads run. Each client asks for its
    // own path, so a reply delivered to the wrong connection counts as a failure.
    results.push_back(std::async(std::launch::async, [&, i] {
      auto r = Do(cfg.Port, "GET", "/n" + std::to_string(i));
      return r && r->status == 200 && r->body == "GET /n" + std::to_string(i) + " upgrade=";
    }));
  }
  int ok = 0;
  for (auto& f : results) ok += f.get() ? 1 : 0;
  EXPECT_EQ(ok, kClients);
}

TEST_F(LoopbackTest, StopClosesIdleConnectionsAndRefusesNewOnes) {
  auto conn = pavu::testing::Conn::Open(cfg.Port);
  ASSERT_TRUE(conn);
  ASSERT_TRUE((*conn)->Do("GET", "/a"));  // now idle, kept alive
  auto started = std::chrono::steady_clock::now();
  ASSERT_TRUE(t->Stop(started + 5s));
  // Well under the 5 s deadline: an idle connection has to be closed at once, not waited for.
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
  EXPECT_FALSE((*conn)->Do("GET", "/b"));
  EXPECT_FALSE(Do(cfg.Port, "GET", "/"));
  ASSERT_TRUE(t->Stop(started + 5s));  // stopped: nothing to do
}

TEST_F(LoopbackTest, StopDeadlinePassesWhileRequestRuns) {
  hub->RegisterHandler("/", std::make_shared<EchoHandler>());
  // Opened directly on the hub, with no socket, to show later whether the failed Stop touched the
  // hub.
  auto session = hub->Connect("/");
  ASSERT_TRUE(session);
  auto slow = std::async(std::launch::async, [&] { return Do(cfg.Port, "GET", "/slow"); });
  std::this_thread::sleep_for(200ms);  // the request is running
  // Expires about 400 ms after the request began, long before the handler returns at 1500 ms.
  auto r = t->Stop(std::chrono::steady_clock::now() + 200ms);
  ASSERT_FALSE(r);
  EXPECT_TRUE(tavro::Is(r.error(), kDeadlineExceeded));
  EXPECT_EQ(r.error().Message(), "context deadline exceeded");
  EXPECT_FALSE((*session)->IsClosed());  // the hub stays open
  // Waiting here also lets the Stop in TearDown succeed, as no request is running by then.
  auto reply = slow.get();               // the running request still completes
  ASSERT_TRUE(reply);
  EXPECT_EQ(reply->status, 200);
}

TEST(LoopbackStartTest, BusyPortFails) {
  auto first = NewLoopbackTransport(appHandler, nullptr);
  ASSERT_TRUE(first->Start());
  int port = first->Config().Port;
  // The first transport is still listening, so binding the same port must fail.
  auto second = NewLoopbackTransport(appHandler, nullptr, {WithPort(port)});
  auto r = second->Start();
  ASSERT_FALSE(r);
  // Compares just the prefix, since the rest of the message is the reason for the failure.
  EXPECT_TRUE(r.error().Message().starts_with("listening on 127.0.0.1:" + std::to_string(port) + ": "))
      << r.error().Message();
  EXPECT_TRUE(first->Stop(std::chrono::steady_clock::now() + 5s));
}

TEST(InProcessTest, MarksStateAndClosesHub) {
  auto hub = std::make_shared<websocket::Hub>();
  hub->RegisterHandler("/", std::make_shared<EchoHandler>());
  auto session = *hub->Connect("/");
  auto t = NewInProcessTransport(appHandler, hub, {WithPort(0)});
  ASSERT_TRUE(t->Start());
  auto cfg = t->Config();
  EXPECT_EQ(cfg.Secret, "");
  EXPECT_EQ(cfg.Port, 0);
  EXPECT_EQ(cfg.Address, "127.0.0.1");
  EXPECT_EQ(cfg.ChannelBufferSize, 100);
  http::Request req;
  req.Method = "GET";
  // No parser runs in this mode, so the test fills in both fields itself.
  req.Path = req.Target = "/x";
  EXPECT_EQ(t->HandleRequest(req).Body, "GET /x upgrade=");
  EXPECT_FALSE(session->IsClosed());
  // The deadline is already due, yet Stop succeeds: there are no connections to wait for.
  ASSERT_TRUE(t->Stop(std::chrono::steady_clock::now()));
  EXPECT_TRUE(session->IsClosed());
}

}  // namespace
}  // namespace pavu::transport
