// Child processes on Windows, against a small child program (win_child.exe).
#include <windows.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/open.h"
#include "platform/process.h"
#include "support/test_env.h"
#include "win_test_util.h"

namespace tavro::platform {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;
using testing::ProcessAlive;

// Runs the process layer against a small child program whose first argument picks what it does. A
// typical case prepares a process with child(), starts it, reads its output to the end with
// readAll() and then collects the status with Wait(). Output is read before the wait because a
// child blocked on a full pipe would not exit. The cases cover the pipes, exit and kill statuses,
// argument passing, which handles a child receives, the end of a whole process tree, deadlines and
// detached starts.
const std::string kChild = WIN_CHILD;

// Returns only when the stream ends or a read fails, so it blocks for as long as some process
// still holds the write end. A failed read looks like an early end and shows up as missing text.
std::string readAll(Reader& r) {
  std::string text;
  char buf[4096];
  for (;;) {
    auto n = r.Read(buf);
    if (!n || *n == 0) return text;
    text.append(buf, *n);
  }
}

// Prepares the process without starting it, so a test can also check what happens before Start. A
// failed Prepare is recorded as a test failure and gives null.
std::unique_ptr<Process> child(std::vector<std::string> args, Stdio in = Stdio::kPipe, Stdio out = Stdio::kPipe,
                               Stdio err = Stdio::kPipe, bool endWithParent = false) {
  auto p = Process::Prepare({.path = kChild, .args = std::move(args), .stdinMode = in, .stdoutMode = out,
                             .stderrMode = err, .endWithParent = endWithParent});
  EXPECT_TRUE(p) << p.error().Message();
  return p ? std::move(*p) : nullptr;
}

TEST(WindowsProcess, PipesCarryInputOutputAndErrorToTheExit) {
  auto p = child({"echo"});
  ASSERT_TRUE(p->Start());
  EXPECT_GT(p->Pid(), 0);
  ASSERT_TRUE(p->Stdin().Write("hello\nworld with \"quotes\"\n"));
  // This has to come before the reads: readAll returns only once the child's output ends, and echo
  // has more input to expect while this end is open.
  p->CloseStdin();
  EXPECT_EQ(readAll(p->Stdout()), "hello\nworld with \"quotes\"\n");
  EXPECT_EQ(readAll(p->Stderr()), "err");
  auto st = p->Wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success());
  EXPECT_EQ(p->Wait()->String(), "exit status 0");  // later calls give the same status
  // A Process runs once: even after the exit has been collected, a second Start is refused.
  auto again = p->Start();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "start " + kChild + ": process already started");
}

TEST(WindowsProcess, ExitStatusKillAndTheErrorsAroundThem) {
  auto exits = child({"exit", "3"}, Stdio::kNull, Stdio::kNull, Stdio::kNull);
  EXPECT_EQ(exits->Kill().error().Message(), "process not started");
  EXPECT_FALSE(exits->TryWait());
  ASSERT_TRUE(exits->Start());
  auto st = exits->Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->code, 3);
  EXPECT_EQ(st->String(), "exit status 3");
  // The status has been collected by Wait, so Kill is an error here. For gone below, which has
  // exited but was not waited for, Kill succeeds.
  EXPECT_EQ(exits->Kill().error().Message(), "process already finished");

  auto sleeper = child({"sleep"});
  ASSERT_TRUE(sleeper->Start());
  EXPECT_FALSE(sleeper->TryWait());
  ASSERT_TRUE(sleeper->Kill());
  EXPECT_EQ(readAll(sleeper->Stdout()), "");  // its output ends with it
  ASSERT_EQ(sleeper->Wait().value_or(ExitStatus{}).String(), "signal: killed");
  // The test's own end of the pipe is still open, but its reader died with the child, so the write
  // fails.
  auto write = sleeper->Stdin().Write("late\n");
  ASSERT_FALSE(write);
  EXPECT_EQ(write.error().Message(), "Broken pipe");

  // Killed after it exited on its own but before it was waited for: its own status stays.
  auto gone = child({"exit", "4"}, Stdio::kNull, Stdio::kNull, Stdio::kNull);
  ASSERT_TRUE(gone->Start());
  // Watches the pid instead of calling Wait, which would collect the status and make the Kill
  // below an error.
  ASSERT_TRUE(Eventually([&] { return !ProcessAlive(static_cast<DWORD>(gone->Pid())); }));
  EXPECT_TRUE(gone->Kill());
  EXPECT_EQ(gone->Wait().value_or(ExitStatus{}).String(), "exit status 4");

  // Prepare does not notice that the program is missing; only Start reports it.
  auto missing = Process::Prepare({.path = kChild + ".missing.exe"});
  ASSERT_TRUE(missing);
  auto started = (*missing)->Start();
  ASSERT_FALSE(started);
  EXPECT_TRUE(started.error().Message().starts_with("start " + kChild + ".missing.exe: ")) << started.error().Message();
}

