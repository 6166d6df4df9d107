// What another local process can make the page server spend, against a server in a process
// of its own (page_server_fixture): a flood of idle connections, oversized requests without
// the secret, slow and idle connections, and a server that can make no more threads. The
// page must keep loading through all of it.
#include <fcntl.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <cstring>
#include <future>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "http_client.h"

extern char** environ;

namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kMaxConnections = 256;  // the server's default cap
constexpr uid_t kOtherUser = 65534;
const std::string kPageStart = "<!doctype html><title>Tavro</title>";

// The fixture process: its port and secret, and its stats on request.
class Server {
 public:
  explicit Server(std::vector<std::string> args) {
    int in[2], out[2];
    EXPECT_EQ(::pipe2(in, O_CLOEXEC), 0);
    EXPECT_EQ(::pipe2(out, O_CLOEXEC), 0);
    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    posix_spawn_file_actions_adddup2(&fa, in[0], 0);
    posix_spawn_file_actions_adddup2(&fa, out[1], 1);
    args.insert(args.begin(), PAVU_PAGE_SERVER_FIXTURE);
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    EXPECT_EQ(::posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), environ), 0);
    posix_spawn_file_actions_destroy(&fa);
    ::close(in[0]);
    ::close(out[1]);
    in_ = in[1];
    out_ = ::fdopen(out[0], "r");
    std::istringstream ready(line());
    std::string word;
    int denied = 0;
    ready >> word >> port >> secret >> denied;
    threadsDenied = denied == 1;
    EXPECT_EQ(word, "ready") << "the fixture did not start";
  }
  ~Server() {
    send("quit");
    ::close(in_);
    if (out_ != nullptr) std::fclose(out_);
    int status = 0;
    ::waitpid(pid_, &status, 0);
  }

  struct Stats {
    long fds = 0;
    long peakRssKb = 0;
  };
  Stats stats() {
    send("stats");
    std::istringstream s(line());
    std::string word;
    Stats st;
    s >> word >> st.fds >> st.peakRssKb;
    return st;
  }
  void resetPeak() {
    send("reset-peak");
    line();
  }

  int port = 0;
  std::string secret;
  bool threadsDenied = false;

 private:
  void send(const std::string& cmd) {
    std::string l = cmd + "\n";
    (void)!::write(in_, l.data(), l.size());
  }
  std::string line() {
    char buf[512];
    if (out_ == nullptr || std::fgets(buf, sizeof buf, out_) == nullptr) return "";
    return buf;
  }

  pid_t pid_ = -1;
  int in_ = -1;
  FILE* out_ = nullptr;
};

int connectTo(int port) {
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (fd >= 0 && ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return -1;
  }
  return fd;
}

// Whether the server closes fd within `within` (end of stream or reset), sending `trickle`
// one byte every 50 ms meanwhile. What it sends is discarded.
bool closedWithin(int fd, std::chrono::milliseconds within, const std::string& trickle = "") {
  auto end = Clock::now() + within;
  std::size_t sent = 0;
  while (Clock::now() < end) {
    if (sent < trickle.size()) {
      if (::send(fd, trickle.data() + sent, 1, MSG_NOSIGNAL) != 1) return true;
      ++sent;
    }
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, 50) > 0) {
      char buf[4096];
      ssize_t n = ::recv(fd, buf, sizeof buf, 0);
      if (n <= 0) return true;
    }
  }
  return false;
}

std::string chunkSize(std::size_t n) {
  char buf[32];
  std::snprintf(buf, sizeof buf, "%zx\r\n", n);
  return buf;
}

// Sends head, then up to bodyBytes of body while the server takes them, then reads the
// answer until the server closes (at most 10 s). Returns the answer as received.
std::string pushRequest(int port, const std::string& head, std::size_t bodyBytes, bool chunked) {
  int fd = connectTo(port);
  if (fd < 0) return "";
  std::string answer;
  auto readSome = [&](int timeoutMs) {
    pollfd p{fd, POLLIN, 0};
    if (::poll(&p, 1, timeoutMs) <= 0) return true;
    char buf[65536];
    ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n > 0) answer.append(buf, static_cast<std::size_t>(n));
    return n > 0 || (n < 0 && errno == EAGAIN);
  };
  bool open = ::send(fd, head.data(), head.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(head.size());
  const std::string piece(64 * 1024, 'b');
  const std::string chunk = chunkSize(piece.size()) + piece + "\r\n";
  std::size_t sent = 0;
  while (open && sent < bodyBytes) {
    const std::string& data = chunked ? chunk : piece;
    pollfd p{fd, POLLOUT | POLLIN, 0};
    if (::poll(&p, 1, 10000) <= 0) break;
    if ((p.revents & POLLIN) != 0) {  // an answer before the body is all in
      open = readSome(0);
      break;
    }
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL | MSG_DONTWAIT);
    if (n < 0 && errno == EAGAIN) continue;
    if (n <= 0) break;
    sent += piece.size();  // near enough: a piece is counted when sending it began
    if (static_cast<std::size_t>(n) < data.size()) {
      // Finish the piece (blocking) so that the framing stays whole.
      std::size_t off = static_cast<std::size_t>(n);
      while (off < data.size()) {
        ssize_t m = ::send(fd, data.data() + off, data.size() - off, MSG_NOSIGNAL);
        if (m <= 0) {
          open = false;
          break;
        }
        off += static_cast<std::size_t>(m);
      }
    }
  }
  if (open && chunked) (void)::send(fd, "0\r\n\r\n", 5, MSG_NOSIGNAL);
  auto end = Clock::now() + 10s;
  while (Clock::now() < end && readSome(200) && answer.find("\r\n\r\n") == std::string::npos) {
  }
  // The rest of the answer's body, if any.
  while (Clock::now() < end && readSome(200)) {
  }
  ::close(fd);
  return answer;
}

