// The DevTools client against a stand-in DevTools endpoint on loopback.
#include "diag/cdp_client.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <filesystem>
#include <future>
#include <mutex>
#include <thread>
#include <vector>

#include <boost/asio/ip/tcp.hpp>

#include "diag/internal/proxy.h"
#include "fake_devtools.h"
#include "support/test_env.h"

namespace tavro::diag {
namespace {
using nlohmann::json;
using testing::FakeConn;
using testing::FakeDevTools;
using ::testing::HasSubstr;
using ::testing::StartsWith;

TEST(CDPClient, IdsParamsRepliesAndHandshake) {
  std::vector<std::string> wire;
  std::string origin = "unset";
  std::optional<FakeDevTools> server;
  server.emplace([&](FakeConn& c) {
    origin = c.RequestHeader("Origin");
    for (int i = 0; i < 4; ++i) {
      auto m = c.Read();
      if (!m) return;
      wire.push_back(*m);
      const auto id = json::parse(*m)["id"].get<int>();
      switch (id) {
        case 1:  // a stray reply first: nobody waits for id 99
          c.Write(R"({"id":99,"result":{"x":1}})");
          c.Write(R"({"id":1,"result":{"frameId":"F1","n":[1,2]}})");
          c.Write(R"({"id":1,"result":{"second":true}})");  // a second reply is ignored
          break;
        case 2:
          c.Write(R"({"id":2,"result":{"ignored":1},"error":{"code":-32601,"message":"'Nope.x' wasn't found"}})");
          break;
        case 3:
          c.Write(R"({"id":3})");
          break;
        case 5:
          c.Write(R"({"id":5,"result":{"ok":true}})");
          break;
      }
    }
    c.Read();  // the close frame
  });
  CDPClient client;
  ASSERT_TRUE(client.Connect(server->URL(), nullptr));

  auto r1 = client.Send("Page.navigate", json{{"url", "http://127.0.0.1/"}});
  ASSERT_TRUE(r1) << r1.error().Message();
  EXPECT_EQ(json::parse(*r1), json::parse(R"({"frameId":"F1","n":[1,2]})"));

  auto r2 = client.Send("Nope.x", std::nullopt);
  ASSERT_FALSE(r2);
  EXPECT_EQ(r2.error().Message(), "diag: CDP remote error -32601: 'Nope.x' wasn't found");

  auto r3 = client.Send("Network.enable", std::nullopt);
  ASSERT_TRUE(r3);
  EXPECT_EQ(*r3, "");

  // An encoding failure (invalid UTF-8) still consumes an id: the next command carries 5.
  auto bad = client.Send("Runtime.evaluate", json{{"expression", std::string("\xff")}});
  ASSERT_FALSE(bad);
  EXPECT_THAT(bad.error().Message(), StartsWith("diag: CDP marshal command: "));
  auto r5 = client.Send("Runtime.enable", json::object());
  ASSERT_TRUE(r5);
  client.Close();
  server.reset();  // the script has ended
  ASSERT_EQ(wire.size(), 4u);
  EXPECT_EQ(wire[0], R"({"id":1,"method":"Page.navigate","params":{"url":"http://127.0.0.1/"}})");
  EXPECT_EQ(wire[2], R"({"id":3,"method":"Network.enable","params":{}})");
  EXPECT_EQ(json::parse(wire[3])["id"], 5);
  EXPECT_EQ(origin, "");
}

TEST(CDPClient, EventsInOrderWithDefaultsAndBadFramesSkipped) {
  FakeDevTools server([](FakeConn& c) {
    c.Write(R"({"method":"A.one","params":{"n":1}})");
    c.Write(R"({"method":"A.noParams"})");
    c.Write(R"(not json)");
    c.Write(R"({"id":"seven"})");
    c.Write(R"({"other":1})");  // neither id nor method
    c.Write(R"({"method":"A.last","params":{"n":3}})");
    c.Read();
  });
  std::mutex mu;
  std::vector<std::pair<std::string, json>> events;
  std::promise<void> last;
  CDPClient client;
  ASSERT_TRUE(client.Connect(server.URL(), [&](const std::string& m, const json& p) {
    std::lock_guard lock(mu);
    events.emplace_back(m, p);
    if (m == "A.last") last.set_value();
  }));
  ASSERT_EQ(last.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  client.Close();
  std::lock_guard lock(mu);
  ASSERT_EQ(events.size(), 3u);
  EXPECT_EQ(events[0].first, "A.one");
  EXPECT_EQ(events[1].first, "A.noParams");
  EXPECT_EQ(events[1].second, json::object());
  EXPECT_EQ(events[2].second["n"], 3);
}

TEST(CDPClient, ConnectionLostFailsEveryWaiter) {
  FakeDevTools server([](FakeConn& c) {
    c.Read();
    c.Read();  // both commands are in; answer neither
    c.Drop();
  });
  CDPClient client;
  ASSERT_TRUE(client.Connect(server.URL(), nullptr));
  auto a = std::async(std::launch::async, [&] { return client.Send("A.wait", std::nullopt); });
  auto b = std::async(std::launch::async, [&] { return client.Send("B.wait", std::nullopt); });
  for (auto* f : {&a, &b}) {
    auto r = f->get();
    ASSERT_FALSE(r);
    EXPECT_THAT(r.error().Message(), StartsWith("diag: CDP connection closed: "));
    EXPECT_NE(r.error().Cause(), nullptr);
  }
  // The client is not marked closed: a later command fails on the write or waits for Close.
  auto later = std::async(std::launch::async, [&] { return client.Send("C.late", std::nullopt); });
  if (later.wait_for(std::chrono::milliseconds(300)) == std::future_status::timeout) {
    client.Close();
    EXPECT_THAT(later.get().error().Message(), HasSubstr("closed while awaiting reply id=3"));
  } else {
    EXPECT_THAT(later.get().error().Message(), StartsWith("diag: CDP write: "));
  }
  client.Close();
}

TEST(CDPClient, CloseWakesWaitersAndSendsNormalClosure) {
  std::optional<int> closeCode;
  std::optional<FakeDevTools> server;
  server.emplace([&](FakeConn& c) {
    c.Read();  // never answered
    c.Read();
    closeCode = c.CloseCode();
  });
  CDPClient client;
  ASSERT_TRUE(client.Connect(server->URL(), nullptr));
  auto waiting = std::async(std::launch::async, [&] { return client.Send("A.wait", std::nullopt); });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  client.Close();
  auto r = waiting.get();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "diag: CDP client closed while awaiting reply id=1");
  client.Close();  // a second Close does nothing
  auto after = client.Send("B.x", std::nullopt);
  EXPECT_EQ(after.error().Message(), "diag: CDP client is closed");
  server.reset();
  EXPECT_EQ(closeCode, 1000);
}

TEST(CDPClient, CloseWithoutConnectAndCloseRacingSends) {
  CDPClient never;
  never.Close();
  EXPECT_EQ(never.Send("A.x", std::nullopt).error().Message(), "diag: CDP client is closed");

  // Many senders against a server that answers everything while Close comes in the middle:
  // every Send ends, with its reply or one of the client's errors.
  FakeDevTools server([](FakeConn& c) {
    while (auto m = c.Read()) {
      c.Write(json{{"id", json::parse(*m)["id"]}, {"result", json::object()}}.dump());
    }
  });
  CDPClient client;
  ASSERT_TRUE(client.Connect(server.URL(), nullptr));
  std::vector<std::future<void>> senders;
  for (int t = 0; t < 4; ++t) {
    senders.push_back(std::async(std::launch::async, [&] {
      for (int i = 0; i < 200; ++i) {
        auto r = client.Send("A.echo", std::nullopt);
        if (!r) {
          EXPECT_THAT(r.error().Message(), StartsWith("diag: CDP "));
          return;
        }
      }
    }));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(20));
  client.Close();
  for (auto& s : senders) s.get();
}

TEST(CDPClient, CloseFromTheEventCallbackDoesNotWaitForItself) {
  FakeDevTools server([](FakeConn& c) {
    c.Write(R"({"method":"A.closeNow"})");
    c.Read();
  });
  std::promise<std::chrono::steady_clock::duration> took;
  CDPClient client;
  ASSERT_TRUE(client.Connect(server.URL(), [&](const std::string&, const json&) {
    const auto t0 = std::chrono::steady_clock::now();
    client.Close();
    took.set_value(std::chrono::steady_clock::now() - t0);
  }));
  auto f = took.get_future();
  ASSERT_EQ(f.wait_for(std::chrono::seconds(10)), std::future_status::ready);
  EXPECT_LT(f.get(), std::chrono::milliseconds(500));
}

// An event message of exactly n bytes.
std::string eventOfSize(const std::string& method, std::size_t n) {
  const std::string head = R"({"method":")" + method + R"(","params":{"pad":")";
  const std::string tail = R"("}})";
  return head + std::string(n - head.size() - tail.size(), 'x') + tail;
}

