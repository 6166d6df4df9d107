// Browser sign-in against a loopback backend peer; the "browser" is the injected opener,
// which hits the call-back server itself.
#include "auth/signin.h"

#ifndef _WIN32
#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <algorithm>

#include <boost/url/parse.hpp>
#include <gtest/gtest.h>

#include "backend/http.h"
#include "peer/routes.h"
#include "peer/test_peer.h"
#include "support/test_env.h"
#ifndef _WIN32
#include "support/open_fds.h"
#endif

namespace tavro::auth {
namespace {

using namespace std::chrono_literals;
using testing::JSONReply;
using testing::PeerReply;
using testing::Routes;
using testing::TestPeer;

// The call-back base URL named in a sign-in URL's "cb" parameter.
std::string callbackOf(const std::string& signInURL) {
  auto u = boost::urls::parse_uri(signInURL);
  auto it = u->params().find("cb");
  return std::string((*it).value);
}

// A request that gets no answer is recorded as a test failure but does not end the test: the
// caller gets a default response and goes on with its remaining visits.
backend::HttpResponse get(const std::string& url) {
  backend::HttpRequest req;
  req.URL = url;
  auto r = backend::DoHTTP(req);
  EXPECT_TRUE(r) << r.error().Message();
  return r ? *r : backend::HttpResponse{};
}

// The peer plays the backend, and the options' opener plays the browser. Tests set the token reply
// in routes, run SignInWithBrowser, then compare the peer's recorded requests with opened and
// callback, which the opener fills in.
class SignInTest : public ::testing::Test {
 protected:
  // By the usual convention "*" exempts every host from a proxy, so a proxy set in the environment
  // does not get between the test and the loopback servers. It stands first so that it is set
  // before the peer starts and restored after the peer is gone.
  testing::ScopedEnv noProxy{"no_proxy", "*"};
  Routes routes;
  // Built from routes.Handler(), so routes has to be declared above it: members are initialised in
  // the order of declaration.
  TestPeer peer{routes.Handler()};
  std::vector<std::string> opened;
  std::string callback;

  // An opener that visits the given call-back paths (relative to the call-back base URL).
  SignInOptions visiting(std::vector<std::string> paths, std::vector<backend::HttpResponse>* answers = nullptr) {
    SignInOptions o;
    // The visits run inside the opener, one after another, and each waits for its answer. The
    // call-back server must therefore already be answering while SignInWithBrowser is still in the
    // opener. The paths are copied into the lambda, but answers is a plain pointer, so the
    // caller's vector has to outlive the sign-in.
    o.open = [this, paths, answers](const std::string& url) -> Result<void> {
      opened.push_back(url);
      callback = callbackOf(url);
      for (const auto& p : paths) {
        auto r = get(callback + p);
        if (answers) answers->push_back(r);
      }
      return Ok();
    };
    o.wait = 10s;
    return o;
  }
};

TEST_F(SignInTest, ACallbackGetGetsThePageAndTheFirstCodeIsExchanged) {
  routes.Set("POST /api/auth/token", JSONReply(R"({"token":"tk-1","user":{"email":"ann@example.com"}})"));
  std::vector<backend::HttpResponse> answers;
  // The first two visits carry no usable code and must not end the wait. The third names the
  // parameter twice: the first value counts, and its "+" decodes to a space, so "first+1" is
  // exchanged as "first 1". The fourth arrives after a code was taken and must not cause a second
  // exchange.
  auto r = SignInWithBrowser(
      {}, peer.URL(),
      visiting({"/callback", "/callback?code=", "/callback?code=first+1&code=x", "/callback?code=second"}, &answers));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Token, "tk-1");
  EXPECT_EQ(r->Email, "ann@example.com");

