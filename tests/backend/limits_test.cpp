// What the backend link does with a backend that misbehaves: answers that never come or
// never end, sockets that stop being read, and session sockets named anywhere but on the
// backend itself. Time limits are shortened through SetTimeouts.
#ifdef _WIN32
#include <windows.h>
#include <psapi.h>
#include <winsock2.h>
#else
#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>
#endif

#include <chrono>
#include <future>
#include <thread>

#include <gtest/gtest.h>

#include "backend/client.h"
#include "backend/http.h"
#include "backend/upload.h"
#include "peer/routes.h"
#include "peer/test_peer.h"
#include "support/test_env.h"

namespace tavro::backend {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;
using testing::JSONReply;
using testing::PeerReply;
using testing::Routes;
using testing::TestPeer;

// Short limits for one test; the defaults come back afterwards.
class ShortTimeouts {
 public:
  // Instances may nest: each one puts back what it found. In the first test below, the inner
  // instance restores the 0.4 s limits, and the fixture then restores the original ones.
  explicit ShortTimeouts(Timeouts t) : old_(CurrentTimeouts()) { SetTimeouts(t); }
  ~ShortTimeouts() { SetTimeouts(old_); }

 private:
  Timeouts old_;
};

// Limits not set here keep the values of a default Timeouts. The expected texts below spell these
// numbers out, such as "0.4 s" for 400 ms, so both must change together.
Timeouts shortened() {
  Timeouts t;
  t.Connect = 500ms;
  t.Stall = 400ms;
  t.UploadStall = 400ms;
  t.Handshake = 400ms;
  t.Write = 400ms;
  return t;
}

// A loopback listener that nobody accepts on: the kernel completes connections, nothing is
// ever read or answered.
#ifdef _WIN32
using SocketFd = SOCKET;
using socklen_t = int;
constexpr int SOCK_CLOEXEC = 0;  // sockets there are handed to no child unless asked
inline int closeSocket(SOCKET s) { return ::closesocket(s); }
inline int pollSockets(WSAPOLLFD* p, ULONG n, int ms) { return ::WSAPoll(p, n, ms); }
using pollfd = WSAPOLLFD;
#else
using SocketFd = int;
inline int closeSocket(int fd) { return ::close(fd); }
inline int pollSockets(pollfd* p, nfds_t n, int ms) { return ::poll(p, n, ms); }
#endif

class SilentListener {
 public:
  SilentListener() {
#ifdef _WIN32
    WSADATA wsa;
    ::WSAStartup(MAKEWORD(2, 2), &wsa);
#endif
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
  }
  ~SilentListener() { closeSocket(fd_); }
  int Port() const { return port_; }
  std::string URL(std::string_view scheme = "http") const {
    return fmt::format("{}://127.0.0.1:{}", scheme, port_);
  }
  // Whether a connection is waiting to be accepted within the time given.
  bool Connected(std::chrono::milliseconds within) const {
    // A listening socket polls as readable once a completed connection is queued. A timeout gives
    // 0 and an error a negative value, and both count as not connected. Nothing is accepted, so
    // the connection stays queued.
    pollfd p{fd_, POLLIN, 0};
    return pollSockets(&p, 1, static_cast<int>(within.count())) == 1;
  }

