#include "auth/peer_owner.h"

#include <netinet/in.h>
#include <sys/socket.h>

#include <cstdint>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string>

#include <fmt/format.h>

namespace tavro::auth {
namespace {

// An address and port as the kernel's tables print them: each 32-bit word of the address in
// the machine's byte order, then the port, in upper-case hexadecimal.
std::string tableForm(const sockaddr_storage& a) {
  if (a.ss_family == AF_INET) {
    const auto& in = reinterpret_cast<const sockaddr_in&>(a);
    std::uint32_t word = 0;
    std::memcpy(&word, &in.sin_addr, sizeof word);
    return fmt::format("{:08X}:{:04X}", word, ntohs(in.sin_port));
  }
  const auto& in6 = reinterpret_cast<const sockaddr_in6&>(a);
  std::string out;
  for (int i = 0; i < 4; ++i) {
    std::uint32_t word = 0;
    std::memcpy(&word, reinterpret_cast<const unsigned char*>(&in6.sin6_addr) + 4 * i, sizeof word);
    out += fmt::format("{:08X}", word);
  }
  return out + fmt::format(":{:04X}", ntohs(in6.sin6_port));
}

}  // namespace

std::optional<uid_t> PeerOwner(int fd) {
  sockaddr_storage local{}, peer{};
  socklen_t len = sizeof local;
  if (::getsockname(fd, reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  len = sizeof peer;
  if (::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &len) != 0) return std::nullopt;
  if (local.ss_family != peer.ss_family || (local.ss_family != AF_INET && local.ss_family != AF_INET6)) {
    return std::nullopt;
  }
  // The peer's own socket is the row whose local end is our peer and whose remote end is us.
  const std::string wantLocal = tableForm(peer);
  const std::string wantRemote = tableForm(local);
  std::ifstream table(local.ss_family == AF_INET ? "/proc/net/tcp" : "/proc/net/tcp6");
  std::string line;
  std::getline(table, line);  // the heading
  while (std::getline(table, line)) {
    std::istringstream fields(line);
    std::string slot, localAddr, remoteAddr, state, queues, timer, retransmits;
    uid_t uid = 0;
    if (!(fields >> slot >> localAddr >> remoteAddr >> state >> queues >> timer >> retransmits >> uid)) continue;
    if (localAddr == wantLocal && remoteAddr == wantRemote) return uid;
  }
  return std::nullopt;
}

}  // namespace tavro::auth