TEST(WindowsProcess, ArgumentsArriveWholeWhateverTheyHold) {
  // Windows hands a child one command line, so these values must survive being joined and split
  // again. A space or tab would split an argument, an empty one would vanish without quotes, and a
  // backslash before a quote needs escaping: \" has to travel as \\\".
  const std::vector<std::string> args = {"plain", "with space", "quote\"inside", "trailing\\", "back\\\\ \\\"q",
                                         "", "\t tab", "\xC3\xA9t\xC3\xA9"};
  std::vector<std::string> all = {"args"};
  all.insert(all.end(), args.begin(), args.end());
  auto p = child(all, Stdio::kNull, Stdio::kPipe, Stdio::kNull);
  ASSERT_TRUE(p->Start());
  std::string want;
  // The leading "args" only picks the child's mode and is not printed back; the empty argument
  // gives an empty line.
  for (const std::string& a : args) want += a + "\n";
  EXPECT_EQ(readAll(p->Stdout()), want);
  EXPECT_TRUE(p->Wait().value_or(ExitStatus{.code = -1}).Success());
}

TEST(WindowsProcess, OnlyTheStandardHandlesAreInherited) {
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE event = ::CreateEventW(&sa, TRUE, FALSE, nullptr);  // inheritable, and not handed over
  ASSERT_NE(event, nullptr);
  // An inherited handle keeps its number in the child, so passing the number as text lets the
  // child look for it. It exits with 0 when the handle is not there.
  auto p = child({"handle", std::to_string(reinterpret_cast<std::uintptr_t>(event))}, Stdio::kNull, Stdio::kPipe,
                 Stdio::kNull);
  ASSERT_TRUE(p->Start());
  readAll(p->Stdout());
  // A failed Wait becomes -1, so it cannot pass for the expected 0.
  EXPECT_EQ(p->Wait().value_or(ExitStatus{.code = -1}).code, 0) << "the child got the parent's event handle";
  ::CloseHandle(event);
}

// Descriptors 3 and 4 as a DevTools pipe uses them: the child's C run time finds them in the
// table handed over at its start, and nothing else of this process reaches it.
TEST(WindowsProcess, ExtraDescriptorsArriveAsThreeAndFourAndNothingElse) {
  HANDLE cmdR = nullptr, cmdW = nullptr, ansR = nullptr, ansW = nullptr;
  // Null attributes make all four ends non-inheritable, so Start itself has to get the two listed
  // ones across.
  ASSERT_TRUE(::CreatePipe(&cmdR, &cmdW, nullptr, 0));
  ASSERT_TRUE(::CreatePipe(&ansR, &ansW, nullptr, 0));
  UniqueFd commandsRead(cmdR), commandsWrite(cmdW), answersRead(ansR), answersWrite(ansW);
  // The order in extraFds sets the numbers: commandsRead becomes descriptor 3 and answersWrite
  // becomes 4.
  auto p = Process::Prepare({.path = kChild,
                             .args = {"fds"},
                             .stdinMode = Stdio::kNull,
                             .stdoutMode = Stdio::kNull,
                             .stderrMode = Stdio::kPipe,
                             .extraFds = {commandsRead.get(), answersWrite.get()},
                             .endWithParent = true});
  ASSERT_TRUE(p) << p.error().Message();
  ASSERT_TRUE((*p)->Start());
  commandsRead.reset();  // the child holds its own copies now
  // While this process kept a write end of the answers open, readAll(answers) would never see the
  // end.
  answersWrite.reset();
  FdWriter commands(commandsWrite.get());
  ASSERT_TRUE(commands.Write("one\ntwo with \x01 bytes\n"));
  commandsWrite.reset();
  FdReader answers(answersRead.get());
  // The bare line feeds and the \x01 byte must come back unchanged, so a text-mode translation on
  // the way would fail here.
  EXPECT_EQ(readAll(answers), "got one\ngot two with \x01 bytes\nend 0\n");
  EXPECT_EQ(readAll((*p)->Stderr()), "");
  EXPECT_EQ((*p)->Wait().value_or(ExitStatus{.code = -1}).String(), "exit status 0");

  // With descriptors handed over, an inheritable handle that is not one of them stays out.
  SECURITY_ATTRIBUTES sa{sizeof sa, nullptr, TRUE};
  HANDLE event = ::CreateEventW(&sa, TRUE, FALSE, nullptr);
  ASSERT_NE(event, nullptr);
  // Nothing is sent through this pipe; it is there so that the child starts with extra
  // descriptors.
  HANDLE r = nullptr, w = nullptr;
  ASSERT_TRUE(::CreatePipe(&r, &w, nullptr, 0));
  UniqueFd pr(r), pw(w);
  auto h = Process::Prepare({.path = kChild,
                             .args = {"handle", std::to_string(reinterpret_cast<std::uintptr_t>(event))},
                             .extraFds = {pr.get(), pw.get()}});
  ASSERT_TRUE(h);
  ASSERT_TRUE((*h)->Start());
  EXPECT_EQ((*h)->Wait().value_or(ExitStatus{.code = -1}).code, 0) << "the child got the parent's event handle";
  ::CloseHandle(event);
}

