// The DevTools pipe on Windows. Anonymous pipes have no overlapped I/O, and a read blocked
// in ReadFile could only be ended from another thread with CancelSynchronousIo, which races
// with the read's start; so each pipe is a named pipe whose server end (this side's) is
// overlapped and waited on together with the waker's event, and whose client end (the
// browser's) is a plain handle, as Chromium's C run time takes its descriptors 3 and 4.
// Each pipe lets one instance exist (FILE_FLAG_FIRST_PIPE_INSTANCE: nobody can have made the
// name first), only this user in (its DACL) and no remote client, and the client that
// connected must be this process.
#include "diag/devtools_pipe.h"

#include <windows.h>
#include <sddl.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <vector>

#include <fmt/format.h>

#include "base/random.h"
#include "base/wide.h"

namespace tavro::diag {
namespace {

// Each direction's buffer, as a Linux pipe holds.
constexpr DWORD kPipeBuffer = 64 * 1024;

Error winError(DWORD e) { return platform::SystemError(static_cast<int>(e)); }

// A pipe whose other end has gone, in the words the Linux half uses.
Error ioError(DWORD e) {
  if (e == ERROR_BROKEN_PIPE || e == ERROR_NO_DATA || e == ERROR_PIPE_NOT_CONNECTED) {
    return Error::WithPayload("Broken pipe", platform::Errno{EPIPE});
  }
  return winError(e);
}

bool ended(DWORD e) { return e == ERROR_BROKEN_PIPE || e == ERROR_HANDLE_EOF || e == ERROR_PIPE_NOT_CONNECTED; }

// This process's user as a string SID, for the pipes' DACL.
Result<std::string> userSid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return winError(::GetLastError());
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<char> buf(size);
  const bool got = size != 0 && ::GetTokenInformation(token, TokenUser, buf.data(), size, &size);
  const DWORD e = ::GetLastError();
  ::CloseHandle(token);
  if (!got) return winError(e);
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) {
    return winError(::GetLastError());
  }
  std::string sid = Narrow(text);
  ::LocalFree(text);
  return sid;
}

// One pipe: the server end overlapped (this side's), the client end plain (the browser's).
// `outbound`: this side writes.
Result<std::pair<platform::UniqueFd, platform::UniqueFd>> namedPipe(bool outbound, const std::string& sid) {
  static std::atomic<unsigned> counter{0};
  const std::vector<unsigned char> nonce = TRY(RandomBytes(8));
  std::string name = fmt::format("\\\\.\\pipe\\tavro-devtools-{}-{}-", ::GetCurrentProcessId(), counter++);
  for (unsigned char c : nonce) name += fmt::format("{:02x}", c);
  const std::wstring wname = Widen(name);

  PSECURITY_DESCRIPTOR sd = nullptr;
  const std::wstring sddl = Widen("D:P(A;;GA;;;" + sid + ")");
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    return winError(::GetLastError());
  }
  SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
  const DWORD access = (outbound ? PIPE_ACCESS_OUTBOUND : PIPE_ACCESS_INBOUND) | FILE_FLAG_FIRST_PIPE_INSTANCE |
                       FILE_FLAG_OVERLAPPED;
  HANDLE server = ::CreateNamedPipeW(wname.c_str(), access,
                                     PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1,
                                     kPipeBuffer, kPipeBuffer, 0, &sa);
  const DWORD createErr = ::GetLastError();
  ::LocalFree(sd);
  if (server == INVALID_HANDLE_VALUE) return winError(createErr);
  platform::UniqueFd mine(server);

  HANDLE client = ::CreateFileW(wname.c_str(), outbound ? GENERIC_READ : GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                                SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr);
  if (client == INVALID_HANDLE_VALUE) return winError(::GetLastError());
  platform::UniqueFd theirs(client);

  // The client is connected already; the call only confirms it.
  OVERLAPPED ov{};
  platform::UniqueFd ev(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  if (!ev) return winError(::GetLastError());
  ov.hEvent = ev.get();
  if (!::ConnectNamedPipe(mine.get(), &ov)) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_IO_PENDING) {
      ::CancelIoEx(mine.get(), &ov);
      DWORD ignored = 0;
      ::GetOverlappedResult(mine.get(), &ov, &ignored, TRUE);
      return Error("the pipe's client did not connect");
    }
    if (e != ERROR_PIPE_CONNECTED) return winError(e);
  }
  ULONG clientPid = 0;
  if (!::GetNamedPipeClientProcessId(mine.get(), &clientPid) || clientPid != ::GetCurrentProcessId()) {
    return Error("another process connected to the pipe");
  }
  return std::pair{std::move(mine), std::move(theirs)};
}

// An overlapped operation's event, made per call (a call lasts far longer than making it).
struct Overlapped {
  OVERLAPPED ov{};
  platform::UniqueFd ev;
  Overlapped() : ev(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) { ov.hEvent = ev.get(); }
};