 private:
  SocketFd fd_{};
  int port_ = 0;
};

PeerReply hang() {
  PeerReply r;
  r.action = PeerReply::Action::kHang;
  return r;
}

// This is the peak so far, which never falls, so a difference of two readings shows only growth
// beyond the earlier peak.
long maxRSSKiB() {
#ifdef _WIN32
  PROCESS_MEMORY_COUNTERS c{};
  ::GetProcessMemoryInfo(::GetCurrentProcess(), &c, sizeof c);
  return static_cast<long>(c.PeakWorkingSetSize / 1024);
#else
  rusage u{};
  ::getrusage(RUSAGE_SELF, &u);
  return u.ru_maxrss;
#endif
}

// The members take effect in the order declared, before the test body makes its clients, and are
// undone after the body's locals are gone. The no_proxy entry keeps loopback requests away from
// any proxy set in the environment.
class LimitsTest : public ::testing::Test {
 protected:
  testing::ScopedEnv noProxy{"no_proxy", "*"};
  ShortTimeouts limits{shortened()};
};

TEST_F(LimitsTest, ABackendThatNeverAnswersGivesABoundedError) {
  SilentListener silent;
  Routes routes;
  TestPeer hanging(routes.Handler());
  routes.Set("POST /api/app/sessions", hang());
  routes.Set("GET /api/app/me", hang());

  struct Case {
    const char* name;
    std::function<Result<void>()> call;
    const char* prefix;
  };
  auto silentClient = NewClient(silent.URL(), "t");
  auto hangingClient = NewClient(hanging.URL(), "t");
  const Case cases[] = {
      {"Me, never accepted", [&]() -> Result<void> { TRY(silentClient->Me()); return Ok(); },
       "backend: GET /api/app/me HTTP: GET: stalled: nothing sent or received for 0.4 s"},
      {"Me, accepted and never answered", [&]() -> Result<void> { TRY(hangingClient->Me()); return Ok(); },
       "backend: GET /api/app/me HTTP: GET: stalled: "},
      {"CreateSession, never answered",
       [&]() -> Result<void> { TRY(hangingClient->CreateSession("sc", "qa", std::nullopt)); return Ok(); },
       "backend: CreateSession HTTP: POST: stalled: "},
      {"the session socket's upgrade, never answered",
       [&]() -> Result<void> { return silentClient->MarkFinishedAt(silent.URL("ws") + "/ws", "s", 1); },
       "backend: open session WebSocket for s: websocket handshake: upgrade: no answer within 0.4 s"},
      {"the video PUT, never answered",
       [&]() -> Result<void> {
         testing::TempDir dir;
         testing::WriteFile(dir.path() + "/v.mp4", std::string(1000, 'v'));
         // The sleep between attempts does nothing here, which leaves the stalls themselves: five
         // of 0.4 s come to about 2 s, well within the 15 s allowed below.
         return UploadVideo(silent.URL() + "/put", dir.path() + "/v.mp4",
                            {WithSleepFunc([](std::chrono::milliseconds) {})});
       },
       "upload attempt 5/5: PUT: stalled: "},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.name);
    const auto start = Clock::now();
    auto r = tc.call();
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with(tc.prefix)) << r.error().Message();
    EXPECT_LT(Clock::now() - start, 15s);
  }

  // The start-up check has an overall limit even with the default (long) stall limit.
  ShortTimeouts defaults{Timeouts{}};
  const auto start = Clock::now();
  // With the long stall limit back in force, the 300 ms passed here has to end the call, and the
  // error names a deadline instead of a stall.
  auto me = silentClient->Me(300ms);
  ASSERT_FALSE(me);
  EXPECT_EQ(me.error().Message(), "backend: GET /api/app/me HTTP: context deadline exceeded");
  EXPECT_LT(Clock::now() - start, 5s);
}

TEST_F(LimitsTest, ASocketTheBackendStopsReadingFailsItsWriteAndStopsAtOnce) {
  Routes routes;
  TestPeer peer(routes.Handler());
  // The peer looks at this setting when an upgrade request arrives, so it must be off before
  // CreateSession opens the socket.
  peer.ReadSockets(false);
  // The socket URL names the peer itself, because a socket on another origin would be refused
  // before any write.
  routes.Set("POST /api/app/sessions", JSONReply(R"({"sessionId":"s","wsUrl":")" + peer.WsURL("/ws") + R"("})"));
  auto client = NewClient(peer.URL(), "t");
  ASSERT_TRUE(client->CreateSession("sc", "qa", std::nullopt));
  const std::string big(1 << 20, 'a');
  const auto start = Clock::now();
  Result<void> r = Ok();
  int sent = 0;
  // Sends succeed as long as the kernel buffers take the data, so the failure comes after an
  // unknown number of them. The cap of 500 sends of 1 MiB ends the loop if no write ever stalls.
  while (r && sent < 500) {
    r = client->SendScreenshot("s", sent++, big, 0);
  }
  ASSERT_FALSE(r) << "the kernel buffers never filled";
  EXPECT_EQ(r.error().Message(), "backend: SendEvent: write stalled: the backend took nothing for 0.4 s");
  EXPECT_LT(Clock::now() - start, 20s);

  // With a long write limit, a stop does not wait behind a sender that is stuck.
  ShortTimeouts longWrites{[] {
    // Just the write limit is raised. At 60 s it cannot expire within the 5 s checks below, so the
    // stop itself must be what frees the sender.
    Timeouts t = shortened();
    t.Write = 60s;
    return t;
  }()};
  ASSERT_TRUE(client->CreateSession("sc", "qa", std::nullopt));
  // The async policy forces a thread of its own; a deferred task would not start until get, and
  // wait_for would never report a timeout.
  auto sender = std::async(std::launch::async, [&] {
    Result<void> res = Ok();
    for (int i = 0; res && i < 500; ++i) res = client->SendScreenshot("s", i, big, 0);
    return res;
  });
  EXPECT_EQ(sender.wait_for(1500ms), std::future_status::timeout) << "the sender should be stuck by now";
  const auto stopAt = Clock::now();
  // This runs while the other thread is inside SendScreenshot, so closing must not wait for a lock
  // that a blocked write holds.
  client->CloseSessionSocket();
  EXPECT_LT(Clock::now() - stopAt, 5s);
  ASSERT_EQ(sender.wait_for(5s), std::future_status::ready);
  EXPECT_FALSE(sender.get());
}