std::string statusLine(const std::string& answer) { return answer.substr(0, answer.find("\r\n")); }

// A child that opens n connections to port as kOtherUser (when this runs as root) and holds
// them until `release` is closed. Reports how many it opened on `opened`. parentEnd (the
// write end of release) is closed in the child.
pid_t flood(int port, int n, int opened, int release, int parentEnd) {
  pid_t pid = ::fork();
  if (pid != 0) return pid;
  // Only async-signal-safe calls from here on.
  ::close(parentEnd);
  rlimit many{static_cast<rlim_t>(n) + 64, static_cast<rlim_t>(n) + 64};
  ::setrlimit(RLIMIT_NOFILE, &many);
  if (::geteuid() == 0 && (::setgroups(0, nullptr) != 0 || ::setgid(kOtherUser) != 0 || ::setuid(kOtherUser) != 0)) {
    ::_exit(2);
  }
  ::alarm(60);
  int count = 0;
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<uint16_t>(port));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  for (int i = 0; i < n; ++i) {
    int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0 || ::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) break;
    ++count;
  }
  (void)!::write(opened, &count, sizeof count);
  char c;
  (void)!::read(release, &c, 1);
  ::_exit(0);
}

void expectPage(int port) {
  auto r = pavu::testing::Do(port, "GET", "/");
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->status, 200);
  EXPECT_TRUE(r->body.starts_with(kPageStart)) << r->body.substr(0, 80);
}

TEST(PageServerTest, AFloodOfIdleConnectionsFromAnotherUserLeavesThePageServed) {
  Server srv({});
  const Server::Stats before = srv.stats();
  constexpr int kFlood = 1100;
  int opened[2], release[2];
  ASSERT_EQ(::pipe2(opened, O_CLOEXEC), 0);
  ASSERT_EQ(::pipe2(release, O_CLOEXEC), 0);
  pid_t child = flood(srv.port, kFlood, opened[1], release[0], release[1]);
  ASSERT_GT(child, 0);
  ::close(opened[1]);
  ::close(release[0]);
  int count = 0;
  ASSERT_EQ(::read(opened[0], &count, sizeof count), static_cast<ssize_t>(sizeof count));
  EXPECT_EQ(count, kFlood);

  // While the flood holds its connections: the page loads, again and again, on new
  // connections and on a kept-alive one, and the server holds no more than its cap.
  for (int i = 0; i < 5; ++i) expectPage(srv.port);
  auto kept = pavu::testing::Conn::Open(srv.port);
  ASSERT_TRUE(kept);
  for (int i = 0; i < 3; ++i) {
    auto r = (*kept)->Do("GET", "/");
    ASSERT_TRUE(r) << r.error().Message();
    EXPECT_TRUE(r->body.starts_with(kPageStart));
  }
  const Server::Stats during = srv.stats();
  EXPECT_LE(during.fds, before.fds + kMaxConnections + 2) << "descriptors held for the flood";

  ::close(release[1]);
  int status = 0;
  ::waitpid(child, &status, 0);
  ::close(opened[0]);
  expectPage(srv.port);
}