TEST(WindowsProcess, EndWithParentTakesWhatTheChildStartedAlong) {
  auto p = child({"spawn", kChild}, Stdio::kNull, Stdio::kPipe, Stdio::kNull, /*endWithParent=*/true);
  ASSERT_TRUE(p->Start());
  std::string line;
  char c;
  // Read one byte at a time up to the line feed, since readAll would wait for the end of the
  // output while the child is still running.
  while (line.find('\n') == std::string::npos) {
    auto n = p->Stdout().Read({&c, 1});
    ASSERT_TRUE(n && *n == 1) << "the child ended before naming its own child";
    line.push_back(c);
  }
  const DWORD grandchild = static_cast<DWORD>(std::stoul(line));
  // Without this check, a grandchild that had never run would satisfy the last expectation too.
  EXPECT_TRUE(ProcessAlive(grandchild));
  ASSERT_TRUE(p->Kill());
  EXPECT_EQ(p->Wait().value_or(ExitStatus{}).String(), "signal: killed");
  EXPECT_TRUE(Eventually([&] { return !ProcessAlive(grandchild); }));
}

TEST(WindowsProcess, RunWithDeadlineCollectsOrKills) {
  auto ok = RunWithDeadline(kChild, {"flood", "100000"}, 60s);
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(ok->stdoutText.size(), 100000u);
  EXPECT_TRUE(ok->status.Success());

  auto slow = RunWithDeadline(kChild, {"sleep"}, 300ms);
  ASSERT_FALSE(slow);
  EXPECT_EQ(slow.error().Message(), "killed after the 300 ms deadline");

  // The 60 s deadline is far off, so it is the 200000 byte limit that ends this child.
  auto loud = RunWithDeadline(kChild, {"flood", "10000000"}, 60s, 200000);
  ASSERT_FALSE(loud);
  EXPECT_EQ(loud.error().Message(), "killed: output exceeds 200000 bytes");

  // A non-zero exit is a result, not an error: the call succeeds and carries status 7.
  auto code = RunWithDeadline(kChild, {"exit", "7"}, 60s);
  ASSERT_TRUE(code);
  EXPECT_EQ(code->status.code, 7);
}

TEST(WindowsProcess, ADetachedStartRunsOnItsOwn) {
  testing::TempDir dir;
  const std::string mark = dir.path() + "\\detached.mark";
  ASSERT_TRUE(StartDetached(kChild, {"touch", mark}));
  // A detached start returns no process to wait for, so the file the child creates is the sign
  // that it ran.
  EXPECT_TRUE(Eventually([&] { return testing::Exists(mark); }));
  auto missing = StartDetached(kChild + ".missing.exe", {});
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Message().starts_with("start " + kChild + ".missing.exe: "));
}

TEST(WindowsOpen, ATargetThatDoesNotExistIsAnError) {
  testing::TempDir dir;
  auto r = Open(dir.path() + "\\no such file.txt");
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("applog: open: ")) << r.error().Message();
}

}  // namespace
}  // namespace tavro::platform
