// A loopback client in a process of its own: win_connect <address> <port> connects (IPv4 or
// IPv6 address), prints "connected" (or "failed") and keeps the connection until its standard
// input ends.
#include <windows.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstdio>
#include <cstdlib>
#include <iostream>
#include <string>

int main(int argc, char** argv) {
  if (argc != 3) return 2;
  WSADATA wsa;
  if (::WSAStartup(MAKEWORD(2, 2), &wsa) != 0) return 3;
  addrinfo hints{};
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_NUMERICSERV;
  addrinfo* found = nullptr;
  if (::getaddrinfo(argv[1], argv[2], &hints, &found) != 0) return 4;
  const SOCKET s = ::socket(found->ai_family, SOCK_STREAM, IPPROTO_TCP);
  const bool ok = s != INVALID_SOCKET && ::connect(s, found->ai_addr, static_cast<int>(found->ai_addrlen)) == 0;
  ::freeaddrinfo(found);
  std::printf("%s\n", ok ? "connected" : "failed");
  std::fflush(stdout);
  for (std::string line; std::getline(std::cin, line);) {
  }
  return ok ? 0 : 1;
}
