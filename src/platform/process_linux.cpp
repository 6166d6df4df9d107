#include "platform/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <condition_variable>
#include <cstring>
#include <deque>
#include <functional>
#include <future>
#include <thread>
#include <type_traits>

#include "base/task.h"

extern char** environ;

static_assert(std::is_same_v<pid_t, tavro::platform::ProcessId>);

namespace tavro::platform {
namespace {

Error osError(int err) { return SystemError(err); }

Error startError(const std::string& path, int err) {
  return Wrap("start {}: {}", path, osError(err));
}

// An argv of C strings pointing into the given strings.
std::vector<char*> argvOf(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv;
  argv.reserve(args.size() + 2);
  argv.push_back(const_cast<char*>(path.c_str()));
  for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  return argv;
}

Result<std::pair<UniqueFd, UniqueFd>> makePipe() {
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return osError(errno);
  return std::pair{UniqueFd(fds[0]), UniqueFd(fds[1])};
}

// Owns posix_spawn's attribute and file-action objects.
struct SpawnSetup {
  posix_spawnattr_t attr;
  posix_spawn_file_actions_t actions;
  SpawnSetup() {
    ::posix_spawnattr_init(&attr);
    ::posix_spawn_file_actions_init(&actions);
  }
  ~SpawnSetup() {
    ::posix_spawn_file_actions_destroy(&actions);
    ::posix_spawnattr_destroy(&attr);
  }
  SpawnSetup(const SpawnSetup&) = delete;
  SpawnSetup& operator=(const SpawnSetup&) = delete;
};

int waitEINTR(pid_t pid, int* status, int flags) {
  for (;;) {
    pid_t r = ::waitpid(pid, status, flags);
    if (r >= 0 || errno != EINTR) return static_cast<int>(r);
  }
}

// Runs jobs one after another on a thread that lives as long as the process. Children that
// must die with the process are forked here: PR_SET_PDEATHSIG fires when the *thread* that
// forked exits, so a fork from a short-lived task would kill the child with that task.
class Spawner {
 public:
  static Spawner& get() {
    static Spawner* s = new Spawner();  // never destroyed: its thread never ends
    return *s;
  }
  template <class T>
  T run(std::function<T()> job) {
    std::packaged_task<T()> task(std::move(job));
    std::future<T> result = task.get_future();
    {
      std::lock_guard lock(mu_);
      jobs_.emplace_back([&task] { task(); });
    }
    cv_.notify_one();
    return result.get();
  }