// Waits for the operation, the waker or the time limit: 0 done, 1 woken, 2 timed out.
Result<int> await(HANDLE fd, Overlapped& o, const PipeWaker* waker,
                  const std::optional<std::chrono::milliseconds>& timeout, DWORD& done) {
  HANDLE handles[2] = {o.ev.get(), waker != nullptr ? waker->Handle() : nullptr};
  const DWORD count = handles[1] != nullptr ? 2 : 1;
  DWORD ms = INFINITE;
  if (timeout) ms = static_cast<DWORD>(std::clamp<std::chrono::milliseconds::rep>(timeout->count(), 0, INFINITE - 1));
  const DWORD w = ::WaitForMultipleObjects(count, handles, FALSE, ms);
  if (w == WAIT_FAILED) {
    const DWORD e = ::GetLastError();
    ::CancelIoEx(fd, &o.ov);
    ::GetOverlappedResult(fd, &o.ov, &done, TRUE);
    return winError(e);
  }
  if (w == WAIT_OBJECT_0) return 0;
  // Given up: cancelled, then collected, since it may have completed meanwhile.
  ::CancelIoEx(fd, &o.ov);
  return w == WAIT_OBJECT_0 + 1 ? 1 : 2;
}

}  // namespace

Result<std::shared_ptr<DevToolsPipe>> MakeDevToolsPipe(platform::UniqueFd& browserRead,
                                                       platform::UniqueFd& browserWrite) {
  const std::string sid = TRY(userSid());
  auto commands = TRY(namedPipe(true, sid));
  auto answers = TRY(namedPipe(false, sid));
  auto pipe = std::make_shared<DevToolsPipe>();
  pipe->toBrowser = std::move(commands.first);
  pipe->fromBrowser = std::move(answers.first);
  browserRead = std::move(commands.second);
  browserWrite = std::move(answers.second);
  return pipe;
}

PipeWaker::PipeWaker() : fd_(::CreateEventW(nullptr, TRUE, FALSE, nullptr)) {
  if (!fd_) failure_ = "CreateEvent: " + WinErrorText(::GetLastError());
}

void PipeWaker::Wake() {
  if (fd_) ::SetEvent(fd_.get());
}

Result<PipeIO> ReadPipe(platform::NativeFd fd, std::span<char> buf, const PipeWaker* waker,
                        std::optional<std::chrono::milliseconds> timeout) {
  PipeIO io;
  if (waker != nullptr && ::WaitForSingleObject(waker->Handle(), 0) == WAIT_OBJECT_0) {
    io.woken = true;
    return io;
  }
  Overlapped o;
  if (!o.ev) return winError(::GetLastError());
  const DWORD want = buf.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(buf.size());
  DWORD got = 0;
  int how = 0;
  if (!::ReadFile(fd, buf.data(), want, nullptr, &o.ov)) {
    const DWORD e = ::GetLastError();
    if (ended(e)) {
      io.ended = true;
      return io;
    }
    if (e != ERROR_IO_PENDING) return winError(e);
    how = TRY(await(fd, o, waker, timeout, got));
  }
  if (!::GetOverlappedResult(fd, &o.ov, &got, TRUE)) {
    const DWORD e = ::GetLastError();
    if (ended(e)) {
      io.ended = true;
      return io;
    }
    if (e != ERROR_OPERATION_ABORTED) return winError(e);
    got = 0;
  }
  io.bytes = got;
  if (got == 0) {
    io.woken = how == 1;
    io.timedOut = how == 2;
  }
  return io;
}

Result<PipeIO> WritePipe(platform::NativeFd fd, std::string_view data, const PipeWaker* waker,
                         std::optional<std::chrono::milliseconds> timeout) {
  PipeIO io;
  while (!data.empty()) {
    if (waker != nullptr && ::WaitForSingleObject(waker->Handle(), 0) == WAIT_OBJECT_0) {
      io.woken = true;
      return io;
    }
    Overlapped o;
    if (!o.ev) return winError(::GetLastError());
    const DWORD chunk = data.size() > 0x40000000 ? 0x40000000 : static_cast<DWORD>(data.size());
    DWORD wrote = 0;
    int how = 0;
    if (!::WriteFile(fd, data.data(), chunk, nullptr, &o.ov)) {
      const DWORD e = ::GetLastError();
      if (e != ERROR_IO_PENDING) return ioError(e);
      how = TRY(await(fd, o, waker, timeout, wrote));
    }
    if (!::GetOverlappedResult(fd, &o.ov, &wrote, TRUE)) {
      const DWORD e = ::GetLastError();
      if (e != ERROR_OPERATION_ABORTED) return ioError(e);
    }
    data.remove_prefix(wrote);
    io.bytes += wrote;
    if (how != 0 && !data.empty()) {
      io.woken = how == 1;
      io.timedOut = how == 2;
      return io;
    }
  }
  return io;
}

}  // namespace tavro::diag
