// The Linux half of auth/sockets.h: close-on-exec through fcntl, the peer's user from
// PeerOwner (the kernel's socket tables).
#include "auth/sockets.h"

#include <fcntl.h>
#include <unistd.h>

#include "auth/peer_owner.h"

namespace tavro::auth {

void KeepFromChildren(NativeSocket s) { ::fcntl(s, F_SETFD, FD_CLOEXEC); }

int PrepareListener(NativeSocket s) {
  KeepFromChildren(s);
  return 0;
}

bool PeerIsAnotherUser(NativeSocket s) {
  auto owner = PeerOwner(s);
  return owner && *owner != ::geteuid();
}

}  // namespace tavro::auth
