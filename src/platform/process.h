// Child processes: started from an argument vector (never through a shell), standard
// streams as pipes, /dev/null or inherited, forced termination, waiting with and without
// blocking, runs with a deadline, and detached starts. Every descriptor and every process id
// has exactly one owning object that releases it on every path.
#pragma once

#include <chrono>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "base/io.h"
#include "platform/fd.h"

namespace tavro::platform {

// What becomes of one standard stream of the child.
enum class Stdio { kInherit, kNull, kPipe };

struct ExitStatus {
  int code = 0;    // the exit status when the process exited
  int signal = 0;  // the signal that ended it, 0 when it exited
  bool Success() const { return signal == 0 && code == 0; }
  // "exit status 3", "signal: killed".
  std::string String() const;
};

// A process id (pid_t on Linux).
using ProcessId = int;

struct ProcessOptions {
  std::string path = {};          // the executable, run as given (no PATH search)
  std::vector<std::string> args = {};  // the arguments after argv[0] (which is path)
  Stdio stdinMode = Stdio::kNull;
  Stdio stdoutMode = Stdio::kInherit;
  Stdio stderrMode = Stdio::kInherit;
  // Descriptors the child gets as 3, 4, ... in this order (on Windows the C run time's
  // descriptors, from the table handed over at its start; the caller keeps its copies and
  // closes them once Start has returned).
  std::vector<NativeFd> extraFds = {};
  // The child is killed (SIGKILL) when this process ends, however it ends, and leads a
  // process group of its own: Kill ends the whole group, and so does reaping the leader, so
  // that nothing it started stays behind.
  bool endWithParent = false;
};

// One child process and the parent's ends of its pipes.
//
// Thread contract: Start, CloseStdin and destruction belong to the owner (one thread, not
// concurrent with the others). Kill, Wait and TryWait may be called from any thread at any
// time, also at once: `mu_` serialises the reaping of the process id against kill, so a
// signal never reaches a recycled id. Stdin() is written by one thread at a time, Stdout()
// and Stderr() are each read by one thread.
class Process {
 public:
  // Makes the pipes the ProcessOptions asks for; starts nothing. Messages: "capture: stdin
  // pipe: <reason>", "capture: stdout pipe: <reason>", "capture: stderr pipe: <reason>".
  static Result<std::unique_ptr<Process>> Prepare(ProcessOptions opts);

  // Kills and reaps a started process that is still there, then closes every descriptor.
  ~Process();
  Process(const Process&) = delete;
  Process& operator=(const Process&) = delete;

  // Starts the child: "start <path>: <reason>" when it cannot run (missing, not
  // executable, ...). Once only: a second call fails.
  Result<void> Start();

  // Ends the child at once (SIGKILL; its whole group with endWithParent). "process not
  // started" / "process already finished".
  Result<void> Kill();
  // Asks the child to end (SIGTERM); the same errors as Kill.
  Result<void> Terminate();
  // Waits until the child has exited and reaps it; later calls give the same status.
  Result<ExitStatus> Wait();
  // The exit status if the child has exited (reaping it), nullopt while it runs or before
  // Start.
  std::optional<ExitStatus> TryWait();

  // Closes the parent's end of the stdin pipe: the child reads the end of its input.
  void CloseStdin();

  Writer& Stdin() { return stdinWriter_; }
  Reader& Stdout() { return stdoutReader_; }
  Reader& Stderr() { return stderrReader_; }
  // The parent's pipe ends, for poll(); kNoFd for a stream that is not a pipe. Reading stays
  // with Stdout() and Stderr().
  NativeFd StdoutFd() const { return stdoutR_.get(); }
  NativeFd StderrFd() const { return stderrR_.get(); }
  // The process id, -1 before Start. Valid for signalling only until Wait has returned.
  ProcessId Pid() const;
  const ProcessOptions& Options() const { return opts_; }

 private:
  explicit Process(ProcessOptions opts) : opts_(std::move(opts)) {}
#ifdef _WIN32
  // Kill and Terminate: TerminateProcess (or the job), the status then reporting `signal`.
  Result<void> endNow(int signal);
  // Records the exit of the process; mu_ held.
  ExitStatus reapedLocked();
  void* process_ = nullptr;  // the process's handle once started (mu_)
  void* job_ = nullptr;      // with endWithParent: the job object it runs in (mu_)
  int endedBy_ = 0;          // 9 after Kill, 15 after Terminate, as the signal reported (mu_)
#else
  // Start's two ways to make the child: fork and exec (for extraFds and endWithParent,
  // which posix_spawn cannot do), or posix_spawn. Each gives the child's id.
  Result<ProcessId> forkChild() const;
  Result<ProcessId> spawnChild() const;
  // Records a reaped status; mu_ held.
  ExitStatus reapedLocked(int waitStatus);
  // With endWithParent: ends what is left of the child's group before its leader is reaped
  // (until then the leader's id, and so the group's, cannot be reused); mu_ held.
  void endGroupLocked();
#endif

  ProcessOptions opts_;
  // Parent ends.
  UniqueFd stdinW_, stdoutR_, stderrR_;
  // Child ends, closed once the child has them.
  UniqueFd stdinR_, stdoutW_, stderrW_;
  FdWriter stdinWriter_;
  FdReader stdoutReader_, stderrReader_;

  mutable std::mutex mu_;  // guards pid_, status_
  ProcessId pid_ = -1;
  std::optional<ExitStatus> status_;  // set once reaped
};

// What RunWithDeadline collected.
struct RunOutput {
  ExitStatus status;
  std::string stdoutText;
  std::string stderrText;
};

// Runs a program with stdin from /dev/null, collects its standard output and error, and
// waits for it to exit. Past the deadline, or once its output passes maxOutputBytes, the
// process is killed and reaped and the run fails ("killed after the <n> ms deadline",
// "killed: output exceeds <n> bytes"). A non-zero exit is not an error here: see status.
Result<RunOutput> RunWithDeadline(const std::string& path, const std::vector<std::string>& args,
                                  std::chrono::milliseconds deadline,
                                  std::size_t maxOutputBytes = 16 * 1024 * 1024);

// Starts a program that outlives this one and is never waited for: a new session, standard
// streams on /dev/null, default signal handling, reparented to init so that no zombie
// stays behind. Fails with "start <path>: <reason>" when the program cannot run.
Result<void> StartDetached(const std::string& path, const std::vector<std::string>& args);

}  // namespace tavro::platform
