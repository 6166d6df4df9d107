// The Linux half of recordings/files.h: POSIX descriptors (close-on-exec), fsync of files and
// folders, O_NOFOLLOW for the final component.
#include "recordings/files.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/file.h"

namespace tavro::recordings::files {

namespace {

// Reads errno at the time of the call, so it must run before any other system call can overwrite
// the failure.
Error osError(const std::string& what) { return Errorf("{}: {}", what, std::strerror(errno)); }
Error reason() { return Error(std::strerror(errno)); }

}  // namespace

Result<void> SyncDir(const std::string& dir) {
  // O_DIRECTORY makes the open fail when dir is something other than a folder. A read-only
  // descriptor is enough for fsync here.
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return osError("open " + dir);
  const int rc = ::fsync(fd);
  // Built before the close, which may change errno; after a successful fsync the text is simply
  // dropped.
  Error err = osError("fsync " + dir);
  ::close(fd);
  if (rc != 0) return err;
  return Ok();
}

Result<void> SyncFile(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return osError("open " + path);
  const int rc = ::fsync(fd);
  Error err = osError("fsync " + path);
  ::close(fd);
  if (rc != 0) return err;
  return Ok();
}

Result<void> WriteNewFile(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return osError("create " + path);
  // The argument is built by the caller before this body runs, so the message keeps the errno of
  // the failed step and not that of the close or unlink.
  auto fail = [&](Error err) -> Result<void> {
    ::close(fd);
    ::unlink(path.c_str());
    return err;
  };
  if (auto w = WriteAll(fd, data, path); !w) return fail(w.error());
  if (::fsync(fd) != 0) return fail(osError("fsync " + path));
  // A failed close still gives up the descriptor on Linux, so this branch only unlinks and does
  // not go through fail, which would close it a second time.
  if (::close(fd) != 0) {
    Error err = osError("close " + path);
    ::unlink(path.c_str());
    return err;
  }
  return Ok();
}

Result<std::string> ReadSmallFile(const std::string& path, std::size_t maxBytes, const ErrorKind& passingKind) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    // errno is kept first, because building the message may change it. ELOOP is how O_NOFOLLOW
    // reports a final link; like ENOENT, it will not pass by trying again, so it gets no kind.
    const int err = errno;
    Error e = osError("open " + path);
    return err == ENOENT || err == ELOOP ? e : Error(e.Message(), &passingKind);
  }
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      Error e = osError("read " + path);
      ::close(fd);
      // A folder opens read-only without complaint and only the read fails, with EISDIR.
      return err == EISDIR ? e : Error(e.Message(), &passingKind);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    // Checked after each chunk, so a file of exactly maxBytes is accepted and memory use exceeds
    // the limit by at most one buffer.
    if (out.size() > maxBytes) {
      ::close(fd);
      return Errorf("read {}: larger than {} bytes", path, maxBytes);
    }
  }
  ::close(fd);
  return out;
}

Result<void> Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return reason();
  return Ok();
}

Result<void> RemoveIfThere(const std::string& path) {
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return reason();
  return Ok();
}

Result<bool> Exists(const std::string& path) {
  struct stat st {};
  // lstat looks at a link itself, so a link whose target is gone still counts as present.
  if (::lstat(path.c_str(), &st) == 0) return true;
  if (errno == ENOENT) return false;
  return reason();
}

std::optional<std::time_t> ModifiedAt(const std::string& path) {
  struct stat st {};
  if (::lstat(path.c_str(), &st) != 0) return std::nullopt;
  return st.st_mtime;
}

Result<std::vector<std::string>> ListDir(const std::string& dir) {
  DIR* d = ::opendir(dir.c_str());
  // Only ENOENT gets kMissing; a path that is a file, or a folder that may not be read, is an
  // error without a kind.
  if (d == nullptr) return Error(std::strerror(errno), errno == ENOENT ? &kMissing : nullptr);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    std::string name = e->d_name;
    if (name != "." && name != "..") names.push_back(std::move(name));
  }
  ::closedir(d);
  return names;
}

Result<File> File::Open(const std::string& path, bool write) {
  const int fd = write ? ::open(path.c_str(), O_RDWR | O_CLOEXEC | O_NOFOLLOW)
                       : ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return reason();
  // From here the File owns the descriptor and its destructor closes it.
  return File(fd);
}

File::~File() {
  // A File that was moved from holds kClosed, so the descriptor is closed once, by the last owner.
  if (h_ != kClosed) ::close(static_cast<int>(h_));
}

Result<std::uint64_t> File::Size() const {
  struct stat st {};
  if (::fstat(static_cast<int>(h_), &st) != 0) return reason();
  return static_cast<std::uint64_t>(st.st_size);
}

Result<std::size_t> File::ReadAt(void* buf, std::size_t n, std::uint64_t off) const {
  for (;;) {
    // pread leaves the descriptor's own position alone. It may give fewer bytes than asked, so
    // callers that need all n must loop, as readAt in fmp4.cpp does.
    const ssize_t k = ::pread(static_cast<int>(h_), buf, n, static_cast<off_t>(off));
    if (k < 0 && errno == EINTR) continue;
    if (k < 0) return reason();
    return static_cast<std::size_t>(k);
  }
}

Result<void> File::CutAndSync(std::uint64_t size) {
  // The cut comes first and the fsync makes it durable. If only the fsync fails, the reason is
  // returned although the file is already shorter.
  if (::ftruncate(static_cast<int>(h_), static_cast<off_t>(size)) != 0 || ::fsync(static_cast<int>(h_)) != 0) {
    return reason();
  }
  return Ok();
}

}  // namespace tavro::recordings::files