TEST(CDPClient, MessagesOverTheCapAreDroppedCountedAndReadingGoesOn) {
  constexpr std::size_t kCap = 4096;
  std::string badReply, lastCommand;
  std::optional<FakeDevTools> server;
  server.emplace([&](FakeConn& c) {
    c.Write(eventOfSize("A.first", 100));
    c.Write(eventOfSize("A.exact", kCap));  // at the cap: delivered
    c.Write(eventOfSize("A.over", kCap + 1));
    c.WriteFragmented(eventOfSize("A.fragments", 3 * kCap + 100), 1000);
    c.Write(eventOfSize("A.huge", 3 * 1024 * 1024));  // several read pieces
    auto first = c.Read();
    if (!first) return;
    const auto id = json::parse(*first)["id"].get<int>();
    c.Write(R"({"id":)" + std::to_string(id) + R"(,"result":{"body":")" + std::string(2 * kCap, 'b') + R"("}})");
    auto second = c.Read();
    if (!second) return;
    lastCommand = *second;
    c.Write(R"({"id":)" + std::to_string(json::parse(*second)["id"].get<int>()) + R"(,"result":{"ok":true}})");
    c.Write(eventOfSize("A.last", 200));
    c.Read();
  });
  std::mutex mu;
  std::vector<std::string> methods;
  std::promise<void> last;
  CDPClient client;
  client.SetMaxMessageBytes(kCap);
  ASSERT_TRUE(client.Connect(server->URL(), [&](const std::string& m, const json&) {
    std::lock_guard lock(mu);
    methods.push_back(m);
    if (m == "A.last") last.set_value();
  }));
  // A reply over the cap fails its command instead of leaving it waiting.
  auto big = client.Send("Network.getResponseBody", std::nullopt);
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Message(), "diag: CDP reply id=1 dropped: over 4096 bytes");
  auto ok = client.Send("Runtime.enable", std::nullopt);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(json::parse(*ok), json::parse(R"({"ok":true})"));
  ASSERT_EQ(last.get_future().wait_for(std::chrono::seconds(10)), std::future_status::ready);
  client.Close();
  server.reset();
  std::lock_guard lock(mu);
  EXPECT_EQ(methods, (std::vector<std::string>{"A.first", "A.exact", "A.last"}));
  EXPECT_EQ(client.DroppedMessages(), 4u);
  EXPECT_EQ(json::parse(lastCommand)["id"], 2);
}

