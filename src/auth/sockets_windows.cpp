// The Windows half of auth/sockets.h. The peer's user: the row of the system's TCP table
// (GetExtendedTcpTable) whose local end is our peer and whose remote end is us names the
// process that owns the peer's socket; its token's user is compared with ours. A peer whose
// process is listed but whose user cannot be read (another user's process, whose token this
// one may not open) counts as another user; one listed without its process cannot be told.
#include "auth/sockets.h"

#include <windows.h>
#include <iphlpapi.h>
#include <winsock2.h>
#include <ws2tcpip.h>

#include <cstring>
#include <vector>

namespace tavro::auth {
namespace {

// The system's TCP table of the family with owning processes (connections only).
std::vector<char> tcpTable(ULONG family) {
  std::vector<char> buf;
  DWORD size = 0;
  for (int tries = 0; tries < 5; ++tries) {
    const DWORD rc = ::GetExtendedTcpTable(buf.empty() ? nullptr : buf.data(), &size, FALSE, family,
                                           TCP_TABLE_OWNER_PID_CONNECTIONS, 0);
    if (rc == NO_ERROR) return buf;
    if (rc != ERROR_INSUFFICIENT_BUFFER) return {};
    buf.resize(size + 4096);  // connections may come meanwhile
    size = static_cast<DWORD>(buf.size());
  }
  return {};
}

// Table ports hold the network-order port in their low 16 bits.
bool samePort(DWORD tablePort, u_short netPort) { return static_cast<u_short>(tablePort & 0xFFFF) == netPort; }

// The user of a process token, compared with ours; nullopt when it cannot be read.
std::optional<bool> sameUserAs(HANDLE process) {
  auto userOf = [](HANDLE proc, std::vector<char>& buf) -> PSID {
    HANDLE token = nullptr;
    if (!::OpenProcessToken(proc, TOKEN_QUERY, &token)) return nullptr;
    DWORD size = 0;
    ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
    buf.resize(size);
    const bool ok = size != 0 && ::GetTokenInformation(token, TokenUser, buf.data(), size, &size);
    ::CloseHandle(token);
    return ok ? reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid : nullptr;
  };
  std::vector<char> theirs, mine;
  PSID them = userOf(process, theirs);
  PSID me = userOf(::GetCurrentProcess(), mine);
  if (them == nullptr || me == nullptr) return std::nullopt;
  return ::EqualSid(them, me) != FALSE;
}

}  // namespace

void KeepFromChildren(NativeSocket s) { ::SetHandleInformation(reinterpret_cast<HANDLE>(s), HANDLE_FLAG_INHERIT, 0); }

int PrepareListener(NativeSocket s) {
  KeepFromChildren(s);
  BOOL on = TRUE;
  if (::setsockopt(static_cast<SOCKET>(s), SOL_SOCKET, SO_EXCLUSIVEADDRUSE, reinterpret_cast<const char*>(&on),
                   sizeof on) != 0) {
    return ::WSAGetLastError();
  }
  return 0;
}

std::optional<unsigned long> PeerProcessId(NativeSocket s) {
  sockaddr_storage local{}, peer{};
  int len = sizeof local;
  if (::getsockname(static_cast<SOCKET>(s), reinterpret_cast<sockaddr*>(&local), &len) != 0) return std::nullopt;
  len = sizeof peer;
  if (::getpeername(static_cast<SOCKET>(s), reinterpret_cast<sockaddr*>(&peer), &len) != 0) return std::nullopt;
  if (local.ss_family != peer.ss_family) return std::nullopt;
  // The peer's own socket is the row whose local end is our peer and whose remote end is us.
  if (local.ss_family == AF_INET) {
    const auto& me = reinterpret_cast<const sockaddr_in&>(local);
    const auto& them = reinterpret_cast<const sockaddr_in&>(peer);
    const std::vector<char> buf = tcpTable(AF_INET);
    if (buf.empty()) return std::nullopt;
    const auto* table = reinterpret_cast<const MIB_TCPTABLE_OWNER_PID*>(buf.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCPROW_OWNER_PID& row = table->table[i];
      if (row.dwLocalAddr == them.sin_addr.s_addr && samePort(row.dwLocalPort, them.sin_port) &&
          row.dwRemoteAddr == me.sin_addr.s_addr && samePort(row.dwRemotePort, me.sin_port)) {
        return row.dwOwningPid;
      }
    }
    return std::nullopt;
  }
  if (local.ss_family == AF_INET6) {
    const auto& me = reinterpret_cast<const sockaddr_in6&>(local);
    const auto& them = reinterpret_cast<const sockaddr_in6&>(peer);
    const std::vector<char> buf = tcpTable(AF_INET6);
    if (buf.empty()) return std::nullopt;
    const auto* table = reinterpret_cast<const MIB_TCP6TABLE_OWNER_PID*>(buf.data());
    for (DWORD i = 0; i < table->dwNumEntries; ++i) {
      const MIB_TCP6ROW_OWNER_PID& row = table->table[i];
      if (std::memcmp(row.ucLocalAddr, &them.sin6_addr, 16) == 0 && samePort(row.dwLocalPort, them.sin6_port) &&
          std::memcmp(row.ucRemoteAddr, &me.sin6_addr, 16) == 0 && samePort(row.dwRemotePort, me.sin6_port)) {
        return row.dwOwningPid;
      }
    }
  }
  return std::nullopt;
}

bool RunsAsAnotherUser(unsigned long pid) {
  if (pid == ::GetCurrentProcessId()) return false;
  HANDLE proc = ::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid);
  if (proc == nullptr) return true;
  const std::optional<bool> same = sameUserAs(proc);
  ::CloseHandle(proc);
  return !same || !*same;
}

bool PeerIsAnotherUser(NativeSocket s) {
  // Process 0 is the idle process, which owns no live socket (Windows names it for
  // connections in TIME_WAIT, wine 8 for every connection): nobody that can be told.
  const auto pid = PeerProcessId(s);
  return pid && *pid != 0 && RunsAsAnotherUser(*pid);
}

}  // namespace tavro::auth
