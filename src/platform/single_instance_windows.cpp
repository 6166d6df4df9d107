// One running copy per user on Windows. The lock is a byte-range lock (LockFileEx) far past
// the end of "<dir>\<name>.lock" in the user's local application data: it belongs to the
// handle, not to a thread, and the system drops it when its holder ends, however it ends.
// The file's first bytes hold the holder's process id for a later start's message. The
// "socket" is the named pipe "\\.\pipe\<name>-<hash of the lock's path>": created with
// FILE_FLAG_FIRST_PIPE_INSTANCE (no one can have taken the name first unnoticed), remote
// clients rejected, and a DACL that lets only this user in; each end also checks that the
// other runs as the same user (the pipe's process ids and their tokens).
#include "platform/single_instance.h"

#include <windows.h>
#include <sddl.h>

#include <charconv>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/task.h"
#include "base/wide.h"
#include "platform/folders.h"

namespace tavro::platform {
namespace {

using Clock = std::chrono::steady_clock;

constexpr std::string_view kShow = "show";
constexpr std::string_view kShown = "shown";
// How long the running copy waits for a request's line, and how often a later start retries.
constexpr auto kRequestWait = std::chrono::milliseconds(2000);
constexpr auto kRetryEvery = std::chrono::milliseconds(50);
// Where the lock's byte lies: past any content, so that the process id stays readable.
constexpr DWORD kLockOffsetHigh = 0x7FFFFFFF;

std::string lastError() { return WinErrorText(::GetLastError()); }

struct Handle {
  HANDLE h = nullptr;
  Handle() = default;
  explicit Handle(HANDLE v) : h(v == INVALID_HANDLE_VALUE ? nullptr : v) {}
  Handle(const Handle&) = delete;
  Handle& operator=(const Handle&) = delete;
  ~Handle() { reset(); }
  void reset(HANDLE v = nullptr) {
    if (h != nullptr) ::CloseHandle(h);
    h = v;
  }
  explicit operator bool() const { return h != nullptr; }
};

// This process's user, as a string SID.
std::string sidOfToken(HANDLE token) {
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::vector<char> buf(size);
  if (size == 0 || !::GetTokenInformation(token, TokenUser, buf.data(), size, &size)) return {};
  LPWSTR text = nullptr;
  if (!::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf.data())->User.Sid, &text)) return {};
  std::string sid = Narrow(text);
  ::LocalFree(text);
  return sid;
}

std::string mySid() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return {};
  std::string sid = sidOfToken(token);
  ::CloseHandle(token);
  return sid;
}

// The user a process runs as ("" when it cannot be told).
std::string sidOfProcess(DWORD pid) {
  Handle proc(::OpenProcess(PROCESS_QUERY_LIMITED_INFORMATION, FALSE, pid));
  if (!proc) return {};
  HANDLE token = nullptr;
  if (!::OpenProcessToken(proc.h, TOKEN_QUERY, &token)) return {};
  std::string sid = sidOfToken(token);
  ::CloseHandle(token);
  return sid;
}

// FNV-1a of the lock's path: a pipe name of fixed length for any folder.
std::string pipeName(const std::string& name, const std::string& lockPath) {
  std::uint64_t h = 1469598103934665603ull;
  for (unsigned char c : lockPath) {
    h ^= static_cast<std::uint64_t>(c >= 'A' && c <= 'Z' ? c + 32 : c);
    h *= 1099511628211ull;
  }
  return fmt::format("\\\\.\\pipe\\{}-{:016x}", name, h);
}