 private:
  Spawner() {
    std::thread([this] {
      NameThisThread("proc-spawner");
      for (;;) {
        std::function<void()> job;
        {
          std::unique_lock lock(mu_);
          cv_.wait(lock, [&] { return !jobs_.empty(); });
          job = std::move(jobs_.front());
          jobs_.pop_front();
        }
        job();
      }
    }).detach();
  }
  std::mutex mu_;  // guards jobs_
  std::condition_variable cv_;
  std::deque<std::function<void()>> jobs_;
};

// What the forked child does before exec, prepared beforehand: after fork only
// async-signal-safe calls are made (other threads may hold locks).
struct ForkPlan {
  const char* path;
  char** argv;
  // Child descriptor n gets sources[n]; -1 leaves n as inherited, -2 opens /dev/null.
  std::vector<int> sources;
  // The child dies with this process (with the thread that forks it: see Spawner) and
  // leads a process group of its own.
  bool endWithParent;
  pid_t parent;
};

// What a child wrote to the close-on-exec report pipe before it exited: the errno of a
// failed exec, or 0 when exec closed the pipe. Closes fd.
int execReport(int fd) {
  int childErr = 0;
  ssize_t got;
  do {
    got = ::read(fd, &childErr, sizeof childErr);
  } while (got < 0 && errno == EINTR);
  ::close(fd);
  return got == static_cast<ssize_t>(sizeof childErr) ? childErr : 0;
}

// Forks and execs the plan. Returns the pid, or the errno of a failed fork or exec.
std::pair<pid_t, int> forkExec(const ForkPlan& plan) {
  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) return {-1, errno};
  const int n = static_cast<int>(plan.sources.size());
  const pid_t pid = ::fork();
  if (pid < 0) {
    const int e = errno;
    ::close(report[0]);
    ::close(report[1]);
    return {-1, e};
  }
  if (pid == 0) {
    if (plan.endWithParent) {
      ::prctl(PR_SET_PDEATHSIG, SIGKILL);
      if (::getppid() != plan.parent) ::_exit(127);  // the parent is already gone
      ::setpgid(0, 0);
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    // Every source is first copied above the targets, so that no dup2 overwrites a source
    // that is still to be placed.
    int lifted[16];
    const int rep = ::fcntl(report[1], F_DUPFD_CLOEXEC, n);
    if (rep < 0) ::_exit(127);
    for (int i = 0; i < n && i < 16; ++i) {
      lifted[i] = plan.sources[i];
      if (plan.sources[i] >= 0) lifted[i] = ::fcntl(plan.sources[i], F_DUPFD, n);
    }
    for (int i = 0; i < n && i < 16; ++i) {
      if (lifted[i] == -2) {
        const int null = ::open("/dev/null", i == 0 ? O_RDONLY : O_WRONLY);
        if (null >= 0 && null != i) {
          ::dup2(null, i);
          ::close(null);
        }
      } else if (lifted[i] >= 0) {
        ::dup2(lifted[i], i);
      }
    }
    // Nothing else goes along but the report pipe, which exec closes.
    if (rep > n) ::syscall(SYS_close_range, static_cast<unsigned>(n), static_cast<unsigned>(rep - 1), 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(rep + 1), ~0u, 0u);
    ::execve(plan.path, plan.argv, environ);
    int e = errno;
    (void)!::write(rep, &e, sizeof e);
    ::_exit(127);
  }
  ::close(report[1]);
  if (const int childErr = execReport(report[0]); childErr != 0) {
    int ws = 0;
    (void)waitEINTR(pid, &ws, 0);
    return {-1, childErr};
  }
  return {pid, 0};
}

}  // namespace

std::string ExitStatus::String() const {
  if (signal != 0) {
    const char* name = ::sigdescr_np(signal);
    std::string text = name != nullptr ? name : fmt::format("signal {}", signal);
    for (char& c : text) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return "signal: " + text;
  }
  return fmt::format("exit status {}", code);
}

// ---- Process ---------------------------------------------------------------------------

Result<std::unique_ptr<Process>> Process::Prepare(ProcessOptions opts) {
  std::unique_ptr<Process> p(new Process(std::move(opts)));
  if (p->opts_.stdinMode == Stdio::kPipe) {
    auto pipe = makePipe();
    if (!pipe) return Wrap("capture: stdin pipe: {}", pipe.error());
    p->stdinR_ = std::move(pipe->first);
    p->stdinW_ = std::move(pipe->second);
    p->stdinWriter_ = FdWriter(p->stdinW_.get());
  }
  if (p->opts_.stdoutMode == Stdio::kPipe) {
    auto pipe = makePipe();
    if (!pipe) return Wrap("capture: stdout pipe: {}", pipe.error());
    p->stdoutR_ = std::move(pipe->first);
    p->stdoutW_ = std::move(pipe->second);
    p->stdoutReader_ = FdReader(p->stdoutR_.get());
  }
  if (p->opts_.stderrMode == Stdio::kPipe) {
    auto pipe = makePipe();
    if (!pipe) return Wrap("capture: stderr pipe: {}", pipe.error());
    p->stderrR_ = std::move(pipe->first);
    p->stderrW_ = std::move(pipe->second);
    p->stderrReader_ = FdReader(p->stderrR_.get());
  }
  return p;
}

Process::~Process() {
  bool running;
  {
    std::lock_guard lock(mu_);
    running = pid_ > 0 && !status_;
  }
  if (running) {
    (void)Kill();
    (void)Wait();
  }
}

Result<void> Process::Start() {
  {
    std::lock_guard lock(mu_);
    if (pid_ > 0) return Errorf("start {}: process already started", opts_.path);
  }
  const Result<pid_t> pid = opts_.endWithParent || !opts_.extraFds.empty() ? forkChild() : spawnChild();
  if (!pid) return pid.error();
  {
    std::lock_guard lock(mu_);
    pid_ = *pid;
  }
  // The child holds its ends now; ours would keep its stdin open and its stdout from ending.
  stdinR_.reset();
  stdoutW_.reset();
  stderrW_.reset();
  return Ok();
}

Result<pid_t> Process::forkChild() const {
  if (opts_.extraFds.size() > 13) return Errorf("start {}: too many descriptors to hand over", opts_.path);
  std::vector<char*> argv = argvOf(opts_.path, opts_.args);
  ForkPlan plan{opts_.path.c_str(), argv.data(), {}, opts_.endWithParent, ::getpid()};
  auto source = [](Stdio mode, const UniqueFd& childEnd) {
    return mode == Stdio::kPipe ? childEnd.get() : mode == Stdio::kNull ? -2 : -1;
  };
  plan.sources = {source(opts_.stdinMode, stdinR_), source(opts_.stdoutMode, stdoutW_),
                  source(opts_.stderrMode, stderrW_)};
  plan.sources.insert(plan.sources.end(), opts_.extraFds.begin(), opts_.extraFds.end());
  const auto [pid, err] =
      opts_.endWithParent ? Spawner::get().run<std::pair<pid_t, int>>([&plan] { return forkExec(plan); })
                          : forkExec(plan);
  if (pid < 0) return startError(opts_.path, err);
  return pid;
}

Result<pid_t> Process::spawnChild() const {
  SpawnSetup s;
  // The child starts with no blocked signals and default handling of every signal: ignored
  // signals (SIGPIPE in many programs) would otherwise survive exec.
  sigset_t none, all;
  ::sigemptyset(&none);
  ::sigfillset(&all);
  ::posix_spawnattr_setsigmask(&s.attr, &none);
  ::posix_spawnattr_setsigdefault(&s.attr, &all);
  ::posix_spawnattr_setflags(&s.attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);

  struct Stream {
    Stdio mode;
    const UniqueFd& childEnd;
    int target;
    int nullFlags;
  };
  for (const Stream& st : {Stream{opts_.stdinMode, stdinR_, 0, O_RDONLY},
                           Stream{opts_.stdoutMode, stdoutW_, 1, O_WRONLY},
                           Stream{opts_.stderrMode, stderrW_, 2, O_WRONLY}}) {
    // The pipes are close-on-exec; dup2 gives the child a copy that is not.
    if (st.mode == Stdio::kPipe) {
      ::posix_spawn_file_actions_adddup2(&s.actions, st.childEnd.get(), st.target);
    } else if (st.mode == Stdio::kNull) {
      ::posix_spawn_file_actions_addopen(&s.actions, st.target, "/dev/null", st.nullFlags, 0);
    }
  }

  // Descriptors this process inherited or opened without close-on-exec stay out of the
  // child.
  ::posix_spawn_file_actions_addclosefrom_np(&s.actions, 3);

  std::vector<char*> argv = argvOf(opts_.path, opts_.args);
  pid_t pid = -1;
  int rc = ::posix_spawn(&pid, opts_.path.c_str(), &s.actions, &s.attr, argv.data(), environ);
  if (rc != 0) return startError(opts_.path, rc);
  return pid;
}

ExitStatus Process::reapedLocked(int waitStatus) {
  ExitStatus st;
  if (WIFSIGNALED(waitStatus)) {
    st.signal = WTERMSIG(waitStatus);
  } else {
    st.code = WEXITSTATUS(waitStatus);
  }
  status_ = st;
  return st;
}

void Process::endGroupLocked() {
  if (opts_.endWithParent && pid_ > 0 && !status_) (void)::kill(-pid_, SIGKILL);
}

Result<void> Process::Kill() {
  std::lock_guard lock(mu_);
  if (pid_ <= 0) return Error("process not started");
  if (status_) return Error("process already finished");
  // Not reaped yet, so the id is still ours (at worst a zombie).
  if (opts_.endWithParent && ::kill(-pid_, SIGKILL) == 0) return Ok();
  if (::kill(pid_, SIGKILL) != 0) return osError(errno);
  return Ok();
}

Result<void> Process::Terminate() {
  std::lock_guard lock(mu_);
  if (pid_ <= 0) return Error("process not started");
  if (status_) return Error("process already finished");
  if (::kill(pid_, SIGTERM) != 0) return osError(errno);
  return Ok();
}

Result<ExitStatus> Process::Wait() {
  pid_t pid;
  {
    std::lock_guard lock(mu_);
    if (pid_ <= 0) return Error("process not started");
    if (status_) return *status_;
    pid = pid_;
  }
  // Block until the child has exited without reaping it, so that Kill (which needs the
  // lock) can never race with the id being freed.
  for (;;) {
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOWAIT) == 0) break;
    if (errno == EINTR) continue;
    break;  // ECHILD: another Wait reaped it; its status is recorded below
  }
  std::lock_guard lock(mu_);
  if (status_) return *status_;
  endGroupLocked();
  int ws = 0;
  if (waitEINTR(pid, &ws, 0) != pid) return osError(errno);
  return reapedLocked(ws);
}