TEST_F(LimitsTest, HugeAnswersAreReadOnlyUpToTheirLimit) {
  Routes routes;
  TestPeer peer(routes.Handler());
  // Peer and client share this process, so request bodies kept by the peer would count in the
  // memory measured below.
  peer.KeepBodies(false);
  auto client = NewClient(peer.URL(), "t");
  constexpr std::int64_t kHuge = 400ll << 20;
  // The last field makes the peer send 400 MiB of the letter x, from one 64 KiB chunk that it
  // sends again and again.
  routes.Set("GET /api/app/projects", PeerReply{500, "text/plain", "", PeerReply::Action::kAnswer, 0, kHuge});
  routes.Set("POST /api/app/projects", PeerReply{201, "application/json", "", PeerReply::Action::kAnswer, 0, kHuge});
  routes.Set("POST /api/app/sessions/s/video-uploaded",
             PeerReply{409, "text/plain", "no upload under key \"k\"\nsee\tlogs"});

  const long before = maxRSSKiB();
  auto list = client->ListProjects();
  ASSERT_FALSE(list);
  EXPECT_TRUE(list.error().Message().starts_with("backend: GET /api/app/projects HTTP 500: xxxx")) << list.error().Message().substr(0, 100);
  // Of an error answer 16384 bytes (16 KiB) are read; the true size stays unknown, hence "or
  // more".
  EXPECT_TRUE(list.error().Message().ends_with("x\u2026 (16384 bytes or more)")) << list.error().Message();
  EXPECT_LT(list.error().Message().size(), 300u);

  auto made = client->CreateProject("n", "");
  ASSERT_FALSE(made);
  // A success answer has a larger limit, 8 << 20 = 8388608 bytes, and going over it is an error:
  // JSON cut short could not be decoded.
  EXPECT_EQ(made.error().Message(), "backend: decode CreateProject response: answer larger than 8388608 bytes");
  // Growth must stay below 100 MiB, which a client that took in either 400 MiB answer whole would
  // exceed.
  EXPECT_LT(maxRSSKiB() - before, 100 * 1024) << "KiB more at peak";

  // A short body stays whole, on one line.
  auto confirm = client->ConfirmVideoUploaded("s", "k");
  ASSERT_FALSE(confirm);
  EXPECT_EQ(confirm.error().Message(), "backend: video-uploaded HTTP 409: no upload under key \"k\" see logs");
  EXPECT_EQ(StatusOf(confirm.error()), 409);

  // A backend that echoes the token it was sent does not get it into the error text.
  auto echoing = NewClient(peer.URL(), "tok-4c1d7e");
  routes.Set("GET /api/app/me", PeerReply{401, "text/plain", "unknown token tok-4c1d7e for tok-4c1d7e"});
  auto me = echoing->Me();
  ASSERT_FALSE(me);
  EXPECT_EQ(me.error().Message(), "backend: GET /api/app/me HTTP 401: unknown token \u2022\u2022\u2022 for \u2022\u2022\u2022");
}

TEST(Excerpt, IsShortSingleLineAndCutAtACharacter) {
  EXPECT_EQ(Excerpt("bad token\n"), "bad token");
  EXPECT_EQ(Excerpt(""), "");
  // 199 letters and one two-byte character make 200 characters but 201 bytes, so a cut at byte 200
  // would split that character. The size given is the full one in bytes: 199 + 4 + 50 = 253.
  const std::string longText = std::string(199, 'a') + "\u00e9\u00e9" + std::string(50, 'b');
  EXPECT_EQ(Excerpt(longText), std::string(199, 'a') + "\u00e9\u2026 (253 bytes)");
  EXPECT_EQ(Excerpt("ok\xff\x01"), "ok\ufffd");

  // What a backend echoes of a credential is masked before the cut, where the cut falls
  // inside it too.
  struct Case {
    std::string body;
    const char* want;
  };
  // The second case holds a credential other than the token passed in, recognised by its
  // Authorization form. In the third the token covers characters 197 to 204, so cutting at 200
  // before masking would leave "tok-" in the text. A null want leaves the exact text open.
  const Case echoes[] = {
      {"no session for tok-9f3a", "no session for \u2022\u2022\u2022"},
      {"refused: Authorization: Bearer abc.def", "refused: \u2022\u2022\u2022"},
      {std::string(196, 'a') + "tok-9f3a", nullptr},
      {std::string(5000, ' ') + "tok-9f3a", nullptr},
  };
  for (const auto& tc : echoes) {
    SCOPED_TRACE(tc.body.substr(0, 60));
    const std::string text = Excerpt(tc.body, false, "tok-9f3a");
    if (tc.want != nullptr) {
      EXPECT_EQ(text, tc.want);
    }
    // The halves are searched for separately, so that a token cut in two is noticed as well.
    EXPECT_EQ(text.find("tok"), std::string::npos) << text;
    EXPECT_EQ(text.find("9f3a"), std::string::npos) << text;
  }
}