// One overlapped read or write on h, given up after the deadline.
bool transfer(HANDLE h, bool write, char* buf, DWORD len, DWORD& done, Clock::time_point deadline) {
  OVERLAPPED ov{};
  Handle ev(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  ov.hEvent = ev.h;
  BOOL ok = write ? ::WriteFile(h, buf, len, nullptr, &ov) : ::ReadFile(h, buf, len, nullptr, &ov);
  if (!ok && ::GetLastError() != ERROR_IO_PENDING) return false;
  const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
  if (::WaitForSingleObject(ev.h, left > 0 ? static_cast<DWORD>(left) : 0) != WAIT_OBJECT_0) {
    ::CancelIoEx(h, &ov);
    ::GetOverlappedResult(h, &ov, &done, TRUE);
    return false;
  }
  return ::GetOverlappedResult(h, &ov, &done, FALSE) != FALSE;
}

// A line of at most 64 bytes, without its LF.
std::optional<std::string> readLine(HANDLE h, Clock::time_point deadline) {
  std::string line;
  while (line.size() < 64) {
    char c;
    DWORD n = 0;
    if (!transfer(h, false, &c, 1, n, deadline) || n == 0) return std::nullopt;
    if (c == '\n') return line;
    line.push_back(c);
  }
  return std::nullopt;
}

bool sendAll(HANDLE h, const std::string& text, Clock::time_point deadline) {
  std::string copy = text;
  DWORD n = 0;
  return transfer(h, true, copy.data(), static_cast<DWORD>(copy.size()), n, deadline) && n == copy.size();
}

struct Asked {
  enum { kShown, kNotListening, kFailed } outcome = kNotListening;
  int pid = 0;
  std::string detail;
};

// Asks the running copy, over its pipe, to show its window.
Asked askToShow(const std::string& pipe, const std::string& sid, Clock::time_point deadline) {
  Handle h(::CreateFileW(Widen(pipe).c_str(), GENERIC_READ | GENERIC_WRITE, 0, nullptr, OPEN_EXISTING,
                         FILE_FLAG_OVERLAPPED | SECURITY_SQOS_PRESENT | SECURITY_IDENTIFICATION, nullptr));
  if (!h) {
    const DWORD e = ::GetLastError();
    if (e == ERROR_PIPE_BUSY) return {.outcome = Asked::kNotListening, .detail = "the pipe is busy"};
    return {.outcome = e == ERROR_FILE_NOT_FOUND ? Asked::kNotListening : Asked::kFailed,
            .detail = "open: " + WinErrorText(e)};
  }
  ULONG server = 0;
  if (!::GetNamedPipeServerProcessId(h.h, &server))
    return {.outcome = Asked::kFailed, .detail = "server: " + lastError()};
  const int pid = static_cast<int>(server);
  if (sidOfProcess(server) != sid) {
    return {.outcome = Asked::kFailed, .pid = pid, .detail = "the pipe's server runs as another user"};
  }
  if (!sendAll(h.h, std::string(kShow) + "\n", deadline)) {
    return {.outcome = Asked::kFailed, .pid = pid, .detail = "send: " + lastError()};
  }
  auto answer = readLine(h.h, deadline);
  if (!answer || !answer->starts_with(std::string(kShown) + " ")) {
    return {.outcome = Asked::kFailed, .pid = pid, .detail = answer ? "an unknown answer" : "no answer"};
  }
  return {.outcome = Asked::kShown, .pid = pid, .detail = ""};
}

int readOwnerPid(HANDLE lock) {
  char buf[32] = {};
  DWORD n = 0;
  OVERLAPPED at{};
  if (!::ReadFile(lock, buf, sizeof buf - 1, &n, &at) || n == 0) return 0;
  int pid = 0;
  auto [end, ec] = std::from_chars(buf, buf + n, pid);
  return ec == std::errc() && pid > 0 ? pid : 0;
}

}  // namespace

// The user's local application data, "Tavro" below it: the profile's ACL keeps others out.
Result<std::string> InstanceDir() {
  const std::string dir = TRY(UserDataDir()) + "\\Tavro";
  TRY(MakeDirs(dir, 0700));
  return dir;
}

struct SingleInstance::Impl {
  std::string lockPath, sockPath, sid;
  Handle lock;
  Handle pipe;
  Handle stop;  // set by release: the listener ends
  std::function<void(const std::string&)> log;
  std::thread listener;

  std::mutex mu;  // guards show, pending, released
  std::function<void(const ShowRequest&)> show;
  std::optional<ShowRequest> pending;
  bool released = false;

