// The Linux half of disk.h: statvfs for free space, flock for the take lock.
#include "recordings/disk.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

namespace tavro::recordings {

Result<std::uint64_t> FreeBytes(const std::string& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return Errorf("recordings: free space of {}: {}", path, std::strerror(errno));
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

std::unique_ptr<TakeLock> TakeLock::TryLock(const std::string& videoPath) {
  const std::string lockPath = LockPath(videoPath);
  // A holder removes the lock file as it lets go: a lock taken on a file that was removed
  // meanwhile is taken again on the file now at the path.
  for (int tries = 0; tries < 8; ++tries) {
    const int fd = ::open(lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) return nullptr;
    if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
      ::close(fd);
      return nullptr;
    }
    struct stat held {
    }, now{};
    if (::fstat(fd, &held) != 0 || ::lstat(lockPath.c_str(), &now) != 0 || held.st_ino != now.st_ino ||
        held.st_dev != now.st_dev) {
      ::close(fd);
      continue;
    }
    // The video's own lock, for a copy of an older version that knows only that one.
    int video = ::open(videoPath.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (video >= 0 && ::flock(video, LOCK_EX | LOCK_NB) != 0) {
      ::close(video);
      ::close(fd);
      return nullptr;
    }
    return std::unique_ptr<TakeLock>(new TakeLock(lockPath, fd, video));
  }
  return nullptr;
}

TakeLock::~TakeLock() {
  // Removed while still held, so that nobody holds a lock on a file no longer at the path.
  ::unlink(lockPath_.c_str());
  ::close(static_cast<int>(lockFd_));
  if (videoFd_ >= 0) ::close(static_cast<int>(videoFd_));
}

}  // namespace tavro::recordings
