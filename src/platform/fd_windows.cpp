// Handles on Windows: one owner per handle, and readers and writers over pipe handles. A pipe
// whose other end has gone reads as the end of the stream and fails a write with "Broken
// pipe", as on Linux; there is no SIGPIPE to block.
#include "platform/fd.h"

#include <windows.h>

#include <cerrno>

#include "base/wide.h"

namespace tavro::platform {

Error SystemError(int err) { return Error::WithPayload(WinErrorText(static_cast<DWORD>(err)), Errno{err}); }

UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) reset(o.release());
  return *this;
}

NativeFd UniqueFd::release() {
  NativeFd fd = fd_;
  fd_ = kNoFd;
  return fd;
}

void UniqueFd::reset(NativeFd fd) {
  if (fd_ != kNoFd) ::CloseHandle(fd_);
  fd_ = fd;
}

Result<std::size_t> FdReader::Read(std::span<char> buf) {
  const DWORD want = buf.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(buf.size());
  DWORD got = 0;
  if (::ReadFile(fd_, buf.data(), want, &got, nullptr)) return static_cast<std::size_t>(got);
  const DWORD e = ::GetLastError();
  // The writer closed its end: the end of the stream.
  if (e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF) return std::size_t{0};
  return SystemError(static_cast<int>(e));
}

SigpipeBlock::SigpipeBlock() = default;
SigpipeBlock::~SigpipeBlock() = default;

Result<void> FdWriter::Write(std::string_view data) {
  while (!data.empty()) {
    const DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
    DWORD wrote = 0;
    if (!::WriteFile(fd_, data.data(), chunk, &wrote, nullptr)) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_NO_DATA || e == ERROR_BROKEN_PIPE) return Error::WithPayload("Broken pipe", Errno{EPIPE});
      return SystemError(static_cast<int>(e));
    }
    data.remove_prefix(wrote);
  }
  return Ok();
}

}  // namespace tavro::platform