  void say(const std::string& line) const {
    if (log) log(line);
  }
  void listen();
  void serve();
  void release();
};

void SingleInstance::Impl::listen() {
  Handle connected(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
  for (;;) {
    OVERLAPPED ov{};
    ::ResetEvent(connected.h);
    ov.hEvent = connected.h;
    bool ready = ::ConnectNamedPipe(pipe.h, &ov) != FALSE;
    if (!ready) {
      const DWORD e = ::GetLastError();
      if (e == ERROR_PIPE_CONNECTED) {
        ready = true;
      } else if (e != ERROR_IO_PENDING) {
        say("single instance: the pipe stopped listening: " + WinErrorText(e));
        return;
      }
    }
    if (!ready) {
      HANDLE both[2] = {stop.h, connected.h};
      const DWORD w = ::WaitForMultipleObjects(2, both, FALSE, INFINITE);
      if (w != WAIT_OBJECT_0 + 1) {
        ::CancelIoEx(pipe.h, &ov);
        DWORD n;
        ::GetOverlappedResult(pipe.h, &ov, &n, TRUE);
        return;
      }
      DWORD n;
      if (!::GetOverlappedResult(pipe.h, &ov, &n, FALSE)) continue;
    }
    serve();
    ::FlushFileBuffers(pipe.h);
    ::DisconnectNamedPipe(pipe.h);
  }
}

void SingleInstance::Impl::serve() {
  ULONG client = 0;
  ::GetNamedPipeClientProcessId(pipe.h, &client);
  const int pid = static_cast<int>(client);
  if (client == 0 || sidOfProcess(client) != sid) {
    say(fmt::format("single instance: refused a request from another user (pid {})", pid));
    return;
  }
  auto line = readLine(pipe.h, Clock::now() + kRequestWait);
  if (!line || *line != kShow) {
    say(fmt::format("single instance: pid {} sent no request it knows", pid));
    return;
  }
  const ShowRequest req{.pid = pid};
  std::function<void(const ShowRequest&)> fn;
  {
    std::lock_guard guard(mu);
    if (show) {
      fn = show;
    } else {
      pending = req;
    }
  }
  say(fmt::format("single instance: another start (pid {}) hands over to this copy; showing the window{}", req.pid,
                  fn ? "" : " once it is ready"));
  if (fn) fn(req);
  (void)sendAll(pipe.h, fmt::format("{} {}\n", kShown, ::GetCurrentProcessId()), Clock::now() + kRequestWait);
}

void SingleInstance::Impl::release() {
  {
    std::lock_guard guard(mu);
    if (released) return;
    released = true;
  }
  if (stop) ::SetEvent(stop.h);
  if (listener.joinable()) {
    if (listener.get_id() == std::this_thread::get_id()) {
      listener.detach();
    } else {
      listener.join();
    }
  }
  // The pipe goes first: a start that finds it gone waits for the lock instead.
  pipe.reset();
  lock.reset();
}

SingleInstance::Claim SingleInstance::Acquire(const InstanceOptions& opts) {
  Claim out;
  std::string dir = opts.dir;
  if (dir.empty()) {
    auto d = InstanceDir();
    if (!d) {
      out.detail = "no private folder for the lock: " + d.error().Message();
      return out;
    }
    dir = *d;
  }
  auto impl = std::make_unique<Impl>();
  impl->lockPath = dir + "\\" + opts.name + ".lock";
  impl->sockPath = pipeName(opts.name, impl->lockPath);
  impl->log = opts.log;
  impl->sid = mySid();
  if (impl->sid.empty()) {
    out.detail = "this process's user cannot be told: " + lastError();
    return out;
  }

  const auto deadline = Clock::now() + opts.wait;
  Asked last;
  for (;;) {
    Handle file(::CreateFileW(Widen(impl->lockPath).c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                              FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file) {
      out.detail = fmt::format("open {}: {}", impl->lockPath, lastError());
      return out;
    }
    OVERLAPPED at{};
    at.OffsetHigh = kLockOffsetHigh;
    if (::LockFileEx(file.h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
      impl->lock.reset(file.h);
      file.h = nullptr;
      break;
    }
    const DWORD lockErr = ::GetLastError();
    out.ownerPid = readOwnerPid(file.h);
    if (lockErr != ERROR_LOCK_VIOLATION && lockErr != ERROR_IO_PENDING) {
      out.detail = fmt::format("lock {}: {}", impl->lockPath, WinErrorText(lockErr));
      return out;
    }
    last = askToShow(impl->sockPath, impl->sid, deadline);
    if (last.outcome == Asked::kShown) {
      out.role = Role::kHandedOver;
      out.ownerPid = last.pid;
      out.detail = impl->lockPath;
      return out;
    }
    if (last.outcome == Asked::kFailed || Clock::now() >= deadline) {
      out.role = Role::kNoAnswer;
      if (last.pid != 0) out.ownerPid = last.pid;
      out.detail = fmt::format("{} is held, and {}: {}", impl->lockPath, impl->sockPath, last.detail);
      return out;
    }
    std::this_thread::sleep_for(kRetryEvery);
  }

  // This process holds the lock: its id goes into the file for a later start's message.
  const std::string pid = fmt::format("{}\n", ::GetCurrentProcessId());
  DWORD wrote = 0;
  OVERLAPPED at{};
  if (!::WriteFile(impl->lock.h, pid.data(), static_cast<DWORD>(pid.size()), &wrote, &at) ||
      !::SetFilePointerEx(impl->lock.h, LARGE_INTEGER{.QuadPart = static_cast<LONGLONG>(pid.size())}, nullptr,
                          FILE_BEGIN) ||
      !::SetEndOfFile(impl->lock.h)) {
    impl->say(fmt::format("single instance: write {}: {}", impl->lockPath, lastError()));
  }

  auto fail = [&](std::string what) {
    out.detail = fmt::format("{} held, but later starts cannot reach this copy: {}: {}", impl->lockPath, what,
                             lastError());
    impl->say("single instance: " + out.detail);
  };
  PSECURITY_DESCRIPTOR sd = nullptr;
  const std::wstring sddl = Widen("D:P(A;;GA;;;" + impl->sid + ")");
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &sd, nullptr)) {
    fail("security descriptor");
  } else {
    SECURITY_ATTRIBUTES sa{sizeof sa, sd, FALSE};
    impl->pipe.reset(::CreateNamedPipeW(
        Widen(impl->sockPath).c_str(), PIPE_ACCESS_DUPLEX | FILE_FLAG_FIRST_PIPE_INSTANCE | FILE_FLAG_OVERLAPPED,
        PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS, 1, 256, 256, 0, &sa));
    if (impl->pipe.h == INVALID_HANDLE_VALUE) impl->pipe.h = nullptr;
    ::LocalFree(sd);
    impl->stop.reset(::CreateEventW(nullptr, TRUE, FALSE, nullptr));
    if (!impl->pipe || !impl->stop) {
      fail("create the pipe " + impl->sockPath);
    } else {
      out.detail = impl->lockPath;
      impl->listener = std::thread([p = impl.get()] {
        NameThisThread("instance-listen");
        p->listen();
      });
    }
  }
  out.role = Role::kFirst;
  out.instance = std::shared_ptr<SingleInstance>(new SingleInstance(std::move(impl)));
  return out;
}

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

SingleInstance::~SingleInstance() { impl_->release(); }

void SingleInstance::OnShow(std::function<void(const ShowRequest&)> show) {
  std::optional<ShowRequest> pending;
  {
    std::lock_guard lock(impl_->mu);
    impl_->show = show;
    pending.swap(impl_->pending);
  }
  if (pending && show) show(*pending);
}

void SingleInstance::Release() { impl_->release(); }

const std::string& SingleInstance::LockPath() const { return impl_->lockPath; }

const std::string& SingleInstance::SocketPath() const { return impl_->sockPath; }

}  // namespace tavro::platform