std::optional<ExitStatus> Process::TryWait() {
  std::lock_guard lock(mu_);
  if (status_ || pid_ <= 0) return status_;
  if (opts_.endWithParent) {
    // Exited yet? Looked at without reaping, so the group can be ended first.
    siginfo_t info{};
    if (::waitid(P_PID, static_cast<id_t>(pid_), &info, WEXITED | WNOHANG | WNOWAIT) != 0 || info.si_pid == 0) {
      return std::nullopt;
    }
    endGroupLocked();
  }
  int ws = 0;
  if (waitEINTR(pid_, &ws, WNOHANG) != pid_) return std::nullopt;
  return reapedLocked(ws);
}

void Process::CloseStdin() {
  stdinWriter_ = FdWriter(-1);
  stdinW_.reset();
}

pid_t Process::Pid() const {
  std::lock_guard lock(mu_);
  return pid_;
}

// ---- RunWithDeadline -------------------------------------------------------------------

Result<RunOutput> RunWithDeadline(const std::string& path, const std::vector<std::string>& args,
                                  std::chrono::milliseconds deadline,
                                  std::size_t maxOutputBytes) {
  using Clock = std::chrono::steady_clock;
  const Clock::time_point end = Clock::now() + deadline;
  std::unique_ptr<Process> p = TRY(Process::Prepare(
      {.path = path, .args = args, .stdinMode = Stdio::kNull, .stdoutMode = Stdio::kPipe,
       .stderrMode = Stdio::kPipe}));
  TRY(p->Start());
  // Readable once the child has exited; without it (old kernels) the loop polls every 10 ms.
  UniqueFd exitFd(static_cast<int>(::syscall(SYS_pidfd_open, p->Pid(), 0)));

  auto fail = [&](Error err) -> Result<RunOutput> {
    (void)p->Kill();
    (void)p->Wait();
    return err;
  };

  RunOutput out;
  struct Source {
    int fd;
    Reader* reader;
    std::string* text;
  };
  std::vector<Source> open = {{p->StdoutFd(), &p->Stdout(), &out.stdoutText},
                              {p->StderrFd(), &p->Stderr(), &out.stderrText}};
  std::vector<char> buf(65536);
  for (;;) {
    if (open.empty()) {
      if (std::optional<ExitStatus> st = p->TryWait()) {
        out.status = *st;
        return out;
      }
    }
    const auto left =
        std::chrono::ceil<std::chrono::milliseconds>(end - Clock::now()).count();
    if (left <= 0) return fail(Errorf("killed after the {} ms deadline", deadline.count()));

    std::vector<pollfd> pfds;
    for (const Source& s : open) pfds.push_back({s.fd, POLLIN, 0});
    int timeout = static_cast<int>(std::min<long long>(left, 1000));
    if (open.empty()) {
      if (exitFd) {
        pfds.push_back({exitFd.get(), POLLIN, 0});
      } else {
        timeout = std::min(timeout, 10);
      }
    }
    if (::poll(pfds.data(), pfds.size(), timeout) < 0 && errno != EINTR) {
      return fail(osError(errno));
    }
    for (std::size_t i = open.size(); i-- > 0;) {
      if (pfds[i].revents == 0) continue;
      Result<std::size_t> n = open[i].reader->Read({buf.data(), buf.size()});
      if (!n) return fail(n.error());
      if (*n == 0) {
        open.erase(open.begin() + static_cast<std::ptrdiff_t>(i));
        continue;
      }
      open[i].text->append(buf.data(), *n);
      if (out.stdoutText.size() + out.stderrText.size() > maxOutputBytes) {
        return fail(Errorf("killed: output exceeds {} bytes", maxOutputBytes));
      }
    }
  }
}

