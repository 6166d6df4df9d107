#include "recordings/disk.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/statvfs.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstring>

#include <fmt/format.h>

namespace tavro::recordings {

Result<std::uint64_t> FreeBytes(const std::string& path) {
  struct statvfs vfs {};
  if (::statvfs(path.c_str(), &vfs) != 0) return Errorf("recordings: free space of {}: {}", path, std::strerror(errno));
  return static_cast<std::uint64_t>(vfs.f_bavail) * static_cast<std::uint64_t>(vfs.f_frsize);
}

std::string HumanBytes(std::uint64_t bytes) {
  constexpr double kMiB = 1024.0 * 1024.0, kGiB = kMiB * 1024.0;
  const double b = static_cast<double>(bytes);
  if (b >= kGiB) return fmt::format("{:.1f} GiB", b / kGiB);
  return fmt::format("{:.0f} MiB", b / kMiB);
}

std::string TakeLock::LockPath(const std::string& videoPath) {
  const std::size_t slash = videoPath.rfind('/');
  const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
  return videoPath.substr(0, name) + "." + videoPath.substr(name) + ".lock";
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
    struct stat held {}, now {};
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
  ::close(lockFd_);
  if (videoFd_ >= 0) ::close(videoFd_);
}

std::chrono::milliseconds Backoff::after(int failures) const {
  if (waits.empty()) return std::chrono::milliseconds(0);
  const std::size_t i = failures < 1 ? 0 : static_cast<std::size_t>(failures - 1);
  return waits[std::min(i, waits.size() - 1)];
}

Result<Backoff> Backoff::Parse(const std::string& text) {
  Backoff b;
  b.waits.clear();
  std::size_t at = 0;
  while (at <= text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const std::string part = text.substr(at, comma - at);
    double secs = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), secs);
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || !(secs > 0) || !std::isfinite(secs)) {
      return Errorf("retry waits \"{}\": \"{}\" is not a number of seconds above 0", text, part);
    }
    b.waits.push_back(std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(secs * 1000))));
    at = comma + 1;
  }
  return b;
}

}  // namespace tavro::recordings