TEST(SocketOrigin, OnlyTheBackendsOwnSchemeHostAndPort) {
  struct Case {
    const char* ws;
    const char* base;
    bool ok;
  };
  const Case cases[] = {
      {"wss://api.tavro.test/ws/1?t=x", "https://api.tavro.test", true},
      {"wss://API.tavro.test:443/ws", "https://api.tavro.test/tenant", true},
      {"ws://127.0.0.1:8787/api/app/sessions/1/events", "http://127.0.0.1:8787", true},
      {"ws://[::1]:8787/ws", "http://[::1]:8787", true},
      {"ws://api.tavro.test/ws", "https://api.tavro.test", false},       // a downgrade
      {"wss://api.tavro.test:8443/ws", "https://api.tavro.test", false},  // another port
      {"wss://evil.test/ws", "https://api.tavro.test", false},
      {"wss://api.tavro.test.evil.test/ws", "https://api.tavro.test", false},
      {"wss://user@api.tavro.test/ws", "https://api.tavro.test", false},
      {"ws://localhost:8787/ws", "http://127.0.0.1:8787", false},
      {"http://127.0.0.1:8787/ws", "http://127.0.0.1:8787", false},
      {"not a url", "http://127.0.0.1:8787", false},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(std::string(tc.ws) + " on " + tc.base);
    auto r = CheckSocketOrigin(tc.ws, tc.base);
    EXPECT_EQ(static_cast<bool>(r), tc.ok) << (r ? "" : r.error().Message());
  }
  auto r = CheckSocketOrigin("ws://api.tavro.test/ws?ticket=secret", "https://api.tavro.test");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "the session socket ws://api.tavro.test:80 is not on the backend https://api.tavro.test: only "
            "wss://api.tavro.test:443 is used");
  // A URL that does not parse is not quoted: its ticket stays out of the text.
  r = CheckSocketOrigin("wss://api.tavro.test/ws?ticket=sec ret", "https://api.tavro.test");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "the session socket URL (it does not parse) is not on the backend https://api.tavro.test: only "
            "wss://api.tavro.test:443 is used");
}

TEST_F(LimitsTest, ASocketNamedElsewhereGetsNoConnectionAndNoToken) {
  Routes routes;
  TestPeer backend(routes.Handler());
  TestPeer elsewhere;  // another port of this machine
  SilentListener plain;  // a plain listener behind a backend said to be https
  // The first URL differs from the backend in its port alone, the second in its host name alone,
  // so each part is tested by itself.
  const std::string cases[] = {
      elsewhere.WsURL("/ws"),
      "ws://localhost:" + std::to_string(backend.Port()) + "/ws",  // another host name
  };
  auto client = NewClient(backend.URL(), "tok-secret");
  for (const auto& ws : cases) {
    SCOPED_TRACE(ws);
    routes.Set("POST /api/app/sessions", JSONReply(R"({"sessionId":"s","wsUrl":")" + ws + R"("})"));
    auto r = client->CreateSession("sc", "qa", std::nullopt);
    ASSERT_FALSE(r);
    EXPECT_TRUE(r.error().Message().starts_with("backend: open session WebSocket: the session socket ws://"))
        << r.error().Message();
    EXPECT_NE(r.error().Message().find("only ws://127.0.0.1:" + std::to_string(backend.Port()) + " is used"),
              std::string::npos)
        << r.error().Message();
  }
  EXPECT_FALSE(elsewhere.WaitSockets(1, 300ms));
  EXPECT_TRUE(elsewhere.Requests().empty());
  EXPECT_TRUE(backend.Sockets().empty());

  // ws:// behind an https backend: not even a connection.
  auto secure = NewClient(plain.URL("https"), "tok-secret");
  // MarkFinishedAt is given the socket URL directly, so no answer to an earlier HTTP request is
  // needed, which this listener could not give.
  auto f = secure->MarkFinishedAt(plain.URL("ws") + "/ws", "s", 1);
  ASSERT_FALSE(f);
  EXPECT_EQ(f.error().Message(),
            fmt::format("backend: open session WebSocket for s: the session socket ws://127.0.0.1:{0} is not on "
                        "the backend https://127.0.0.1:{0}: only wss://127.0.0.1:{0} is used",
                        plain.Port()));
  // A connection made at any time since the listener started would still be queued, because
  // nothing accepts it.
  EXPECT_FALSE(plain.Connected(300ms));
}

}  // namespace
}  // namespace tavro::backend