// The client's sockets connected to port (its own descriptors for the connection).
std::vector<int> socketsConnectedTo(int port) {
  std::vector<int> out;
  for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd")) {
    const int fd = std::stoi(e.path().filename().string());
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) == 0 && peer.sin_family == AF_INET &&
        ntohs(peer.sin_port) == port) {
      out.push_back(fd);
    }
  }
  return out;
}

TEST(CDPClient, CloseNeverShutsADescriptorItNoLongerOwns) {
  // The browser ends the connection with a close frame; the WebSocket layer then closes the
  // socket, and its number is free for the next file this process opens.
  // It closes only once the test has found the client's socket, which would be gone otherwise.
  std::promise<void> listed;
  std::shared_future<void> listedFuture = listed.get_future().share();
  FakeDevTools server([listedFuture](FakeConn& c) {
    (void)listedFuture.wait_for(std::chrono::seconds(10));
    c.Close();
  });
  CDPClient client;
  ASSERT_TRUE(client.Connect(server.URL(), nullptr));
  const std::vector<int> fds = socketsConnectedTo(server.Port());
  listed.set_value();
  ASSERT_FALSE(fds.empty());
  for (int fd : fds) EXPECT_NE(::fcntl(fd, F_GETFD) & FD_CLOEXEC, 0) << "inheritable: " << fd;
  int freed = -1;
  for (int i = 0; i < 500 && freed < 0; ++i) {
    for (int fd : fds) {
      if (::fcntl(fd, F_GETFD) == -1 && errno == EBADF) freed = fd;
    }
    if (freed < 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  ASSERT_GE(freed, 0) << "the connection's socket was not closed";

  // An unrelated connection gets that number.
  int pair[2];
  ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
  int other = pair[0], peer = pair[1];
  if (peer == freed) std::swap(other, peer);
  if (other != freed) {
    ASSERT_EQ(::dup3(other, freed, O_CLOEXEC), freed);
    ::close(other);
    other = freed;
  }
  client.Close();
  client.Close();

  // It still carries data both ways.
  char got = 0;
  EXPECT_EQ(::send(other, "x", 1, MSG_NOSIGNAL), 1);
  EXPECT_EQ(::recv(peer, &got, 1, 0), 1);
  EXPECT_EQ(got, 'x');
  EXPECT_EQ(::send(peer, "y", 1, MSG_NOSIGNAL), 1);
  EXPECT_EQ(::recv(other, &got, 1, 0), 1);
  EXPECT_EQ(got, 'y');
  ::close(other);
  ::close(peer);
}

TEST(CDPClient, DialFailures) {
  // Nothing listens on a port just released.
  boost::asio::io_context ioc;
  boost::asio::ip::tcp::acceptor probe(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const int freePort = probe.local_endpoint().port();
  probe.close();
  const std::string refused = "ws://127.0.0.1:" + std::to_string(freePort) + "/devtools/page/X";
  CDPClient a;
  auto ra = a.Connect(refused, nullptr);
  ASSERT_FALSE(ra);
  EXPECT_THAT(ra.error().Message(), StartsWith("diag: CDP dial " + refused + ": "));

  // A listener that accepts but never answers the handshake hits the handshake bound.
  boost::asio::ip::tcp::acceptor silent(ioc, {boost::asio::ip::make_address("127.0.0.1"), 0});
  const std::string url = "ws://127.0.0.1:" + std::to_string(silent.local_endpoint().port()) + "/x";
  CDPClient b;
  b.SetHandshakeTimeout(std::chrono::milliseconds(200));
  const auto t0 = std::chrono::steady_clock::now();
  auto rb = b.Connect(url, nullptr);
  ASSERT_FALSE(rb);
  EXPECT_THAT(rb.error().Message(), HasSubstr("handshake not complete within 200 ms"));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
}

TEST(CDPClientProxy, ChoiceFromEnvironment) {
  struct Case {
    const char* proxy;
    const char* noProxy;
    const char* host;
    std::optional<std::string> want;  // "host:port|auth", or none for direct
  } cases[] = {
      {"http://proxy.lan:3128", nullptr, "127.0.0.1", std::nullopt},
      {"http://proxy.lan:3128", nullptr, "localhost", std::nullopt},
      {"http://proxy.lan:3128", nullptr, "::1", std::nullopt},
      {"http://proxy.lan:3128", nullptr, "devtools.example", "proxy.lan:3128|"},
      {"proxy.lan", nullptr, "devtools.example", "proxy.lan:80|"},
      {"http://u:p@proxy.lan:8080", nullptr, "10.1.2.3", "proxy.lan:8080|Basic dTpw"},
      {"http://proxy.lan:3128", "example", "devtools.example", std::nullopt},
      {"http://proxy.lan:3128", ".example", "devtools.example", std::nullopt},
      {"http://proxy.lan:3128", "other.example", "devtools.example", "proxy.lan:3128|"},
      {"http://proxy.lan:3128", "10.0.0.0/8", "10.1.2.3", std::nullopt},
      {"http://proxy.lan:3128", "*", "devtools.example", std::nullopt},
      {"http://proxy.lan:3128", "devtools.example:9999", "devtools.example", "proxy.lan:3128|"},
      {nullptr, nullptr, "devtools.example", std::nullopt},
  };
  for (const auto& c : cases) {
    tavro::testing::ScopedEnv p("HTTP_PROXY", c.proxy), p2("http_proxy", nullptr),
        n("NO_PROXY", c.noProxy), n2("no_proxy", nullptr);
    auto r = detail::ProxyForWebSocket(c.host, "9222");
    ASSERT_TRUE(r) << r.error().Message();
    std::optional<std::string> got;
    if (*r) got = (*r)->host + ":" + (*r)->port + "|" + (*r)->authorization;
    EXPECT_EQ(got, c.want) << c.host << " via " << (c.proxy ? c.proxy : "-") << " no_proxy "
                           << (c.noProxy ? c.noProxy : "-");
  }
  tavro::testing::ScopedEnv socks("HTTP_PROXY", "socks5://127.0.0.1:1080");
  EXPECT_FALSE(detail::ProxyForWebSocket("devtools.example", "9222"));
}

}  // namespace
}  // namespace tavro::diag
