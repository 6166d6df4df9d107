// The Windows half of base/file.h: the file is opened through the wide API (paths are UTF-8),
// not inherited by children, and read in binary.
#include "base/file.h"

#include <io.h>
#include <windows.h>

#include <cerrno>
#include <cstring>
#include <optional>

#include "base/wide.h"

namespace tavro {

Result<std::string> ReadWholeFile(const std::string& path, std::size_t maxBytes, bool noFollow) {
  // FILE_FLAG_OPEN_REPARSE_POINT opens a symbolic link itself; one that is a link is refused.
  const DWORD flags = FILE_ATTRIBUTE_NORMAL | (noFollow ? FILE_FLAG_OPEN_REPARSE_POINT : 0);
  HANDLE h = ::CreateFileW(Widen(path).c_str(), GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE,
                           nullptr, OPEN_EXISTING, flags, nullptr);
  if (h == INVALID_HANDLE_VALUE) {
    const DWORD e = ::GetLastError();
    const bool missing = e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND;
    return Error(fmt::format("open {}: {}", path, WinErrorText(e)), missing ? &kNoSuchFile : nullptr);
  }
  std::optional<Error> failed;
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
    if (n == 0) break;
    text.append(buf, n);
    if (text.size() > maxBytes) {
      failed = Errorf("read {}: larger than {} bytes", path, maxBytes);
      break;
    }
  }
  ::CloseHandle(h);
  if (failed) return *failed;
  return text;
}

Result<void> WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const unsigned chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<unsigned>(data.size());
    const int n = ::_write(fd, data.data(), chunk);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) return Errorf("write {}: {}", path, std::strerror(errno));
    if (n == 0) return Errorf("write {}: short write", path);
    data.remove_prefix(static_cast<std::size_t>(n));
  }
  return Ok();
}

}  // namespace tavro