TEST(PageServerTest, OversizedRequestsAreRefusedBeforeTheyAreBuffered) {
  Server srv({});
  constexpr std::size_t kBig = 48u << 20;
  const std::string host = "Host: 127.0.0.1\r\n";
  const std::string secret = "X-Pavu-Secret: " + srv.secret + "\r\n";
  std::string manyFields;
  while (manyFields.size() < (1u << 20)) manyFields += "X-Filler: " + std::string(100, 'f') + "\r\n";
  struct Case {
    const char* name;
    std::string head;
    std::size_t body;
    bool chunked;
    std::string status;
  };
  const std::string cl = "Content-Length: " + std::to_string(kBig) + "\r\n";
  const Case cases[] = {
      {"POST without the secret", "POST / HTTP/1.1\r\n" + host + cl + "\r\n", kBig, false, "HTTP/1.1 403 Forbidden"},
      {"POST with the secret, body over the limit", "POST / HTTP/1.1\r\n" + host + secret + cl + "\r\n", kBig, false,
       "HTTP/1.1 413 Payload Too Large"},
      {"chunked POST with the secret, body over the limit",
       "POST / HTTP/1.1\r\n" + host + secret + "Transfer-Encoding: chunked\r\n\r\n", kBig, true,
       "HTTP/1.1 413 Payload Too Large"},
      {"GET with a body", "GET / HTTP/1.1\r\n" + host + cl + "\r\n", kBig, false, "HTTP/1.1 413 Payload Too Large"},
      {"POST to the exempt prefix", "POST /static/a HTTP/1.1\r\n" + host + cl + "\r\n", kBig, false,
       "HTTP/1.1 413 Payload Too Large"},
      {"a megabyte of header fields", "GET / HTTP/1.1\r\n" + host + manyFields + "\r\n", 0, false,
       "HTTP/1.1 431 Request Header Fields Too Large"},
      {"POST with the secret within the limit",
       "POST /in HTTP/1.1\r\n" + host + secret + "Content-Length: 65536\r\nConnection: close\r\n\r\n", 65536, false,
       "HTTP/1.1 200 OK"},
  };
  expectPage(srv.port);
  srv.resetPeak();
  const long base = srv.stats().peakRssKb;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string answer = pushRequest(srv.port, c.head, c.body, c.chunked);
    EXPECT_EQ(statusLine(answer), c.status);
    if (c.status.ends_with("200 OK")) {
      EXPECT_TRUE(answer.ends_with("POST /in 65536")) << answer;
    }
  }
  const long grown = srv.stats().peakRssKb - base;
  EXPECT_LT(grown, 16 * 1024) << "the server's peak memory grew by " << grown << " kB";
  expectPage(srv.port);
}

TEST(PageServerTest, SlowAndIdleConnectionsAreClosedAfterTheReadTimeout) {
  Server srv({"--read-timeout-ms", "300"});
  const std::string slowHead = "GET / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Slow: " + std::string(200, 's') + "\r\n\r\n";
  const std::string slowBody = "POST / HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Pavu-Secret: " + srv.secret +
                               "\r\nContent-Length: 1000\r\n\r\n";
  {
    SCOPED_TRACE("silent after connecting");
    int fd = connectTo(srv.port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(closedWithin(fd, 5s));
    ::close(fd);
  }
  {
    SCOPED_TRACE("a head trickled a byte at a time");
    int fd = connectTo(srv.port);
    ASSERT_GE(fd, 0);
    EXPECT_TRUE(closedWithin(fd, 5s, slowHead));
    ::close(fd);
  }
  {
    SCOPED_TRACE("a body trickled a byte at a time");
    int fd = connectTo(srv.port);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::send(fd, slowBody.data(), slowBody.size(), MSG_NOSIGNAL), static_cast<ssize_t>(slowBody.size()));
    EXPECT_TRUE(closedWithin(fd, 5s, std::string(1000, 'b')));
    ::close(fd);
  }
  {
    SCOPED_TRACE("kept alive and idle after an answer");
    auto kept = pavu::testing::Conn::Open(srv.port);
    ASSERT_TRUE(kept);
    auto r = (*kept)->Do("GET", "/");
    ASSERT_TRUE(r) << r.error().Message();
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE((*kept)->Do("GET", "/")) << "the idle connection was still open";
  }
  expectPage(srv.port);  // a prompt request is served within the time-out
}

TEST(PageServerTest, AServerThatCanMakeNoThreadKeepsAccepting) {
  // Root is not held to RLIMIT_NPROC: the server runs as another user then.
  std::vector<std::string> args{"--no-new-threads"};
  if (::geteuid() == 0) {
    args.insert(args.end(), {"--uid", std::to_string(kOtherUser)});
  }
  Server srv(args);
  if (!srv.threadsDenied) GTEST_SKIP() << "RLIMIT_NPROC does not stop thread creation here";

  // A WebSocket session needs threads of its own: it is refused, and nothing else is.
  auto ws = pavu::testing::WsClient::Dial(srv.port, "/ws?secret=" + srv.secret);
  if (ws) {
    EXPECT_FALSE((*ws)->Read());
  }
  for (int i = 0; i < 20; ++i) expectPage(srv.port);
  std::vector<std::future<bool>> parallel;
  for (int i = 0; i < 8; ++i) {
    parallel.push_back(std::async(std::launch::async, [&] {
      auto r = pavu::testing::Do(srv.port, "GET", "/");
      return r && r->status == 200 && r->body.starts_with(kPageStart);
    }));
  }
  for (auto& f : parallel) EXPECT_TRUE(f.get());
}

}  // namespace
