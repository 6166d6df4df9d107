// The call-back server's system pieces, one half per system (sockets_linux.cpp,
// sockets_windows.cpp): sockets kept from child processes, listeners nobody else can bind
// over, and which local user is at the other end of a loopback connection.
#pragma once

#include <cstdint>
#include <optional>

namespace tavro::auth {

// A socket as asio's native_handle() gives it.
#ifdef _WIN32
using NativeSocket = std::uintptr_t;
#else
using NativeSocket = int;
#endif

// Keeps a socket from child processes: close-on-exec on Linux, not inheritable on Windows
// (asio makes its sockets without either).
void KeepFromChildren(NativeSocket s);

// Readies an opened listener before its bind: kept from children and, on Windows, bound for
// its own use alone (SO_EXCLUSIVEADDRUSE), so that no other process can bind the same address
// and port over it, as Linux refuses on its own. 0, or the system's error code when the
// option cannot be set.
int PrepareListener(NativeSocket s);

// Whether the peer of the connected loopback socket s is known to run as another local user
// than this process: read from the kernel's socket tables on Linux (/proc/net/tcp, tcp6),
// from the TCP table's owning process and that process's user on Windows. False when that
// cannot be told (the peer's socket is not listed).
bool PeerIsAnotherUser(NativeSocket s);

#ifdef _WIN32
// The id of the process that owns the peer's end of the loopback socket s, when the system's
// TCP table lists that end (0 when it lists it without its process).
std::optional<unsigned long> PeerProcessId(NativeSocket s);
// Whether process pid runs as another user than this process: true unless its user can be
// read and is ours.
bool RunsAsAnotherUser(unsigned long pid);
#endif

}  // namespace tavro::auth
