// The session socket against a loopback WebSocket peer: handshake, exact event texts,
// replacement, finishing and concurrent senders.
#include <cstdlib>
#include <regex>
#include <set>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "backend/client.h"
#include "backend/session_socket.h"
#include "peer/routes.h"
#include "peer/test_peer.h"
#ifndef _WIN32
#include "support/open_fds.h"
#endif
#include "support/test_env.h"

namespace tavro::backend {
namespace {

using namespace std::chrono_literals;
using testing::JSONReply;
using testing::PeerReply;
using testing::Routes;
using testing::TestPeer;

// Replaces every event id by "ID" after checking its form.
std::string maskIDs(const std::string& msg) {
  // The pattern accepts only lower-case version 4 UUIDs: a "4" opens the third group and one of 8,
  // 9, a or b the fourth. An id of another form is left as it is, so the comparison with "ID"
  // fails and shows it. The "re" delimiter is needed because the pattern itself contains a
  // parenthesis followed by a quote.
  static const std::regex id(
      R"re("id":"([0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12})")re");
  return std::regex_replace(msg, id, R"("id":"ID")");
}

// Fixture for the session tests. The same peer serves the REST call that creates a session and the
// WebSocket that the client then opens, so one test can follow both. As the members depend on each
// other, their order has to stay: proxy setting, routes, peer, client.
class EventsTest : public ::testing::Test {
 protected:
  testing::ScopedEnv noProxy{"no_proxy", "*"};
  Routes routes;
  TestPeer peer{routes.Handler()};
  std::shared_ptr<Client> client = NewClient(peer.URL(), "tok-1");

