// The call-back server's Windows pieces against the system's own tables and sockets: the
// peer's owning process found for connections from this process and from another one (IPv4
// and IPv6), and listeners no other socket can bind over.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <string>

#include <gtest/gtest.h>

#include "auth/callback_server.h"
#include "auth/sockets.h"
#include "base/channel.h"
#include "platform/process.h"
#include "support/test_env.h"

namespace tavro::auth {
namespace {

struct Winsock {
  Winsock() {
    WSADATA wsa;
    EXPECT_EQ(::WSAStartup(MAKEWORD(2, 2), &wsa), 0);
  }
  ~Winsock() { ::WSACleanup(); }
};

// Wine 8.0's TCP table lists the connections but names no owning process (0 on every row), so
// the peer's process is not told there and the sign-in lets it in, as on Linux without the
// kernel's socket tables. The rows are still found; the process ids are compared on Windows.
constexpr const char* kNoOwners = "the system's TCP table names no owning process here (wine 8.0)";

struct Loopback {
  int family;
  const char* text;
};
constexpr Loopback kLoopbacks[] = {{AF_INET, "127.0.0.1"}, {AF_INET6, "::1"}};

sockaddr_storage loopbackAddress(int family, int port, int& len) {
  sockaddr_storage a{};
  if (family == AF_INET) {
    auto& in = reinterpret_cast<sockaddr_in&>(a);
    in.sin_family = AF_INET;
    in.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    in.sin_port = htons(static_cast<u_short>(port));
    len = sizeof in;
  } else {
    auto& in6 = reinterpret_cast<sockaddr_in6&>(a);
    in6.sin6_family = AF_INET6;
    in6.sin6_addr = in6addr_loopback;
    in6.sin6_port = htons(static_cast<u_short>(port));
    len = sizeof in6;
  }
  return a;
}

// A listener on the family's loopback address at a port the system chooses; INVALID_SOCKET
// when the machine has no such loopback.
SOCKET listenOn(int family, int& port) {
  const SOCKET s = ::socket(family, SOCK_STREAM, IPPROTO_TCP);
  int len = 0;
  sockaddr_storage a = loopbackAddress(family, 0, len);
  if (s == INVALID_SOCKET || ::bind(s, reinterpret_cast<sockaddr*>(&a), len) != 0 || ::listen(s, 4) != 0) {
    if (s != INVALID_SOCKET) ::closesocket(s);
    return INVALID_SOCKET;
  }
  len = sizeof a;
  ::getsockname(s, reinterpret_cast<sockaddr*>(&a), &len);
  port = ntohs(family == AF_INET ? reinterpret_cast<sockaddr_in&>(a).sin_port
                                 : reinterpret_cast<sockaddr_in6&>(a).sin6_port);
  return s;
}

TEST(WindowsPeerOwner, APeerInThisProcessIsThisUser) {
  Winsock ws;
  bool unnamed = false;
  for (const Loopback& l : kLoopbacks) {
    SCOPED_TRACE(l.text);
    int port = 0;
    const SOCKET listener = listenOn(l.family, port);
    if (listener == INVALID_SOCKET) continue;  // no loopback of this family
    const SOCKET client = ::socket(l.family, SOCK_STREAM, IPPROTO_TCP);
    int len = 0;
    sockaddr_storage a = loopbackAddress(l.family, port, len);
    ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&a), len), 0);
    const SOCKET server = ::accept(listener, nullptr, nullptr);
    ASSERT_NE(server, INVALID_SOCKET);
    EXPECT_FALSE(PeerIsAnotherUser(server));
    // A listener has no peer: nothing can be told, so nothing is refused.
    EXPECT_EQ(PeerProcessId(listener), std::nullopt);
    EXPECT_FALSE(PeerIsAnotherUser(listener));
    const auto serverPeer = PeerProcessId(server), clientPeer = PeerProcessId(client);
    for (SOCKET s : {server, client, listener}) ::closesocket(s);
    ASSERT_TRUE(serverPeer) << "the peer's end is not in the TCP table";
    ASSERT_TRUE(clientPeer) << "the peer's end is not in the TCP table";
    if (*serverPeer == 0) {
      unnamed = true;
      continue;
    }
    EXPECT_EQ(*serverPeer, ::GetCurrentProcessId());
    EXPECT_EQ(*clientPeer, ::GetCurrentProcessId());
  }
  if (unnamed) GTEST_SKIP() << kNoOwners;
}

