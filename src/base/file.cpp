/*
 * Reads and writes files through POSIX descriptors. The read and write loops repeat calls that a
 * signal interrupted and go on after partial transfers, while the small wrappers leave errno for
 * the caller to read.
 */
#include "base/file.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <optional>

namespace tavro {

Result<std::string> ReadWholeFile(const std::string& path, std::size_t maxBytes, bool noFollow) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | (noFollow ? O_NOFOLLOW : 0));
  if (fd < 0) {
    // Saved first, because building the message may change errno.
    const int e = errno;
    return Error(fmt::format("open {}: {}", path, std::strerror(e)), e == ENOENT ? &kNoSuchFile : nullptr);
  }
  std::string text;
  char buf[4096];
  // Kept until after the loop, so that a failed read also reaches the close.
  std::optional<Error> failed;
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = Errorf("read {}: {}", path, std::strerror(errno));
      break;
    }
    if (n == 0) break;
    text.append(buf, static_cast<std::size_t>(n));
    // Checked after each block, so text exceeds the limit by at most 4096 bytes; a file of exactly
    // maxBytes passes.
    if (text.size() > maxBytes) {
      failed = Errorf("read {}: larger than {} bytes", path, maxBytes);
      break;
    }
  }
  ::close(fd);
  if (failed) return *failed;
  return text;
}

int OpenFd(const std::string& path, int flags, unsigned mode) {
  return ::open(path.c_str(), flags | O_CLOEXEC, static_cast<mode_t>(mode));
}

int RenameOver(const std::string& from, const std::string& to) { return ::rename(from.c_str(), to.c_str()); }

int RemoveFile(const std::string& path) { return ::unlink(path.c_str()); }

Result<void> WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errorf("write {}: {}", path, std::strerror(errno));
    // An error, because repeating a write that takes nothing could loop forever.
    if (n == 0) return Errorf("write {}: short write", path);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

}  // namespace tavro
