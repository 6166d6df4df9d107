/*
 * Starts real programs from /bin and /usr/bin and checks what they receive, how they end and what
 * stays behind in this process. The Process tests go through Prepare, Start, the pipes and Wait,
 * TryWait or Kill, while the RunWithDeadline and StartDetached tests make one call for the whole
 * run. Several tests count this process's open descriptors before and after, or ask waitpid for
 * any child at all, so a test that leaves a descriptor or a child behind can disturb those checks.
 * Child state is read from /proc, by polling where the child needs time to get there.
 */
#include "platform/process.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "platform/fd_limit.h"
#include "support/test_env.h"

namespace tavro::platform {
namespace {

using namespace std::chrono_literals;
using ::testing::HasSubstr;
using ::testing::StartsWith;

// The names of the open descriptors, such as "0" and "1". A folder that cannot be opened gives an
// empty set, since ec takes the error instead of a throw.
std::set<std::string> fdsOf(const std::string& procDir) {
  std::set<std::string> out;
  std::error_code ec;
  for (const auto& e : std::filesystem::directory_iterator(procDir + "/fd", ec)) {
    out.insert(e.path().filename().string());
  }
  return out;
}

// The directory listing holds a descriptor of its own, which is counted as well. Each call has the
// same extra one, so compare two counts rather than trusting one as exact.
std::size_t openFdCount() { return fdsOf("/proc/self").size(); }

// Gives the link's text, such as "pipe:[1234]" or "/dev/null", and an empty string when the link
// cannot be read.
std::string fdTarget(pid_t pid, int fd) {
  std::error_code ec;
  auto t = std::filesystem::read_symlink(fmt::format("/proc/{}/fd/{}", pid, fd), ec);
  return t.string();
}

// True while pid names a process or an unreaped zombie.
bool exists(pid_t pid) { return ::kill(pid, 0) == 0; }

// An error ends the loop just like the end of the stream, so callers compare the whole text to
// notice a short read.
std::string readAll(Reader& r) {
  std::string out;
  char buf[4096];
  for (;;) {
    Result<std::size_t> n = r.Read({buf, sizeof buf});
    if (!n || *n == 0) return out;
    out.append(buf, *n);
  }
}

std::unique_ptr<Process> prepared(ProcessOptions opts) {
  auto p = Process::Prepare(std::move(opts));
  EXPECT_TRUE(p) << p.error().Message();
  return std::move(*p);
}

TEST(Process, PassesArgumentsAsGivenWithoutAShell) {
  testing::TempDir dir;
  const std::vector<std::string> args = {
      "plain", "two words", "", "$(touch " + dir.path() + "/x)", "`id`; echo y > " + dir.path() + "/y",
      "quote\"'\\", "*"};
  // printf repeats its format until the arguments run out, so each argument comes back in brackets
  // on its own line and the empty one shows as "[]".
  Result<RunOutput> out = RunWithDeadline("/usr/bin/printf", [&] {
    std::vector<std::string> a = {"[%s]\\n"};
    a.insert(a.end(), args.begin(), args.end());
    return a;
  }(), 10s);
  ASSERT_TRUE(out) << out.error().Message();
  std::string want;
  for (const auto& a : args) want += "[" + a + "]\n";
  EXPECT_EQ(out->stdoutText, want);
  EXPECT_TRUE(out->status.Success());
  // A shell would have run the touch or the echo and left x or y here.
  EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

TEST(Process, ChildGetsPipesAndDevNullAndNothingElse) {
  const std::size_t before = openFdCount();
  {
    auto p = prepared({.path = "/bin/sleep", .args = {"30"}, .stdinMode = Stdio::kPipe,
                       .stdoutMode = Stdio::kPipe, .stderrMode = Stdio::kNull});
    ASSERT_TRUE(p->Start());
    const pid_t pid = p->Pid();
    // exec has happened once /proc shows the new program; the dynamic loader may still hold
    // a library open for a moment, while an inherited descriptor would stay for good. sleep
    // is asleep (state S) only once the loader is done.
    const std::set<std::string> want{"0", "1", "2"};
    auto asleep = [pid] {
      const std::string stat = testing::ReadFile(fmt::format("/proc/{}/stat", pid));
      // The line looks like "42 (sleep) S 1 ...". The program name may itself hold spaces or
      // brackets, so the state letter is found two places after the last closing one.
      const auto close = stat.rfind(')');
      return close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'S';
    };
    // Waits up to 5 s (500 times 10 ms) and judges nothing itself; the checks below fail if the
    // state was never reached.
    for (int i = 0; i < 500 && (testing::ReadFile(fmt::format("/proc/{}/comm", pid)) != "sleep\n" || !asleep() ||
                                fdsOf(fmt::format("/proc/{}", pid)) != want);
         ++i) {
      std::this_thread::sleep_for(10ms);
    }
    EXPECT_EQ(fdsOf(fmt::format("/proc/{}", pid)), want);
    EXPECT_THAT(fdTarget(pid, 0), StartsWith("pipe:"));
    EXPECT_THAT(fdTarget(pid, 1), StartsWith("pipe:"));
    EXPECT_EQ(fdTarget(pid, 2), "/dev/null");
    EXPECT_EQ(p->TryWait(), std::nullopt);
  }  // the owner goes: the child is killed and reaped, every descriptor closed
  EXPECT_EQ(openFdCount(), before);
}

TEST(Process, PipesCarryDataBothWays) {
  const std::size_t before = openFdCount();
  {
    auto p = prepared({.path = "/bin/cat", .stdinMode = Stdio::kPipe, .stdoutMode = Stdio::kPipe,
                       .stderrMode = Stdio::kNull});
    ASSERT_TRUE(p->Start());
    std::string big(200000, 'z');  // more than a pipe holds: cat must be reading meanwhile
    // Writing needs its own thread: cat stops reading once its output pipe is full, so a single
    // thread would block in Write and never get to the read that frees it.
    std::thread writer([&] {
      EXPECT_TRUE(p->Stdin().Write(big));
      // cat ends only at the end of its input; without this close readAll would wait forever.
      p->CloseStdin();
    });
    EXPECT_EQ(readAll(p->Stdout()), big);
    writer.join();
    Result<ExitStatus> st = p->Wait();
    ASSERT_TRUE(st);
    EXPECT_TRUE(st->Success());
  }
  EXPECT_EQ(openFdCount(), before);
}

TEST(Process, ReportsExitStatusAndSignal) {
  struct Case {
    std::vector<std::string> args;
    int code, signal;
    std::string text;
  };
  // A child ended by a signal has code 0 as well, so signal has to be looked at before code 0 is
  // taken for success.
  for (const Case& c : std::vector<Case>{{{"-c", "exit 0"}, 0, 0, "exit status 0"},
                                         {{"-c", "exit 3"}, 3, 0, "exit status 3"},
                                         {{"-c", "kill -TERM $$"}, 0, SIGTERM, "signal: terminated"}}) {
    auto p = prepared({.path = "/bin/sh", .args = c.args});
    ASSERT_TRUE(p->Start());
    Result<ExitStatus> st = p->Wait();
    ASSERT_TRUE(st);
    EXPECT_EQ(st->code, c.code);
    EXPECT_EQ(st->signal, c.signal);
    EXPECT_EQ(st->String(), c.text);
    // Waiting again gives the same answer; the id is released.
    EXPECT_EQ(p->Wait()->String(), c.text);
    EXPECT_EQ(p->TryWait()->String(), c.text);
    EXPECT_FALSE(exists(p->Pid()));
  }
}

TEST(Process, StartFailuresLeaveNothingBehind) {
  testing::TempDir dir;
  const std::string notExec = dir.path() + "/not-executable";
  testing::WriteFile(notExec, "#!/bin/sh\n");
  ::chmod(notExec.c_str(), 0644);
  const std::size_t before = openFdCount();
  struct Case {
    std::string path;
    std::string message;
  };
  // Both ways of starting: posix_spawn, and fork and exec (endWithParent).
  for (const bool fork : {false, true}) {
    // Both ways have to give the same text, so a failed exec in the forked child must get back to
    // the parent as its errno. A folder exists but cannot be executed, hence "Permission denied".
    for (const Case& c : std::vector<Case>{
             {dir.path() + "/missing", "start " + dir.path() + "/missing: No such file or directory"},
             {notExec, "start " + notExec + ": Permission denied"},
             {dir.path(), "start " + dir.path() + ": Permission denied"}}) {
      auto p = prepared({.path = c.path, .stdinMode = Stdio::kPipe, .stdoutMode = Stdio::kPipe,
                         .stderrMode = Stdio::kPipe, .endWithParent = fork});
      Result<void> r = p->Start();
      ASSERT_FALSE(r) << c.path << (fork ? " (fork)" : "");
      EXPECT_EQ(r.error().Message(), c.message);
      ASSERT_NE(As<Errno>(r.error()), nullptr);
      EXPECT_EQ(p->Pid(), -1);
      EXPECT_EQ(p->Kill().error().Message(), "process not started");
      EXPECT_EQ(p->TryWait(), std::nullopt);
    }
  }
  EXPECT_EQ(openFdCount(), before);
  // No child of ours is left, not even a zombie.
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
  // waitpid gives 0 for a child still running and the id of a zombie; only -1 with ECHILD means
  // there is none.
  EXPECT_EQ(errno, ECHILD);
}

TEST(Process, PipeFailureIsReportedAndLeaksNothing) {
  const std::size_t before = openFdCount();
  const ProcessOptions opts{.path = "/bin/true", .stdinMode = Stdio::kPipe, .stdoutMode = Stdio::kPipe};
  WarmErrorTypes();
  // The same options work without the limit, so the failure below comes from the limit. The result
  // is dropped at once, before the limit is set.
  ASSERT_TRUE(Process::Prepare(opts));
  FdLimit limit(2);  // room for one pipe: stdin gets it, stdout fails
  auto p = Process::Prepare(opts);
  // Lifted before the checks, because openFdCount needs a free descriptor to list /proc.
  limit.restore();
  ASSERT_FALSE(p);
  EXPECT_EQ(p.error().Message(), "capture: stdout pipe: Too many open files");
  EXPECT_EQ(As<Errno>(p.error())->value, EMFILE);
  EXPECT_EQ(openFdCount(), before);
}

TEST(Process, KillEndsTheChildEvenWhileAnotherThreadWaits) {
  auto p = prepared({.path = "/bin/sleep", .args = {"30"}});
  ASSERT_TRUE(p->Start());
  const pid_t pid = p->Pid();
  // Starts as an error, so a Wait that never stored its result fails the check after the join.
  Result<ExitStatus> waited = Error("not yet");
  std::thread waiter([&] { waited = p->Wait(); });
  // Gives the waiter time to be inside Wait, so that TryWait and Kill are called while it blocks
  // there.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(p->TryWait(), std::nullopt);
  ASSERT_TRUE(p->Kill());
  waiter.join();
  ASSERT_TRUE(waited) << waited.error().Message();
  EXPECT_EQ(waited->String(), "signal: killed");
  EXPECT_FALSE(exists(pid));  // reaped, not a zombie
  EXPECT_EQ(p->Kill().error().Message(), "process already finished");
}

// Gone, or a zombie that whoever adopted it has not reaped yet.
bool goneOrZombie(pid_t pid) {
  // The state is read before exists is asked, so a process that vanishes in between still counts
  // as gone.
  const std::string stat = testing::ReadFile(fmt::format("/proc/{}/stat", pid));
  const auto close = stat.rfind(')');
  return !exists(pid) || (close != std::string::npos && close + 2 < stat.size() && stat[close + 2] == 'Z');
}

// extraFds reach the child as 3, 4, ...; with endWithParent it leads a group of its own,
// which Kill ends whole, while without it what the child started stays.
TEST(Process, HandsOverDescriptorsAndWithEndWithParentEndsTheGroup) {
  for (const bool group : {false, true}) {
    int fds[2];
    ASSERT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    UniqueFd r(fds[0]), w(fds[1]);
    // The shell reports its background child through descriptor 3.
    auto p = prepared({.path = "/bin/sh",
                       .args = {"-c", "sleep 60 & echo $! >&3; wait"},
                       .extraFds = {w.get()},
                       .endWithParent = group});
    ASSERT_TRUE(p->Start());
    // With this copy closed, the read loop ends once the children's copies are gone, rather than
    // blocking on a write end held here.
    w.reset();
    std::string line;
    char c;
    while (::read(r.get(), &c, 1) == 1 && c != '\n') line.push_back(c);
    ASSERT_FALSE(line.empty()) << "nothing came through descriptor 3";
    const pid_t sleeper = std::stoi(line);
    // A group leader's group id is its own pid; without endWithParent the shell stays in the
    // test's group.
    EXPECT_EQ(::getpgid(p->Pid()), group ? p->Pid() : ::getpgrp()) << group;
    ASSERT_TRUE(p->Kill());
    ASSERT_TRUE(p->Wait());
    if (group) {
      // The sleeper is the shell's child, not ours, so waitpid cannot wait for it and its state is
      // polled for up to 5 s.
      for (int i = 0; i < 500 && !goneOrZombie(sleeper); ++i) std::this_thread::sleep_for(10ms);
      EXPECT_TRUE(goneOrZombie(sleeper)) << "the child's own child outlived the group";
    } else {
      // Kill reached only the shell here, so the sleeper is ended by hand instead of lingering for
      // its 60 s.
      EXPECT_FALSE(goneOrZombie(sleeper));
      ::kill(sleeper, SIGKILL);
    }
  }
}

TEST(Process, WritingToAGoneReaderIsAnErrorNotSIGPIPE) {
  auto p = prepared({.path = "/bin/true", .stdinMode = Stdio::kPipe});
  ASSERT_TRUE(p->Start());
  // Once the child has ended, the pipe has no reader left, so the write fails every time and not
  // just when the child is quick.
  ASSERT_TRUE(p->Wait());
  Result<void> r = p->Stdin().Write("hello\n");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "Broken pipe");
  EXPECT_EQ(As<Errno>(r.error())->value, EPIPE);
  // The SIGPIPE that write raised was taken off this thread, not left pending.
  sigset_t pending;
  ::sigpending(&pending);
  EXPECT_EQ(::sigismember(&pending, SIGPIPE), 0);
}

TEST(RunWithDeadline, CollectsBothStreamsAndTheStatus) {
  Result<RunOutput> out =
      RunWithDeadline("/bin/sh", {"-c", "echo out; echo err >&2; exit 4"}, 10s);
  ASSERT_TRUE(out) << out.error().Message();
  EXPECT_EQ(out->stdoutText, "out\n");
  EXPECT_EQ(out->stderrText, "err\n");
  // A non-zero exit is still a completed run: the code is in the status and the result holds no
  // error.
  EXPECT_EQ(out->status.code, 4);
}

TEST(RunWithDeadline, KillsWhatOverstays) {
  const std::size_t before = openFdCount();
  struct Case {
    std::vector<std::string> args;
    std::size_t cap;
    std::string message;
  };
  // The first two stay far below the 1 MiB cap, so only the deadline can end them; the endless
  // echo passes 4096 bytes first and gets the other message.
  for (const Case& c : std::vector<Case>{
           {{"-c", "sleep 30"}, 1 << 20, "killed after the 300 ms deadline"},
           // Closes its output but stays: the deadline still holds.
           {{"-c", "exec >&- 2>&-; sleep 30"}, 1 << 20, "killed after the 300 ms deadline"},
           {{"-c", "while :; do echo yyyyyyyyyyyyyyyyyyyyyyyy; done"}, 4096,
            "killed: output exceeds 4096 bytes"}}) {
    const auto t0 = std::chrono::steady_clock::now();
    Result<RunOutput> out = RunWithDeadline("/bin/sh", c.args, 300ms, c.cap);
    ASSERT_FALSE(out);
    EXPECT_EQ(out.error().Message(), c.message);
    // Well under the sleep's 30 s, so the child was killed and did not end by itself.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
  }
  EXPECT_EQ(openFdCount(), before);
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);
}

TEST(StartDetached, RunsInItsOwnSessionAndLeavesNoChild) {
  testing::TempDir dir;
  const std::string pidFile = dir.path() + "/pid";
  // The rename makes the file appear with its text complete. exec keeps the pid, so the number
  // written by the shell is also that of the sleep, which stays alive for the checks below.
  ASSERT_TRUE(StartDetached("/bin/sh", {"-c", "echo $$ > " + pidFile + ".tmp; mv " + pidFile +
                                                  ".tmp " + pidFile + "; exec sleep 2"}));
  std::string text;
  for (int i = 0; i < 500 && (text = testing::ReadFile(pidFile)).empty(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  ASSERT_FALSE(text.empty());
  const pid_t pid = std::stoi(text);
  EXPECT_NE(::getsid(pid), ::getsid(0));
  EXPECT_EQ(::waitpid(-1, nullptr, WNOHANG), -1);  // not our child: nothing to reap
  EXPECT_EQ(errno, ECHILD);
  EXPECT_EQ(fdTarget(pid, 0), "/dev/null");
  ::kill(pid, SIGKILL);

  // Even for a detached program, a failed start comes back to the caller as an error.
  Result<void> missing = StartDetached(dir.path() + "/missing", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Message(), "start " + dir.path() + "/missing: No such file or directory");
}

}  // namespace
}  // namespace tavro::platform
