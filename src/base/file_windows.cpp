// The Windows half of base/file.h: the file is opened through the wide API (paths are UTF-8),
// not inherited by children, and read in binary.
#include "base/file.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/wide.h"

namespace tavro {

Result<std::string> ReadWholeFile(const std::string& path, std::size_t maxBytes, bool noFollow) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a symbolic link itself; one that is a link is refused.
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | (noFollow ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  // The share flags let other processes read, write, rename or delete the file while it is open
  // here.
  HANDLE h = ::CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = ::GetLastError();
    // A missing folder on the way counts as a missing file too, so callers can test for
    // kNoSuchFile alone.
    const bool missing = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
    return Error(fmt::format("open {}: {}", path, WinErrorText(e)), missing ? &kNoSuchFile : nullptr);
  }
  std::optional<Error> failed;
  // The attributes are asked of the open handle, not of the path, so they describe the very file
  // that is read below.
  if (noFollow) {
    FILE_ATTRIBUTE_TAG_INFO tag{};
    if (::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
        (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      ::CloseHandle(h);
      return Errorf("open {}: {}", path, WinErrorText(ERROR_CANT_ACCESS_FILE));
    }
  }
  std::string text;
  char buf[4096];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      failed = Errorf("read {}: {}", path, WinErrorText(::GetLastError()));
      break;
    }
    // A successful read of 0 bytes is the end of the file.
    if (n == 0) break;
    text.append(buf, n);
    // Exactly maxBytes is still accepted; one byte more ends the reading with an error.
    if (text.size() > maxBytes) {
      failed = Errorf("read {}: larger than {} bytes", path, maxBytes);
      break;
    }
  }
  ::CloseHandle(h);
  if (failed) return *failed;
  return text;
}

int OpenFd(const std::string& path, int flags, unsigned mode) {
  // Only the owner's read and write bits have a meaning here (the read-only attribute).
  const int pmode = ((mode & 0400) != 0 ? _S_IREAD : 0) | ((mode & 0200) != 0 ? _S_IWRITE : 0);
  return ::_wopen(Widen(path).c_str(), flags | _O_BINARY | _O_NOINHERIT, pmode);
}

int RenameOver(const std::string& from, const std::string& to) {
  // WRITE_THROUGH makes the call return only once the move has reached the disk.
  if (::MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return 0;
  }
  // MoveFileExW reports through GetLastError, so the code is translated into errno for callers
  // that use the POSIX convention. Codes not listed become EIO.
  switch (::GetLastError()) {
    case ERROR_FILE_NOT_FOUND:
    case ERROR_PATH_NOT_FOUND: errno = ENOENT; break;
    case ERROR_ACCESS_DENIED:
    case ERROR_SHARING_VIOLATION: errno = EACCES; break;
    default: errno = EIO;
  }
  return -1;
}

int RemoveFile(const std::string& path) { return ::_wunlink(Widen(path).c_str()); }

Result<void> WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    // _write takes an unsigned count but returns an int, so a block is held to 1 GiB, which fits
    // both. 2.5 GiB of data takes at least three calls: 1, 1 and 0.5 GiB.
    const unsigned chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<unsigned>(data.size());
    const int n = ::_write(fd, data.data(), chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errorf("write {}: {}", path, std::strerror(errno));
    if (n == 0) return Errorf("write {}: short write", path);
    // Moves on by what was really written, so a partial write continues at the first byte left
    // over.
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

}  // namespace tavro