// The browser in a process of its own, run as this user: its process is found, and it is not
// another user.
TEST(WindowsPeerOwner, APeerInAnotherProcessOfThisUserIsFoundAndLetIn) {
  Winsock ws;
  bool unnamed = false;
  for (const Loopback& l : kLoopbacks) {
    SCOPED_TRACE(l.text);
    int port = 0;
    const SOCKET listener = listenOn(l.family, port);
    if (listener == INVALID_SOCKET) continue;
    auto p = platform::Process::Prepare({.path = WIN_CONNECT,
                                         .args = {l.text, std::to_string(port)},
                                         .stdinMode = platform::Stdio::kPipe,
                                         .stdoutMode = platform::Stdio::kPipe,
                                         .stderrMode = platform::Stdio::kNull});
    ASSERT_TRUE(p) << p.error().Message();
    auto& child = **p;
    ASSERT_TRUE(child.Start());
    std::string line;
    char c = 0;
    while (child.Stdout().Read(std::span<char>(&c, 1)).value_or(0) == 1 && c != '\n') {
      if (c != '\r') line.push_back(c);
    }
    ASSERT_EQ(line, "connected");
    const SOCKET server = ::accept(listener, nullptr, nullptr);
    ASSERT_NE(server, INVALID_SOCKET);
    const auto peer = PeerProcessId(server);
    EXPECT_FALSE(PeerIsAnotherUser(server));
    // The user comparison itself, whatever the table says.
    EXPECT_FALSE(RunsAsAnotherUser(static_cast<unsigned long>(child.Pid())));
    EXPECT_FALSE(RunsAsAnotherUser(::GetCurrentProcessId()));
    child.CloseStdin();
    auto ended = child.Wait();
    ASSERT_TRUE(ended);
    EXPECT_TRUE(ended->Success()) << ended->String();
    ::closesocket(server);
    ::closesocket(listener);
    ASSERT_TRUE(peer) << "the peer's end is not in the TCP table";
    if (*peer == 0) {
      unnamed = true;
      continue;
    }
    EXPECT_EQ(*peer, static_cast<unsigned long>(child.Pid()));
  }
  if (unnamed) GTEST_SKIP() << kNoOwners;
}

// No socket, of this process or another, can bind the call-back's address and port over it,
// not even with SO_REUSEADDR (which Windows would otherwise allow).
TEST(WindowsCallbackServer, NoOtherSocketCanBindOverItsPorts) {
  Winsock ws;
  Channel<std::string> codes(1);
  auto server = CallbackServer::Start(codes);
  ASSERT_TRUE(server) << server.error().Message();
  const int port = (*server)->Port();
  for (const Loopback& l : kLoopbacks) {
    SCOPED_TRACE(l.text);
    const SOCKET s = ::socket(l.family, SOCK_STREAM, IPPROTO_TCP);
    ASSERT_NE(s, INVALID_SOCKET);
    BOOL on = TRUE;
    ::setsockopt(s, SOL_SOCKET, SO_REUSEADDR, reinterpret_cast<const char*>(&on), sizeof on);
    if (l.family == AF_INET6) ::setsockopt(s, IPPROTO_IPV6, IPV6_V6ONLY, reinterpret_cast<const char*>(&on), sizeof on);
    int len = 0;
    sockaddr_storage a = loopbackAddress(l.family, port, len);
    const int rc = ::bind(s, reinterpret_cast<sockaddr*>(&a), len);
    const int err = ::WSAGetLastError();
    ::closesocket(s);
    if (rc != 0 && err == WSAEADDRNOTAVAIL) continue;  // no loopback of this family
    EXPECT_NE(rc, 0) << "bound over the call-back's port";
    EXPECT_TRUE(err == WSAEADDRINUSE || err == WSAEACCES) << err;
  }
}

}  // namespace
}  // namespace tavro::auth