  ASSERT_EQ(opened.size(), 1u);
  // The port is picked at run time, so it is read back from after the last colon. std::stoi would
  // ignore trailing characters; the comparison on the next line is what shows that the base URL
  // has no path or closing slash.
  const int port = std::stoi(callback.substr(callback.rfind(':') + 1));
  EXPECT_EQ(callback, "http://localhost:" + std::to_string(port));
  EXPECT_EQ(opened[0], peer.URL() + "/auth/app?cb=http%3A%2F%2Flocalhost%3A" + std::to_string(port));

  // All four visits get the same page, with or without a code, before or after the accepted one.
  ASSERT_EQ(answers.size(), 4u);
  for (const auto& a : answers) {
    EXPECT_EQ(a.Status, 200);
    EXPECT_EQ(a.Body, SignedInPage());
    EXPECT_NE(std::find(a.HeaderLines.begin(), a.HeaderLines.end(),
                        "Content-Type: text/html; charset=utf-8"),
              a.HeaderLines.end());
  }
  const std::string page(SignedInPage());
  EXPECT_NE(page.find("<title>Signed in — Tavro</title>"), std::string::npos);
  EXPECT_NE(page.find("You're signed in"), std::string::npos);
  EXPECT_NE(page.find("Return to the Tavro app — you can close this tab."), std::string::npos);
  EXPECT_EQ(page.find("<script"), std::string::npos);
  EXPECT_EQ(page.find("http"), std::string::npos);  // loads nothing from outside

  auto reqs = peer.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Method, "POST");
  EXPECT_EQ(reqs[0].Target, "/api/auth/token");
  EXPECT_EQ(reqs[0].Body, R"({"code":"first 1"})");
  EXPECT_EQ(reqs[0].Header("Content-Type"), "application/json");
  // The exchange is what yields the token, so the request cannot carry one yet.
  EXPECT_FALSE(reqs[0].Header("Authorization"));

  // The server is gone with the call: the port refuses connections.
  backend::HttpRequest after;
  after.URL = "http://127.0.0.1:" + std::to_string(port) + "/callback?code=late";
  EXPECT_FALSE(backend::DoHTTP(after));
}

// Each visit has a code of its own, so the exchanged body tells which visit got through. The right
// one comes last: because the first accepted code wins, a wrongly accepted earlier code would show
// up in its place.
TEST_F(SignInTest, ACodeOnAnotherPathOrMethodIsRefused) {
  routes.Set("POST /api/auth/token", JSONReply(R"({"token":"tk"})"));
  struct Visit {
    const char* method;
    const char* path;
    int status;
  };
  const Visit visits[] = {
      {"GET", "/?code=root", 404},
      {"GET", "/favicon.ico?code=icon", 404},
      {"GET", "/callback/x?code=deeper", 404},
      {"GET", "/CALLBACK?code=case", 404},
      {"POST", "/callback?code=posted", 405},
      {"PUT", "/callback?code=put", 405},
      {"GET", "/callback?code=right", 200},
  };
  std::vector<int> statuses;
  SignInOptions o;
  o.open = [&](const std::string& url) -> Result<void> {
    const std::string cb = callbackOf(url);
    for (const auto& v : visits) {
      backend::HttpRequest req;
      req.Method = v.method;
      req.URL = cb + v.path;
      if (std::string_view(v.method) != "GET") req.Body = "";
      auto r = backend::DoHTTP(req);
      // A visit without an answer is stored as -1, which matches no expected status and keeps
      // statuses in step with visits, so the loop below can compare them by index.
      statuses.push_back(r ? r->Status : -1);
    }
    return Ok();
  };
  o.wait = 10s;
  auto r = SignInWithBrowser({}, peer.URL(), o);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(statuses.size(), std::size(visits));
  for (std::size_t i = 0; i < statuses.size(); ++i) {
    EXPECT_EQ(statuses[i], visits[i].status) << visits[i].method << " " << visits[i].path;
  }
  auto reqs = peer.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Body, R"({"code":"right"})");
}

