/*
 * Works out how far a file can still grow: the free blocks of its folder's filesystem give the
 * starting figure, and the user's quota and the process's file-size limit can only lower it. One
 * folder descriptor serves both the filesystem and the quota query. A quota or limit that is unset
 * or cannot be read leaves the figure alone.
 */
#include "helper/room.h"

#include <fcntl.h>
#include <sys/quota.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

namespace tavro::helper {

namespace {

// The user's block quota on the filesystem of the open folder dirFd: the hard limit less
// what is used; nullopt without a quota (or a kernel that cannot be asked by descriptor).
std::optional<std::uint64_t> quotaRoom([[maybe_unused]] int dirFd) {
#ifdef SYS_quotactl_fd
  dqblk q{};
  if (::syscall(SYS_quotactl_fd, dirFd, QCMD(Q_GETQUOTA, USRQUOTA), ::geteuid(), &q) != 0) return std::nullopt;
  if ((q.dqb_valid & QIF_BLIMITS) == 0 || q.dqb_bhardlimit == 0) return std::nullopt;
  // The hard limit is counted in blocks of QIF_DQBLKSIZE bytes while dqb_curspace is already in
  // bytes, so only the limit is scaled.
  const std::uint64_t limit = static_cast<std::uint64_t>(q.dqb_bhardlimit) * QIF_DQBLKSIZE;
  const std::uint64_t used = q.dqb_curspace;
  return limit > used ? limit - used : 0;
#else
  return std::nullopt;
#endif
}

}  // namespace

std::optional<std::uint64_t> RecordingRoom(const std::string& outputPath) {
  const std::filesystem::path parent = std::filesystem::path(outputPath).parent_path();
  const std::string dir = parent.empty() ? std::string(".") : parent.string();
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  struct statvfs vfs {};
  if (::fstatvfs(fd, &vfs) != 0) {
    ::close(fd);
    return std::nullopt;
  }
  std::uint64_t room = static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
  if (std::optional<std::uint64_t> q = quotaRoom(fd)) room = std::min(room, *q);
  ::close(fd);
  rlimit lim{};
  if (::getrlimit(RLIMIT_FSIZE, &lim) == 0 && lim.rlim_cur != RLIM_INFINITY) {
    struct stat st {};
    const std::uint64_t size =
        ::stat(outputPath.c_str(), &st) == 0 && st.st_size > 0 ? static_cast<std::uint64_t>(st.st_size) : 0;
    const auto limit = static_cast<std::uint64_t>(lim.rlim_cur);
    // The limit caps the whole file, not further writing: with a limit of 1000 and 400 bytes on
    // disk, 600 remain.
    room = std::min(room, limit > size ? limit - size : 0);
  }
  return room;
}

}  // namespace tavro::helper
