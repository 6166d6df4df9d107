// Test support: the descriptors a process holds, for tests of what child processes inherit.
// Header-only, so that small stand-in programs can use it without the test runtime.
#pragma once

#include <arpa/inet.h>
#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <cstdlib>
#include <string>
#include <vector>

namespace tavro::testing {

// This process's open descriptors in ascending order, without the one used to list them.
inline std::vector<int> DescriptorList() {
  std::vector<int> fds;
  DIR* d = ::opendir("/proc/self/fd");
  if (d == nullptr) return fds;
  const int listing = ::dirfd(d);
  while (const dirent* e = ::readdir(d)) {
    if (e->d_name[0] == '.') continue;
    const int fd = std::atoi(e->d_name);
    if (fd != listing) fds.push_back(fd);
  }
  ::closedir(d);
  std::sort(fds.begin(), fds.end());
  return fds;
}

// The same separated by spaces ("0 1 2").
inline std::string OpenDescriptors() {
  std::string out;
  for (int fd : DescriptorList()) out += (out.empty() ? "" : " ") + std::to_string(fd);
  return out;
}

enum class Side { kServer, kClient };

// This process's IPv4 sockets on `port` (kServer: bound to it, the listener and the accepted
// connections; kClient: connected to it), each as its descriptor followed by "!" when it
// lacks close-on-exec ("7 9!"), in ascending order.
inline std::string SocketsOnPort(int port, Side side) {
  std::string out;
  for (int fd : DescriptorList()) {
    sockaddr_in a{};
    socklen_t len = sizeof a;
    const int r = side == Side::kServer ? ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len)
                                        : ::getpeername(fd, reinterpret_cast<sockaddr*>(&a), &len);
    if (r != 0 || a.sin_family != AF_INET || ntohs(a.sin_port) != port) continue;
    const int flags = ::fcntl(fd, F_GETFD);
    out += (out.empty() ? "" : " ") + std::to_string(fd) + ((flags & FD_CLOEXEC) != 0 ? "" : "!");
  }
  return out;
}

}  // namespace tavro::testing
