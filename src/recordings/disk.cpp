#include "recordings/disk.h"

#include <fcntl.h>
#include <sys/file.h>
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

std::unique_ptr<FileLock> FileLock::TryLock(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return nullptr;
  if (::flock(fd, LOCK_EX | LOCK_NB) != 0) {
    ::close(fd);
    return nullptr;
  }
  return std::unique_ptr<FileLock>(new FileLock(fd));
}

FileLock::~FileLock() { ::close(fd_); }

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