#ifndef _WIN32
// Another local user's process and the descriptor listing: fork, setuid and POSIX descriptors.
// The Windows build has counterparts of its own (tests/windows/auth_windows_test.cpp).

// Whether this machine can listen on [::1].
bool haveIPv6Loopback() {
  // The port is left at 0, so the system picks a free one and the bind does not fail merely
  // because some port is taken. Binding is enough to learn whether the address exists; nothing
  // listens or connects.
  const int fd = ::socket(AF_INET6, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  sockaddr_in6 a{};
  a.sin6_family = AF_INET6;
  a.sin6_addr = in6addr_loopback;
  const bool ok = ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0;
  ::close(fd);
  return ok;
}

// Another local user (uid 65534 when the test runs as root) trying to listen on [::1] at the
// call-back's port, the address a browser tries first for "localhost". Whatever reaches it
// within a few seconds is written back to the test.
class OtherUserListener {
 public:
  // The child reports over a pipe: first one byte, 'L' when it listens or 'N' when it does not,
  // then whatever a client sent it. The constructor blocks until that byte arrives, so once it
  // returns the attempt on the port has been decided.
  explicit OtherUserListener(int port) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    pid_ = ::fork();
    if (pid_ == 0) {
      ::close(fds[0]);
      // The group is dropped before the user, because after setuid the process would no longer
      // have the right to change its group. When the test does not run as root, the child stays
      // the same user and only plays a second process.
      if (::geteuid() == 0 && (::setgid(65534) != 0 || ::setuid(65534) != 0)) ::_exit(2);
      const int s = ::socket(AF_INET6, SOCK_STREAM, 0);
      // IPV6_V6ONLY limits the socket to IPv6, so the outcome of the bind concerns the [::1] side
      // alone.
      int one = 1;
      ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, &one, sizeof one);
      ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
      sockaddr_in6 a{};
      a.sin6_family = AF_INET6;
      a.sin6_addr = in6addr_loopback;
      a.sin6_port = htons(static_cast<std::uint16_t>(port));
      const bool listening = ::bind(s, reinterpret_cast<sockaddr*>(&a), sizeof a) == 0 && ::listen(s, 4) == 0;
      const char mark = listening ? 'L' : 'N';
      (void)!::write(fds[1], &mark, 1);
      if (listening) {
        pollfd p{s, POLLIN, 0};
        // At most one connection is taken, and only within 3000 ms. The child then exits, which
        // bounds the wait in Received().
        if (::poll(&p, 1, 3000) == 1) {
          const int c = ::accept(s, nullptr, nullptr);
          char buf[2048];
          const ssize_t n = ::read(c, buf, sizeof buf);
          if (n > 0) (void)!::write(fds[1], buf, static_cast<std::size_t>(n));
        }
      }
      ::_exit(0);
    }
    ::close(fds[1]);
    // The parent has closed its own write end, so reads here reach end of file once the child has
    // exited. Received() depends on that to finish its loop.
    out_ = fds[0];
    char mark = 0;
    EXPECT_EQ(::read(out_, &mark, 1), 1);
    listening_ = mark == 'L';
  }
  ~OtherUserListener() {
    ::close(out_);
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
  bool Listening() const { return listening_; }
  // What reached it (after its end).
  std::string Received() {
    // Waiting before reading cannot deadlock: the child writes at most 2048 bytes after its mark,
    // which fits in the pipe's buffer, so it never blocks on the write.
    int status = 0;
    ::waitpid(pid_, &status, 0);
    std::string got;
    char buf[2048];
    for (ssize_t n; (n = ::read(out_, buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
    return got;
  }

 private:
  pid_t pid_ = -1;
  int out_ = -1;
  bool listening_ = false;
};

// The rival starts inside the opener, when the call-back's port is known but before the browser's
// visit. Its listen must fail, and the visit to [::1] must be answered with the sign-in page,
// which shows that the sign-in's own server holds that address too.
TEST_F(SignInTest, AnotherUserCannotListenOnTheIPv6SideOfTheCallback) {
  if (!haveIPv6Loopback()) GTEST_SKIP() << "no IPv6 loopback here";
  routes.Set("POST /api/auth/token", JSONReply(R"({"token":"tk-mine"})"));
  std::unique_ptr<OtherUserListener> other;
  std::optional<backend::HttpResponse> browser;
  SignInOptions o;
  o.open = [&](const std::string& url) -> Result<void> {
    const std::string cb = callbackOf(url);
    const int port = std::stoi(cb.substr(cb.rfind(':') + 1));
    other = std::make_unique<OtherUserListener>(port);
    // The browser, sent to localhost, goes to [::1] first.
    backend::HttpRequest req;
    req.URL = "http://[::1]:" + std::to_string(port) + "/callback?code=one-time-code";
    // Longer than the rival's three seconds, so even if the rival took the connection the request
    // would end and the checks below would still run.
    req.Deadline = std::chrono::steady_clock::now() + 5s;
    if (auto r = backend::DoHTTP(req)) browser = *r;
    return Ok();
  };
  o.wait = 5s;
  auto r = SignInWithBrowser({}, peer.URL(), o);
  // Empty if the opener never ran; checked first because the next lines go through the pointer.
  ASSERT_TRUE(other);
  EXPECT_FALSE(other->Listening()) << "another user listens on the call-back's port";
  EXPECT_EQ(other->Received().find("one-time-code"), std::string::npos);
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Token, "tk-mine");
  ASSERT_TRUE(browser);
  EXPECT_EQ(browser->Body, SignedInPage());
}

// Sends a GET of target to 127.0.0.1:port as another local user (uid 65534) and gives the
// answer's first bytes; empty when nothing came back.
std::string getAsOtherUser(int port, const std::string& target) {
  // Needs root: otherwise setgid fails and the child exits with 2. That exit, like the 3 for a
  // failed connect, reaches the caller only as an empty string.
  int fds[2];
  EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
  const std::string request = "GET " + target + " HTTP/1.1\r\nHost: localhost\r\nConnection: close\r\n\r\n";
  const pid_t pid = ::fork();
  if (pid == 0) {
    ::close(fds[0]);
    if (::setgid(65534) != 0 || ::setuid(65534) != 0) ::_exit(2);
    const int s = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    a.sin_port = htons(static_cast<std::uint16_t>(port));
    if (::connect(s, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) ::_exit(3);
    (void)!::write(s, request.data(), request.size());
    // 64 bytes are enough for the status line, which is all the caller looks at.
    char buf[64];
    const ssize_t n = ::read(s, buf, sizeof buf);
    if (n > 0) (void)!::write(fds[1], buf, static_cast<std::size_t>(n));
    ::_exit(0);
  }
  ::close(fds[1]);
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::string got;
  char buf[64];
  for (ssize_t n; (n = ::read(fds[0], buf, sizeof buf)) > 0;) got.append(buf, static_cast<std::size_t>(n));
  ::close(fds[0]);
  return got;
}

// The refused code must also leave the sign-in waiting: after the 403 the same server still takes
// my-code, and that is the only code exchanged.
TEST_F(SignInTest, AnotherUsersCodeIsRefused) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to play another local user";
  routes.Set("POST /api/auth/token", JSONReply(R"({"token":"tk-mine"})"));
  std::string theirs;
  SignInOptions o;
  o.open = [&](const std::string& url) -> Result<void> {
    callback = callbackOf(url);
    const int port = std::stoi(callback.substr(callback.rfind(':') + 1));
    theirs = getAsOtherUser(port, "/callback?code=their-code");  // first, before the browser
    get(callback + "/callback?code=my-code");
    return Ok();
  };
  o.wait = 10s;
  auto r = SignInWithBrowser({}, peer.URL(), o);
  EXPECT_TRUE(theirs.starts_with("HTTP/1.1 403 ")) << theirs;
  ASSERT_TRUE(r) << r.error().Message();
  auto reqs = peer.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Body, R"({"code":"my-code"})");
}

// A descriptor without close-on-exec would pass to any program started during the sign-in, which
// could then keep the port open after the server is gone.
TEST_F(SignInTest, TheCallbackServersSocketsAreCloseOnExec) {
  routes.Set("POST /api/auth/token", JSONReply(R"({"token":"tk-1","user":{"email":"ann@example.com"}})"));
  std::string sockets;  // the call-back server's, while it holds a connection
  SignInOptions o;
  o.open = [&](const std::string& url) -> Result<void> {
    const std::string cb = callbackOf(url);
    const int port = std::stoi(cb.substr(cb.rfind(':') + 1));
    // A connection that stays open while the server answers the next one.
    const int held = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<std::uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::connect(held, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    get(cb + "/favicon.ico");
    // Listed before the code is sent, because the server goes away when the sign-in completes.
    sockets = testing::SocketsOnPort(port, testing::Side::kServer);
    ::close(held);
    get(cb + "/callback?code=c1");
    return Ok();
  };
  o.wait = 10s;
  auto r = SignInWithBrowser({}, peer.URL(), o);
  ASSERT_TRUE(r) << r.error().Message();
  // A space separates entries, so this asks for at least two. Without it, an empty listing would
  // pass the next check, which only looks for the '!' mark.
  EXPECT_NE(sockets.find(' '), std::string::npos) << "the listener and a connection: " << sockets;
  EXPECT_EQ(sockets.find('!'), std::string::npos) << "inheritable: " << sockets;
}
#endif

TEST_F(SignInTest, ExchangeAnswers) {
  struct Case {
    PeerReply reply;
    const char* token;  // nullptr: an error is expected
    const char* email;
    const char* error;  // the message, or its start when it ends with a space
  };
  // A null user gives an empty e-mail, and text after the JSON object is ignored. With a 401 the
  // status decides, although the body holds a token. In the last case column 19 is the control
  // character: the opening brace, "token" in quotes and the colon fill columns 1 to 9, the opening
  // quote is 10 and tok-77ab fills 11 to 18.
  const Case cases[] = {
      {JSONReply(R"({"token":"t2","user":null})"), "t2", "", nullptr},
      {JSONReply(R"({"token":"t3"} extra)"), "t3", "", nullptr},
      {PeerReply{401, "application/json", R"({"token":"nope"})"}, nullptr, nullptr,
       "auth: token exchange failed (HTTP 401)"},
      {JSONReply(R"({"token":""})"), nullptr, nullptr, "auth: token exchange returned an empty token"},
      {JSONReply("<html>"), nullptr, nullptr, "auth: decode token response: "},
      {JSONReply(R"({"token":7})"), nullptr, nullptr, "auth: decode token response: "},
      // The reader stops inside the token: its message does not quote it.
      {JSONReply("{\"token\":\"tok-77ab\x01\"}"), nullptr, nullptr,
       "auth: decode token response: json: [json.exception.parse_error.101] parse error at line 1, column 19: "
       "syntax error while parsing value - invalid string: control character U+0001 (SOH) must be escaped to "
       "\\u0001"},
  };
  for (const auto& tc : cases) {
    SCOPED_TRACE(tc.reply.Body);
    // Replaces the previous case's reply; every case then runs a complete sign-in of its own.
    routes.Set("POST /api/auth/token", tc.reply);
    auto r = SignInWithBrowser({}, peer.URL(), visiting({"/callback?code=abc"}));
    if (tc.token != nullptr) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(r->Token, tc.token);
      EXPECT_EQ(r->Email, tc.email);
    } else {
      ASSERT_FALSE(r);
      const std::string want = tc.error;
      if (want.ends_with(' ')) {
        EXPECT_TRUE(r.error().Message().starts_with(want)) << r.error().Message();
      } else {
        EXPECT_EQ(r.error().Message(), want);
      }
    }
  }
}

// Only the scheme, host and port of the backend URL are kept: "/tenant/app/?x=1#frag" gives way to
// "/auth/app" for the browser and "/api/auth/token" for the exchange.
TEST_F(SignInTest, BackendPathIsReplacedNotExtended) {
  routes.Set("POST /api/auth/token", JSONReply(R"({"token":"t"})"));
  auto r = SignInWithBrowser({}, peer.URL() + "/tenant/app/?x=1#frag", visiting({"/callback?code=c"}));
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_EQ(opened.size(), 1u);
  // Only the start is compared, because the port is not known. A fragment would stand at the end,
  // beyond the compared part, and so has a check of its own.
  EXPECT_TRUE(opened[0].starts_with(peer.URL() + "/auth/app?cb=http%3A%2F%2Flocalhost%3A")) << opened[0];
  EXPECT_EQ(opened[0].find("frag"), std::string::npos);
  auto reqs = peer.Requests();
  ASSERT_EQ(reqs.size(), 1u);
  EXPECT_EQ(reqs[0].Target, "/api/auth/token");
}

TEST_F(SignInTest, WaitsEndWithTheTimeOutTextAndFreeThePort) {
  SignInOptions o = visiting({"/callback", "/callback?code="});  // visits without a code
  o.wait = 200ms;
  auto r = SignInWithBrowser({}, peer.URL(), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "auth: sign-in timed out — no callback received from the browser");
  backend::HttpRequest after;
  after.URL = callback + "/";
  EXPECT_FALSE(backend::DoHTTP(after));

  // A cancelled caller gets the same text at once, long before the five minutes.
  std::stop_source src;
  SignInOptions c;
  // The stop is requested from inside the opener, when the sign-in is already under way. c.wait
  // keeps its default, so a prompt return can only come from the stop token.
  c.open = [&](const std::string&) -> Result<void> {
    src.request_stop();
    return Ok();
  };
  const auto start = std::chrono::steady_clock::now();
  auto cancelled = SignInWithBrowser(src.get_token(), peer.URL(), c);
  ASSERT_FALSE(cancelled);
  EXPECT_EQ(cancelled.error().Message(), "auth: sign-in timed out — no callback received from the browser");
  // A generous bound for slow machines; it only has to tell cancelling from sitting out the
  // default wait.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 60s);
  // Covers both sign-ins above: without a code the backend is not contacted at all.
  EXPECT_TRUE(peer.Requests().empty());
}

TEST_F(SignInTest, EarlyFailures) {
  SignInOptions failing;
  failing.open = [&](const std::string& url) -> Result<void> {
    callback = callbackOf(url);
    return Error("xdg-open: not found");
  };
  // The opener's error is passed on behind "auth: open browser: ", and the call-back server,
  // already running when the opener was called, must be closed on this path too.
  auto r = SignInWithBrowser({}, peer.URL(), failing);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "auth: open browser: xdg-open: not found");
  backend::HttpRequest after;
  after.URL = callback + "/";
  EXPECT_FALSE(backend::DoHTTP(after));

  // An unclosed IPv6 bracket and two schemes that are not web addresses. They must be refused
  // before the opener runs, so that such a URL never reaches the browser.
  for (const char* bad : {"http://[::1", "file:///etc/passwd", "javascript:alert(1)"}) {
    SCOPED_TRACE(bad);
    // Hides the fixture's vector of the same name; here only whether the opener was called
    // matters.
    bool opened = false;
    SignInOptions o;
    o.open = [&](const std::string&) -> Result<void> {
      opened = true;
      return Ok();
    };
    auto b = SignInWithBrowser({}, bad, o);
    ASSERT_FALSE(b);
    EXPECT_TRUE(b.error().Message().starts_with("auth: bad backend URL: ")) << b.error().Message();
    EXPECT_FALSE(opened);
  }
}

}  // namespace
}  // namespace tavro::auth