  // Sets the answer for the next CreateSession calls, pointing wsUrl back at this peer. A later
  // call replaces the answer. Both arguments are pasted into the JSON unescaped, so they must not
  // contain quotes or backslashes.
  void answerSession(const std::string& id, const std::string& wsPath) {
    routes.Set("POST /api/app/sessions",
               JSONReply(R"({"sessionId":")" + id + R"(","wsUrl":")" + peer.WsURL(wsPath) + R"("})"));
  }
  // Waits until socket number sock has received n messages, then returns what it holds. A send can
  // succeed before the peer has read the text, so tests must wait here before comparing. On a
  // timeout the failure is recorded and the result may be short, or empty if the socket never
  // appeared; callers check the size before indexing.
  std::vector<std::string> messages(std::size_t sock, std::size_t n) {
    EXPECT_TRUE(peer.WaitMessages(sock, n, 10s));
    auto s = peer.Sockets();
    return sock < s.size() ? s[sock].Messages : std::vector<std::string>{};
  }
};

TEST_F(EventsTest, CreateSessionSendsItsBodyAndOpensTheSocketWithTheToken) {
  answerSession("s1", "/ws/s1?x=1");
  // Without an app URL the body still carries the key, as "appUrl":null.
  auto s = client->CreateSession("sc-1", "qa", std::nullopt);
  ASSERT_TRUE(s) << s.error().Message();
  EXPECT_EQ(s->ID, "s1");
  EXPECT_EQ(s->WsURL, peer.WsURL("/ws/s1?x=1"));
  auto with = client->CreateSession("sc-1", "design", std::string("https://app.test/<x>"));
  ASSERT_TRUE(with) << with.error().Message();

  auto reqs = peer.Requests();
  // Two sessions give two requests: the WebSocket handshakes are recorded under Sockets(), not
  // here.
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_EQ(reqs[0].Body,
            R"({"scenarioId":"sc-1","appUrl":null,"captureKind":"display","captureLabel":"Display 1","mode":"qa"})");
  EXPECT_EQ(reqs[1].Body,
            R"({"scenarioId":"sc-1","appUrl":"https://app.test/\u003cx\u003e","captureKind":"display","captureLabel":"Display 1","mode":"design"})");
  // CreateSession opens its own socket each time, so the peer must see two handshakes. Waiting for
  // them keeps the indexing below valid.
  ASSERT_TRUE(peer.WaitSockets(2, 5s));
#ifndef _WIN32
  // The session's connection is no child process's (Windows children inherit only the
  // handles they are given).
  const std::string mine = testing::SocketsOnPort(peer.Port(), testing::Side::kClient);
  EXPECT_FALSE(mine.empty());
  EXPECT_EQ(mine.find('!'), std::string::npos) << "inheritable: " << mine;
#endif
  auto socks = peer.Sockets();
  EXPECT_EQ(socks[0].Handshake.Method, "GET");
  EXPECT_EQ(socks[0].Handshake.Target, "/ws/s1?x=1");
  EXPECT_EQ(socks[0].Handshake.Header("Authorization"), "Bearer tok-1");
  EXPECT_EQ(socks[0].Handshake.Header("Host"), "127.0.0.1:" + std::to_string(peer.Port()));
  // The client offers no subprotocol and no extension, so no message compression can be
  // negotiated.
  EXPECT_FALSE(socks[0].Handshake.Header("Sec-WebSocket-Protocol"));
  EXPECT_FALSE(socks[0].Handshake.Header("Sec-WebSocket-Extensions"));
}

TEST_F(EventsTest, EveryEventHasItsExactText) {
  answerSession("s1", "/ws");
  ASSERT_TRUE(client->CreateSession("sc", "qa", std::nullopt));

  ASSERT_TRUE(client->SendPaused());
  ASSERT_TRUE(client->SendResumed());
  ASSERT_TRUE(client->SendDeleted());
  ASSERT_TRUE(client->SendScreenshot("s1", 0, "iVBOR+/=", 12.25));
  ASSERT_TRUE(client->SendMarker("s1", 3));
  // The empty URL and the missing line number are both left out of the event text.
  ASSERT_TRUE(client->SendConsoleLog("s1", "warn", "a<b & c>d \u2028", "", std::nullopt, "console", 0));
  diag::ConsoleLog rec{"error", "boom", "https://app/x.js", 0, "exception", 1700000000.5};
  ASSERT_TRUE(client->SendConsoleLog("s1", rec));
  // Optional fields that are never set, such as status or durationMs, must not appear in the text,
  // whereas "failed" is written in both network events.
  diag::NetworkRecord none;
  none.Method = "GET";
  none.URL = "https://app/a?b=1&c=2";
  none.ResourceType = "Fetch";
  none.Failed = true;
  none.ErrorText = "net::ERR_FAILED";
  none.Timestamp = 100.125;
  ASSERT_TRUE(client->SendNetworkRequest("s1", none));
  diag::NetworkRecord full;
  full.Method = "POST";
  full.URL = "https://app/api";
  full.ResourceType = "XHR";
  // Zero and the empty string are set values, so both are written: being set decides, not the
  // value.
  full.Status = 0;
  full.MimeType = "";
  full.DurationMs = 12;
  // Header names keep their case and are written in byte order, so "A" comes before "a" and "a"
  // before "b", and names that differ only in case remain two entries.
  full.RequestHeaders = {{"b", "2"}, {"A", "1"}, {"a", "<"}};
  // An empty header map is the exception: although set, it is left out of the text.
  full.ResponseHeaders = diag::Headers{};
  // Larger than 32 bits can hold (4294967295), so a narrower type on the way would change the
  // number.
  full.ResponseSize = 5000000000;
  // Small numbers take the short exponent form: 1e-7, not the 1e-07 that printf gives.
  full.Timestamp = 1e-7;
  ASSERT_TRUE(client->SendNetworkRequest("s1", full));

  const std::vector<std::string> want = {
      R"({"type":"paused"})",
      R"({"type":"resumed"})",
      R"({"type":"deleted"})",
      R"({"type":"screenshot","payload":{"id":"ID","sessionId":"s1","sequenceNumber":0,"timestamp":12.25,"key":null,"annotation":null,"severity":null,"imageBase64":"iVBOR+/="}})",
      R"({"type":"marker","payload":{"id":"ID","sessionId":"s1","timestamp":3,"note":null,"severity":null}})",
      R"({"type":"console_log","payload":{"id":"ID","sessionId":"s1","timestamp":0,"level":"warn","text":"a\u003cb \u0026 c\u003ed \u2028","source":"console"}})",
      R"({"type":"console_log","payload":{"id":"ID","sessionId":"s1","timestamp":1700000000.5,"level":"error","text":"boom","url":"https://app/x.js","lineNumber":0,"source":"exception"}})",
      R"({"type":"network_request","payload":{"id":"ID","sessionId":"s1","timestamp":100.125,"method":"GET","url":"https://app/a?b=1\u0026c=2","resourceType":"Fetch","failed":true,"errorText":"net::ERR_FAILED"}})",
      R"({"type":"network_request","payload":{"id":"ID","sessionId":"s1","timestamp":1e-7,"method":"POST","url":"https://app/api","resourceType":"XHR","status":0,"mimeType":"","durationMs":12,"failed":false,"requestHeaders":{"A":"1","a":"\u003c","b":"2"},"responseSize":5000000000}})",
  };
  auto got = messages(0, want.size());
  ASSERT_EQ(got.size(), want.size());
  for (std::size_t i = 0; i < want.size(); ++i) EXPECT_EQ(maskIDs(got[i]), want[i]) << got[i];

  // Fresh ids per event.
  std::set<std::string> ids;
  for (const auto& m : got) {
    auto j = nlohmann::json::parse(m);
    if (j.contains("payload")) ids.insert(j["payload"]["id"].get<std::string>());
  }
  // Of the nine messages, paused, resumed and deleted have no payload and so no id. The other six
  // must all differ, since the set would merge duplicates.
  EXPECT_EQ(ids.size(), 6u);
  auto a = newID(), b = newID();
  ASSERT_TRUE(a && b);
  EXPECT_NE(*a, *b);
  for (const auto& id : {*a, *b}) {
    ASSERT_EQ(id.size(), 36u);
    // In the 8-4-4-4-12 layout index 14 opens the third group (8+1+4+1) and index 19 the fourth
    // (14+4+1).
    EXPECT_EQ(id[14], '4');
    EXPECT_NE(std::string("89ab").find(id[19]), std::string::npos);
  }
}

TEST_F(EventsTest, MarkFinishedClosesNormallyAndLaterSendsFail) {
  // No session has been created yet, so there is no socket to send on and the call must report
  // that.
  auto pausedNoSocket = client->SendPaused();
  ASSERT_FALSE(pausedNoSocket);
  EXPECT_EQ(pausedNoSocket.error().Message(), "backend: SendEvent: no active WebSocket");

  answerSession("s1", "/ws");
  ASSERT_TRUE(client->CreateSession("sc", "qa", std::nullopt));
  ASSERT_TRUE(client->MarkFinished("s1", 65));
  // The peer sees the close a little later than MarkFinished returns, so the record is read only
  // once the socket has closed.
  ASSERT_TRUE(peer.WaitClosed(0, 10s));
  auto s = peer.Sockets()[0];
  EXPECT_EQ(s.Messages, std::vector<std::string>{R"({"type":"finished","durationSeconds":65})"});
  // 1000 is the WebSocket code for a normal closure.
  EXPECT_EQ(s.CloseCode, 1000);

  // MarkFinished gives up the socket, so a send after it fails as if no session had ever been
  // opened.
  auto marker = client->SendMarker("s1", 1.5);
  ASSERT_FALSE(marker);
  EXPECT_EQ(marker.error().Message(), "backend: SendEvent: no active WebSocket");
  auto again = client->MarkFinished("s1", 1);
  ASSERT_FALSE(again);
  // MarkFinished has its own message, which names the session it was asked to finish.
  EXPECT_EQ(again.error().Message(), "backend: MarkFinished: no active WebSocket for session s1");

  // DeleteSession without a socket still sends its request.
  routes.Set("DELETE /api/app/sessions/s1", PeerReply{204, "", ""});
  EXPECT_TRUE(client->DeleteSession("s1"));
}

TEST_F(EventsTest, ANewSessionReplacesTheSocketAndAFailedOneKeepsIt) {
  answerSession("s1", "/ws/1");
  ASSERT_TRUE(client->CreateSession("sc", "qa", std::nullopt));
  ASSERT_TRUE(client->SendMarker("s1", 1));

  // The socket of the second session is refused: the first stays in use.
  answerSession("s2", "/ws/2");
  // Only the handshake is refused. The POST is still answered with s2, so CreateSession fails at
  // its last step.
  peer.AcceptWebSockets(false);
  auto failed = client->CreateSession("sc", "qa", std::nullopt);
  ASSERT_FALSE(failed);
  EXPECT_TRUE(failed.error().Message().starts_with("backend: open session WebSocket: "))
      << failed.error().Message();
  ASSERT_TRUE(client->SendPaused());
  // Both the marker and the later "paused" arrive on socket 0, which proves that the failed
  // attempt did not disturb it.
  EXPECT_EQ(messages(0, 2).size(), 2u);

  peer.AcceptWebSockets(true);
  answerSession("s3", "/ws/3");
  ASSERT_TRUE(client->CreateSession("sc", "qa", std::nullopt));
  ASSERT_TRUE(peer.WaitClosed(0, 10s));  // the old one is dropped without a close message
  // No close code means that the peer received no close frame, in contrast to the 1000 after
  // MarkFinished.
  EXPECT_FALSE(peer.Sockets()[0].CloseCode);
  ASSERT_TRUE(client->SendResumed());
  // DeleteSession sends "deleted" on the socket before its request.
  routes.Set("DELETE /api/app/sessions/s3", PeerReply{200, "text/plain", "gone"});
  ASSERT_TRUE(client->DeleteSession("s3"));
  // The third session is socket 1, since the refused handshake left no entry in the peer's list.
  auto got = messages(1, 2);
  EXPECT_EQ(got, (std::vector<std::string>{R"({"type":"resumed"})", R"({"type":"deleted"})"}));
  EXPECT_EQ(peer.Sockets()[1].Handshake.Target, "/ws/3");
}

TEST_F(EventsTest, ConcurrentSendersProduceWholeMessagesInPerThreadOrder) {
  answerSession("s1", "/ws");
  ASSERT_TRUE(client->CreateSession("sc", "qa", std::nullopt));
  // 8 threads with 150 messages each make 1200, with texts growing from 1000 to 6513 characters
  // (1000 + 37 * 149).
  constexpr int kThreads = 8, kEach = 150;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Long texts make each message span many socket writes.
        std::string text(1000 + 37 * i, static_cast<char>('a' + t));
        // Each message carries its origin: the source holds the thread number, and the line number
        // holds the position within that thread.
        EXPECT_TRUE(client->SendConsoleLog("s1", "log", text, "", i, std::to_string(t), i));
      }
    });
  }
  // A replacement and a finish racing with the senders must not tear a message either.
  for (auto& th : threads) th.join();
  auto got = messages(0, kThreads * kEach);
  ASSERT_EQ(got.size(), static_cast<std::size_t>(kThreads * kEach));
  // next[t] is the line number expected next from thread t. Messages of different threads may
  // interleave freely, but within one thread the numbers must run 0, 1, 2 without a gap or repeat.
  std::vector<int> next(kThreads, 0);
  for (const auto& m : got) {
    auto j = nlohmann::json::parse(m);
    int t = std::stoi(j["payload"]["source"].get<std::string>());
    EXPECT_EQ(j["payload"]["lineNumber"].get<int>(), next[t]++);
    EXPECT_EQ(j["payload"]["text"].get<std::string>().size(), 1000u + 37u * j["payload"]["lineNumber"].get<unsigned>());
  }
}