// ---- StartDetached ---------------------------------------------------------------------

Result<void> StartDetached(const std::string& path, const std::vector<std::string>& args) {
  std::vector<char*> argv = argvOf(path, args);
  // The grandchild reports a failed exec through this pipe; a successful exec closes it.
  auto report = makePipe();
  if (!report) return startError(path, As<Errno>(report.error())->value);
  const int reportW = report->second.get();

  pid_t mid = ::fork();
  if (mid < 0) return startError(path, errno);
  if (mid == 0) {
    // Only async-signal-safe calls from here to exec: other threads may hold locks.
    ::setsid();
    sigset_t none;
    ::sigemptyset(&none);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    pid_t child = ::fork();
    if (child != 0) {
      if (child < 0) {
        int e = errno;
        (void)!::write(reportW, &e, sizeof e);
      }
      ::_exit(0);
    }
    struct sigaction dfl {};
    dfl.sa_handler = SIG_DFL;
    for (int sig = 1; sig < NSIG; ++sig) ::sigaction(sig, &dfl, nullptr);
    int null = ::open("/dev/null", O_RDWR);
    if (null >= 0) {
      ::dup2(null, 0);
      ::dup2(null, 1);
      ::dup2(null, 2);
      if (null > 2) ::close(null);
    }
    // Nothing but the standard streams and the report pipe (closed by exec) goes along.
    if (reportW > 3) ::syscall(SYS_close_range, 3u, static_cast<unsigned>(reportW - 1), 0u);
    ::syscall(SYS_close_range, static_cast<unsigned>(reportW + 1), ~0u, 0u);
    ::execve(path.c_str(), argv.data(), environ);
    int e = errno;
    (void)!::write(reportW, &e, sizeof e);
    ::_exit(127);
  }
  report->second.reset();
  int ws = 0;
  (void)waitEINTR(mid, &ws, 0);  // the middle process exits at once
  if (const int childErr = execReport(report->first.release()); childErr != 0) {
    return startError(path, childErr);
  }
  return Ok();
}

}  // namespace tavro::platform
