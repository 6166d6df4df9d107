/*
 * Lets one copy run per lock name in a folder: flock on a file decides who is first, and a Unix
 * socket beside it carries requests from later starts. Acquire tries the lock. The winner replaces
 * the socket and starts a listener thread, while a loser asks the holder to show its window,
 * retrying until a deadline as long as nobody listens. Requests reach the callback given to
 * OnShow, or wait in Impl until there is one. Only the lock's holder creates or removes the socket
 * file, so release unlinks it before closing the lock.
 */
#include "platform/single_instance.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <optional>
#include <thread>

#include <fmt/format.h>

#include "base/task.h"

namespace tavro::platform {

namespace {

using Clock = std::chrono::steady_clock;

// On the wire a request is "show\n" and the answer is, for example, "shown 4312\n", with the
// answering process's id.
constexpr std::string_view kShow = "show";
constexpr std::string_view kShown = "shown";
// A request or answer is one short line; anything longer is not ours.
constexpr std::size_t kMaxLine = 64;
// How long the running copy waits for a connected peer's request line.
constexpr auto kRequestWait = std::chrono::milliseconds(2000);
// Between looks at a lock whose holder does not listen yet (it is starting, or giving up).
constexpr auto kRetryEvery = std::chrono::milliseconds(50);

std::string errnoText() { return std::strerror(errno); }

// A folder only this user may enter.
Result<void> checkPrivateDir(const std::string& dir) {
  struct stat st {};
  // lstat does not follow a link, so a link that points to a folder fails the folder test below.
  if (::lstat(dir.c_str(), &st) != 0) return Errorf("{}: {}", dir, errnoText());
  if (!S_ISDIR(st.st_mode)) return Errorf("{} is not a folder", dir);
  if (st.st_uid != ::geteuid()) return Errorf("{} belongs to uid {}", dir, st.st_uid);
  // The mask keeps the group's and others' bits: 0750 leaves 050 and is refused, 0700 leaves 0 and
  // passes.
  if ((st.st_mode & 077) != 0) return Errorf("{} is open to others (mode {:o})", dir, st.st_mode & 07777);
  return Ok();
}

std::optional<sockaddr_un> socketAddress(const std::string& path) {
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // The terminating NUL must fit too: with Linux's 108-byte sun_path, a path of 107 bytes is taken
  // and one of 108 is not.
  if (path.size() >= sizeof addr.sun_path) return std::nullopt;
  std::memcpy(addr.sun_path, path.c_str(), path.size() + 1);
  return addr;
}

std::optional<ucred> peerOf(int fd) {
  ucred cred{};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return std::nullopt;
  return cred;
}

// Reads one line (without its LF) until the deadline; none on a timeout, an error, an end
// before the LF or a line over kMaxLine.
std::optional<std::string> readLine(int fd, Clock::time_point deadline) {
  std::string line;
  for (;;) {
    // Worked out anew each round, so interrupted polls and partial reads cannot stretch the
    // deadline. The cast rounds down, so less than 1 ms left counts as a timeout.
    const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
    if (left <= 0) return std::nullopt;
    pollfd p{.fd = fd, .events = POLLIN, .revents = 0};
    const int rc = ::poll(&p, 1, static_cast<int>(left));
    if (rc < 0 && errno == EINTR) continue;
    if (rc <= 0) return std::nullopt;
    char buf[kMaxLine];
    // MSG_DONTWAIT keeps a wake-up without data from blocking past the deadline; EAGAIN goes back
    // to poll.
    const ssize_t n = ::recv(fd, buf, sizeof buf, MSG_DONTWAIT);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    if (n <= 0) return std::nullopt;
    line.append(buf, static_cast<std::size_t>(n));
    if (auto lf = line.find('\n'); lf != std::string::npos) return line.substr(0, lf);
    if (line.size() > kMaxLine) return std::nullopt;
  }
}

bool sendAll(int fd, std::string_view text) {
  while (!text.empty()) {
    // Without MSG_NOSIGNAL a peer that has hung up would raise SIGPIPE, which by default ends the
    // process; this way send just fails.
    const ssize_t n = ::send(fd, text.data(), text.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    text.remove_prefix(static_cast<std::size_t>(n));
  }
  return true;
}

int readOwnerPid(int lockFd) {
  char buf[32] = {};
  // An empty file gives 0, meaning unknown: the holder may have taken the lock but not written its
  // id yet.
  const ssize_t n = ::pread(lockFd, buf, sizeof buf - 1, 0);
  if (n <= 0) return 0;
  int pid = 0;
  // Parsing stops at the LF, so "4312\n" gives 4312.
  auto [end, ec] = std::from_chars(buf, buf + n, pid);
  return ec == std::errc() && pid > 0 ? pid : 0;
}

struct Asked {
  // Acquire retries only on kNotListening; kFailed ends its loop at once.
  enum { kShown, kNotListening, kFailed } outcome = kNotListening;
  int pid = 0;
  std::string detail;
};

// Asks the copy listening on path to show its window.
Asked askToShow(const sockaddr_un& addr, Clock::time_point deadline) {
  const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return {.outcome = Asked::kFailed, .detail = "socket: " + errnoText()};
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  if (::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
    // Nobody listens (yet): the holder is starting, or it is ending and has removed its socket.
    return {.outcome = Asked::kNotListening, .detail = "connect: " + errnoText()};
  }
  // On a connected stream socket these are the credentials of the process that called listen, so
  // the pid is the holder's own and needs no trust in the lock file's text.
  const auto peer = peerOf(fd);
  if (!peer) return {.outcome = Asked::kFailed, .detail = "peer credentials: " + errnoText()};
  if (peer->uid != ::geteuid()) {
    return {.outcome = Asked::kFailed, .detail = fmt::format("the socket's listener runs as uid {}", peer->uid)};
  }
  if (!sendAll(fd, fmt::format("{}\n", kShow))) {
    return {.outcome = Asked::kFailed, .pid = peer->pid, .detail = "send: " + errnoText()};
  }
  auto answer = readLine(fd, deadline);
  if (!answer || !answer->starts_with(kShown)) {
    return {.outcome = Asked::kFailed, .pid = peer->pid, .detail = answer ? "an unknown answer" : "no answer"};
  }
  return {.outcome = Asked::kShown, .pid = peer->pid, .detail = ""};
}

}  // namespace

// Prefers the session's runtime folder and falls back to a per-user folder under TMPDIR or /tmp.
// The reason the first was turned down is kept in why, so an error from the fallback names both.
Result<std::string> InstanceDir() {
  std::string why;
  if (const char* run = std::getenv("XDG_RUNTIME_DIR"); run != nullptr && *run == '/') {
    if (auto ok = checkPrivateDir(run); ok) return std::string(run);
    else why = ok.error().Message() + "; ";
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string dir = fmt::format("{}/tavro-desktop-{}", tmp != nullptr && *tmp == '/' ? tmp : "/tmp", ::geteuid());
  // An existing folder is fine here because a former start may have made it; the check that
  // follows still refuses one with another owner or a wider mode.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) return Errorf("{}create {}: {}", why, dir, errnoText());
  if (auto ok = checkPrivateDir(dir); !ok) return Errorf("{}{}", why, ok.error().Message());
  return dir;
}

struct SingleInstance::Impl {
  std::string lockPath, sockPath;
  int lockFd = -1;
  int listenFd = -1;
  int wakeFd = -1;
  std::function<void(const std::string&)> log;
  std::thread listener;

  std::mutex mu;  // guards show, pending, released
  std::function<void(const ShowRequest&)> show;
  // Holds the latest request only: if pids 10 and 11 both ask before OnShow, the callback sees 11.
  std::optional<ShowRequest> pending;
  bool released = false;

  void say(const std::string& line) const {
    if (log) log(line);
  }
  void listen();
  void serve(int conn);
  void release();
};

void SingleInstance::Impl::listen() {
  for (;;) {
    pollfd fds[2] = {{.fd = listenFd, .events = POLLIN, .revents = 0}, {.fd = wakeFd, .events = POLLIN, .revents = 0}};
    const int rc = ::poll(fds, 2, -1);
    if (rc < 0 && errno == EINTR) continue;
    // The wake descriptor is looked at first, so a stop wins over a connection that is waiting as
    // well.
    if (rc < 0 || fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    const int conn = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
    if (conn < 0) continue;
    // Runs on the listener thread, one connection at a time; further ones wait in the socket's
    // backlog.
    serve(conn);
    ::close(conn);
  }
}

void SingleInstance::Impl::serve(int conn) {
  const auto peer = peerOf(conn);
  if (!peer || peer->uid != ::geteuid()) {
    say(fmt::format("single instance: refused a request from uid {} (pid {})", peer ? static_cast<long>(peer->uid) : -1L,
                    peer ? peer->pid : 0));
    return;
  }
  auto line = readLine(conn, Clock::now() + kRequestWait);
  if (!line || *line != kShow) {
    say(fmt::format("single instance: pid {} sent no request it knows", peer->pid));
    return;
  }
  const ShowRequest req{.pid = peer->pid};
  std::function<void(const ShowRequest&)> fn;
  {
    std::lock_guard lock(mu);
    // Choosing between callback and pending under the same mutex as OnShow's swap means a request
    // cannot slip between the two and be lost.
    if (show) {
      fn = show;
    } else {
      pending = req;
    }
  }
  say(fmt::format("single instance: another start (pid {}) hands over to this copy; showing the window{}", req.pid,
                  fn ? "" : " once it is ready"));
  // Called without the mutex, since OnShow locks it too and it is not recursive. The answer goes
  // out after the callback returns; a request left pending is answered right away.
  if (fn) fn(req);
  (void)sendAll(conn, fmt::format("{} {}\n", kShown, ::getpid()));
}

void SingleInstance::Impl::release() {
  {
    std::lock_guard lock(mu);
    // An explicit Release is followed by the destructor's call, which must find nothing to do.
    if (released) return;
    released = true;
  }
  const std::uint64_t one = 1;
  // The listener polls without a timeout, so this must come before the join or the join would not
  // return.
  if (wakeFd >= 0) (void)::write(wakeFd, &one, sizeof one);
  if (listener.joinable()) {
    // A thread cannot join itself, which would happen when the callback leads here.
    if (listener.get_id() == std::this_thread::get_id()) {
      listener.detach();
    } else {
      listener.join();
    }
  }
  // The socket goes first: a start that finds it gone waits for the lock instead.
  if (listenFd >= 0) {
    ::unlink(sockPath.c_str());
    ::close(listenFd);
  }
  // Were the lock freed before the unlink, a new start could take it and bind its own socket, only
  // to have that file removed here.
  if (lockFd >= 0) ::close(lockFd);
  if (wakeFd >= 0) ::close(wakeFd);
  listenFd = lockFd = wakeFd = -1;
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
  impl->lockPath = dir + "/" + opts.name + ".lock";
  impl->sockPath = dir + "/" + opts.name + ".sock";
  impl->log = opts.log;
  const auto addr = socketAddress(impl->sockPath);
  if (!addr) {
    out.detail = fmt::format("the socket path {} is too long", impl->sockPath);
    return out;
  }

  const auto deadline = Clock::now() + opts.wait;
  Asked last;
  for (;;) {
    // There is no O_TRUNC, as the file may hold a running holder's id. O_CLOEXEC matters because a
    // child inheriting the descriptor would keep the flock alive after this process ends.
    const int fd = ::open(impl->lockPath.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0) {
      out.detail = fmt::format("open {}: {}", impl->lockPath, errnoText());
      return out;
    }
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0) {
      impl->lockFd = fd;
      break;
    }
    // Saved at once, because the read and close below may change errno.
    const int flockErr = errno;
    out.ownerPid = readOwnerPid(fd);
    ::close(fd);
    if (flockErr != EWOULDBLOCK) {
      out.detail = fmt::format("lock {}: {}", impl->lockPath, std::strerror(flockErr));
      return out;
    }
    last = askToShow(*addr, deadline);
    if (last.outcome == Asked::kShown) {
      out.role = Role::kHandedOver;
      out.ownerPid = last.pid;
      out.detail = impl->lockPath;
      return out;
    }
    // With a wait of 120 ms and a holder that never listens, tries fall at about 0, 50, 100 and
    // 150 ms, and the last one gives up.
    if (last.outcome == Asked::kFailed || Clock::now() >= deadline) {
      out.role = Role::kNoAnswer;
      if (last.pid != 0) out.ownerPid = last.pid;
      out.detail = fmt::format("{} is held, and {}: {}", impl->lockPath, impl->sockPath, last.detail);
      return out;
    }
    std::this_thread::sleep_for(kRetryEvery);
  }

  // This process holds the lock: its id goes into the file for the message of a later start,
  // and the sticky bit keeps the runtime folder's clean-up away from it.
  const std::string pid = fmt::format("{}\n", ::getpid());
  if (::ftruncate(impl->lockFd, 0) != 0 || ::pwrite(impl->lockFd, pid.data(), pid.size(), 0) < 0) {
    impl->say(fmt::format("single instance: write {}: {}", impl->lockPath, errnoText()));
  }
  (void)::fchmod(impl->lockFd, S_ISVTX | 0600);

  // A socket file left by a copy that crashed is replaced: only the lock's holder does that.
  auto fail = [&](std::string what) {
    // The claim stands without a socket because the lock is held; later starts cannot connect and
    // end with kNoAnswer.
    out.role = Role::kFirst;
    out.detail = fmt::format("{} held, but later starts cannot reach this copy: {}: {}", impl->lockPath, what,
                             errnoText());
    impl->say("single instance: " + out.detail);
  };
  ::unlink(impl->sockPath.c_str());
  impl->listenFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  impl->wakeFd = ::eventfd(0, EFD_CLOEXEC);
  if (impl->listenFd < 0 || impl->wakeFd < 0) {
    fail("socket");
  } else if (::bind(impl->listenFd, reinterpret_cast<const sockaddr*>(&*addr), sizeof *addr) != 0) {
    fail("bind " + impl->sockPath);
  } else if (::chmod(impl->sockPath.c_str(), S_ISVTX | 0600) != 0 || ::listen(impl->listenFd, 8) != 0) {
    fail("listen on " + impl->sockPath);
  } else {
    out.detail = impl->lockPath;
    // The raw pointer stays valid when the unique_ptr moves into the SingleInstance below, as the
    // Impl itself does not move.
    impl->listener = std::thread([p = impl.get()] {
      NameThisThread("instance-listen");
      p->listen();
    });
  }
  out.role = Role::kFirst;
  out.instance = std::shared_ptr<SingleInstance>(new SingleInstance(std::move(impl)));
  return out;
}

SingleInstance::SingleInstance(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// Must run before Impl's members go: destroying a std::thread that is still joinable terminates
// the program.
SingleInstance::~SingleInstance() { impl_->release(); }

// A request that came early is delivered here on the caller's thread; later ones arrive on the
// listener thread.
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