TEST_F(EventsTest, SendsRacingWithReplacementAndFinishStayWhole) {
  answerSession("s1", "/ws");
  ASSERT_TRUE(client->CreateSession("sc", "qa", std::nullopt));
  std::atomic<bool> stop{false};
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&] {
      while (!stop) (void)client->SendConsoleLog("s1", "log", std::string(4000, 'x'), "", 1, "console", 1);
    });
  }
  // With the session opened above, these five replacements make six sockets, numbered 0 to 5; only
  // the last is left to finish.
  for (int i = 0; i < 5; ++i) ASSERT_TRUE(client->CreateSession("sc", "qa", std::nullopt));
  ASSERT_TRUE(client->MarkFinished("s1", 2.5));
  // Set only after MarkFinished returns, so that the senders are still running while the socket
  // finishes.
  stop = true;
  for (auto& th : senders) th.join();
  ASSERT_TRUE(peer.WaitSockets(6, 5s));
  for (std::size_t i = 0; i < 6; ++i) {
    ASSERT_TRUE(peer.WaitClosed(i, 10s));
    const auto socks = peer.Sockets();
    // A dropped socket may lose its last message, but whatever the peer did record must be
    // complete JSON. accept only tests the text, where parse would throw.
    for (const auto& m : socks[i].Messages) EXPECT_TRUE(nlohmann::json::accept(m)) << m.substr(0, 80);
  }
  auto last = peer.Sockets()[5];
  EXPECT_EQ(last.CloseCode, 1000);
  // Nothing may follow "finished" on its socket, although four threads were still trying to send.
  EXPECT_EQ(last.Messages.back(), R"({"type":"finished","durationSeconds":2.5})");
}

