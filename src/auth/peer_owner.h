// Which local user owns the other end of a loopback TCP connection, read from the kernel's
// socket tables (/proc/net/tcp, /proc/net/tcp6).
#pragma once

#include <sys/types.h>

#include <optional>

namespace tavro::auth {

// The user id owning the peer socket of the connected socket fd, when the peer is on this
// machine and its socket is listed; nullopt when that cannot be told.
std::optional<uid_t> PeerOwner(int fd);

}  // namespace tavro::auth