// The socket itself (the client opens wss only behind an https backend, see limits_test).
// The test peer serves TLS only where OpenSSL is (not in the Windows build).
#ifndef _WIN32
TEST(EventsTLS, SecureSocketChecksCertificateAndHostName) {
  testing::ScopedEnv noProxy{"no_proxy", "*"};
  testing::TempDir dir;
  // The certificate is issued for "localhost" only. Both names used below reach the same peer, so
  // the name check alone can tell them apart.
  auto tls = testing::MakeSelfSigned("localhost");
  testing::WriteFile(dir.path() + "/ca.pem", tls.CertPEM);
  TestPeer wss(nullptr, tls);
  const std::string port = std::to_string(wss.Port());
  {
    // Not trusted: the system store does not know the certificate.
    auto r = SessionSocket::Dial("wss://localhost:" + port + "/ws", "t");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("tls handshake: ")) << r.error().Message();
  }
  // OpenSSL takes its default CA file from SSL_CERT_FILE. Being self-signed, the peer's
  // certificate serves as its own CA.
  testing::ScopedEnv trust{"SSL_CERT_FILE", (dir.path() + "/ca.pem").c_str()};
  {
    // Trusted, but issued for another name.
    auto r = SessionSocket::Dial("wss://127.0.0.1:" + port + "/ws", "t");
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("tls handshake: ")) << r.error().Message();
  }
  auto ok = SessionSocket::Dial("wss://localhost:" + port + "/ws", "t");
  ASSERT_TRUE(ok) << ok.error().Message();
  ASSERT_TRUE((*ok)->WriteText(R"({"type":"paused"})"));
  // Sends the last text and then the close frame. The Abort that follows must not overtake them:
  // the peer still has to see both messages and code 1000.
  ASSERT_TRUE((*ok)->WriteTextAndClose(R"({"type":"finished","durationSeconds":1})"));
  (*ok)->Abort();
  // Index 0 is the successful dial, because the two failed TLS handshakes never became WebSockets.
  ASSERT_TRUE(wss.WaitClosed(0, 10s));
  auto s = wss.Sockets()[0];
  EXPECT_EQ(s.Handshake.Header("Authorization"), "Bearer t");
  EXPECT_EQ(s.Messages, (std::vector<std::string>{R"({"type":"paused"})", R"({"type":"finished","durationSeconds":1})"}));
  EXPECT_EQ(s.CloseCode, 1000);
}
#endif

}  // namespace
}  // namespace tavro::backend
