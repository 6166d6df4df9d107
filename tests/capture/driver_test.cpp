/*
 * Drives the capture driver against a fake helper program, whose scenario argument picks how it
 * behaves, and once against an in-process helper. Commands go to the helper's stdin as JSON lines;
 * the lines it prints come back as events through a bounded queue, which a pump fills. Tests start
 * the driver, read the queue, then stop or kill the helper and drain the queue until it closes.
 * That close is the sign that the pump has ended. The process and thread checks read /proc, so
 * they need Linux.
 */
#include "capture/driver.h"

#include "platform/fd_limit.h"

#include <sys/resource.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

namespace tavro::capture {
namespace {

using namespace std::chrono_literals;
using ::testing::StartsWith;

const std::string kFake = TAVRO_FAKE_HELPER;

// On /proc/self/task this is the number of threads in the process.
std::size_t countEntries(const char* dir) {
  std::size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator(dir)) ++n;
  return n;
}

// The next event within the time limit; nullopt when the queue closed or nothing came.
struct Next {
  // The event holds something only when this is kOk.
  RecvStatus status;
  ipc::Event event;
};
Next next(Channel<ipc::Event>& q, std::chrono::milliseconds limit = 10s) {
  Next n{RecvStatus::kTimeout, {}};
  n.status = q.ReceiveUntil(std::chrono::steady_clock::now() + limit, n.event);
  return n;
}

// Everything until the queue closes; fails the test if it stays open past the limit.
std::vector<ipc::Event> drainUntilClosed(Channel<ipc::Event>& q, std::chrono::milliseconds limit = 10s) {
  std::vector<ipc::Event> out;
  // One deadline covers the whole drain, so a steady trickle of events cannot keep the loop going
  // past the limit.
  const auto end = std::chrono::steady_clock::now() + limit;
  for (;;) {
    ipc::Event ev;
    RecvStatus st = q.ReceiveUntil(end, ev);
    if (st == RecvStatus::kClosed) return out;
    if (st == RecvStatus::kTimeout) {
      // A fatal assertion cannot be used in a function that returns a value, so the failure is
      // recorded and the events so far are returned.
      ADD_FAILURE() << "the event queue did not close in time";
      return out;
    }
    out.push_back(std::move(ev));
  }
}

// Gives a marker text for other event types, so a wrong event shows as a failed comparison instead
// of a null access.
std::string phaseOf(const ipc::Event& ev) {
  const auto* s = std::get_if<ipc::StatusEvent>(&ev);
  return s != nullptr ? s->Phase : "<not a status event>";
}

std::unique_ptr<Driver> fakeDriver(std::vector<std::string> args) {
  return NewDriver(WithHelperPath(kFake, std::move(args)));
}

Result<void> startDefault(Driver& d) {
  return d.Start("display-0", false, "/tmp/unused.mp4", ipc::Mode::kDisplay);
}

TEST(Driver, WithoutAHelperEveryOperationFails) {
  std::unique_ptr<Driver> d = NewDriver();
  EXPECT_EQ(d->StopTimeout(), 10s);
  EXPECT_EQ(d->Events()->Capacity(), 64u);
  EXPECT_EQ(startDefault(*d).error().Message(),
            "capture: no helper configured (use WithHelperPath or WithHelper)");
  // Called through member pointers, so one loop shows that these seven commands give the same
  // error before a start.
  for (auto op : {&Driver::StopAsync, &Driver::KillHelper, &Driver::Pause, &Driver::Resume,
                  &Driver::Restart, &Driver::Screenshot, &Driver::Discard}) {
    Result<void> r = ((*d).*op)();
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "capture: driver not started");
  }
}

TEST(Driver, PipeFailureSurfacesAtStart) {
  // Done while descriptors can still be opened, like the throwaway driver below, so that first-use
  // set-up does not fail under the limit in place of the pipe.
  platform::WarmErrorTypes();
  (void)fakeDriver({});
  // Declared outside the block so that the limit is lifted before Start. The pipe error must
  // therefore have been kept from construction.
  std::unique_ptr<Driver> d;
  {
    platform::FdLimit limit(0);
    d = fakeDriver({});
  }
  Result<void> r = startDefault(*d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "capture: driver init: capture: stdin pipe: Too many open files");
  EXPECT_EQ(As<platform::Errno>(r.error())->value, EMFILE);
  // No helper was installed.
  EXPECT_EQ(d->Pause().error().Message(), "capture: driver not started");
}

TEST(Driver, MissingExecutableStartsNoPump) {
  const std::size_t threads = countEntries("/proc/self/task");
  std::unique_ptr<Driver> d = NewDriver(WithHelperPath("/nonexistent/helper"));
  Result<void> r = startDefault(*d);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "capture: start helper: start /nonexistent/helper: No such file or directory");
  // Gives a wrongly started pump thread time to appear in the count.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(countEntries("/proc/self/task"), threads);
  // With no pump there is nothing to close the queue, so a reader must go by the result of Start,
  // not wait for the end of events.
  EXPECT_FALSE(d->Events()->Closed());
}

TEST(Driver, StartLineIsTheFirstThingTheHelperReads) {
  // The echo scenario returns each line it reads as the phase of a status event, so the exact text
  // sent can be compared.
  std::unique_ptr<Driver> d = fakeDriver({"--scenario", "echo"});
  ASSERT_TRUE(d->Start("window-7", true, "/tmp/out dir/rec.mp4", ipc::Mode::kWindow));
  auto q = d->Events();
  Next first = next(*q);
  ASSERT_EQ(first.status, RecvStatus::kOk);
  // The keys come in alphabetical order, and the space in the path must pass through unchanged.
  EXPECT_EQ(phaseOf(first.event),
            R"({"includeMic":true,"mode":"window","outputPath":"/tmp/out dir/rec.mp4","showClicks":false,"target":"window-7","type":"start"})");
  ASSERT_TRUE(d->Pause());
  EXPECT_EQ(phaseOf(next(*q).event), R"({"type":"pause"})");
  ASSERT_TRUE(d->KillHelper());
  EXPECT_TRUE(drainUntilClosed(*q).empty());
}

TEST(Driver, HelperThatExitsAtOnce) {
  std::unique_ptr<Driver> d = fakeDriver({"--scenario", "exit-at-once"});
  // The helper may be gone before the start line is written; either way its event arrives.
  (void)startDefault(*d);
  std::vector<ipc::Event> events = drainUntilClosed(*d->Events());
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(phaseOf(events[0]), "bye");
  Result<void> r = d->StopAsync();
  ASSERT_FALSE(r);
  // Writing to a helper that is gone must come back as an error; an unhandled SIGPIPE would end
  // the whole test program.
  EXPECT_EQ(r.error().Message(), "capture: write stop command: Broken pipe");
}

TEST(Driver, RefusedLinesAreSkippedAndDeliveryGoesOn) {
  std::unique_ptr<Driver> d = fakeDriver({"--scenario", "malformed"});
  ASSERT_TRUE(startDefault(*d));
  auto q = d->Events();
  EXPECT_EQ(phaseOf(next(*q).event), "one");
  EXPECT_EQ(phaseOf(next(*q).event), "two");
  // Not JSON, then seconds beyond a double's range: both lines are refused alone. The
  // overflowing number under a key nobody reads does not matter.
  EXPECT_EQ(phaseOf(next(*q).event), "three");
  // The 1 MiB that follows (more than a pipe holds) arrives whole.
  const std::string filler(1000, 'x');
  for (int i = 0; i < 1024; ++i) {
    Next n = next(*q);
    ASSERT_EQ(n.status, RecvStatus::kOk) << i;
    ASSERT_EQ(phaseOf(n.event), filler) << i;
  }
  // The helper is still running (it waits for a command): the queue stays open and silent.
  EXPECT_EQ(next(*q, 300ms).status, RecvStatus::kTimeout);
  ASSERT_TRUE(d->StopAsync());
  EXPECT_TRUE(drainUntilClosed(*q).empty());
}

TEST(Driver, FullQueueHoldsThePumpAndLosesNothing) {
  std::unique_ptr<Driver> d = fakeDriver({"--scenario", "burst", "100"});
  ASSERT_TRUE(startDefault(*d));
  auto q = d->Events();
  // Waits up to 5 seconds for the queue to fill, and the pause after it gives the pump a chance to
  // go past the capacity if it could.
  for (int i = 0; i < 1000 && q->Size() < 64; ++i) std::this_thread::sleep_for(5ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(q->Size(), 64u);
  // 64 events were queued and the other 36 were held back behind them. Checking the number of each
  // one shows that none was lost, doubled or moved.
  for (int i = 1; i <= 100; ++i) {
    Next n = next(*q);
    ASSERT_EQ(n.status, RecvStatus::kOk) << i;
    ASSERT_EQ(std::get<ipc::ElapsedEvent>(n.event).Seconds, i);
  }
  ASSERT_TRUE(d->StopAsync());
  EXPECT_TRUE(drainUntilClosed(*q).empty());
}

TEST(Driver, KillClosesTheQueue) {
  std::unique_ptr<Driver> d = fakeDriver({"--scenario", "hang"});
  ASSERT_TRUE(startDefault(*d));
  auto q = d->Events();
  // A timeout rather than kClosed shows that the queue was still open, so the later close is due
  // to the kill.
  EXPECT_EQ(next(*q, 100ms).status, RecvStatus::kTimeout);
  ASSERT_TRUE(d->KillHelper());
  EXPECT_TRUE(drainUntilClosed(*q, 5s).empty());
}

// Our child processes, zombies included.
std::vector<pid_t> children() {
  std::vector<pid_t> out;
  const std::string self = std::to_string(::getpid());
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename().string();
    // Process directories in /proc have purely numeric names; the rest is skipped.
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream stat(e.path() / "stat");
    std::string line;
    // The command name may itself hold spaces or brackets, so the fields are read from after the
    // last ')'. If the process has gone, the line is empty: npos + 1 wraps to 0, the rest is empty
    // and no parent matches.
    std::getline(stat, line);
    // pid (comm) state ppid ...
    std::istringstream rest(line.substr(line.rfind(')') + 1));
    std::string state, ppid;
    rest >> state >> ppid;
    if (ppid == self) out.push_back(std::stoi(name));
  }
  return out;
}

// Covers both places where the pump can be stuck when the driver goes: waiting for output from a
// silent helper, and waiting for room in a full queue.
TEST(Driver, DroppingAStartedDriverEndsItsHelper) {
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"--scenario", "hang"},
        // The pump is waiting for room in the queue, which nobody reads yet.
        std::vector<std::string>{"--scenario", "burst", "100"}}) {
    std::unique_ptr<Driver> d = fakeDriver(args);
    ASSERT_TRUE(startDefault(*d));
    // Kept in its own variable because it is used after the driver is destroyed.
    auto q = d->Events();
    std::this_thread::sleep_for(100ms);
    d.reset();
    // Without anyone reading, the helper is reaped and the queue closes.
    for (int i = 0; i < 500 && !children().empty(); ++i) std::this_thread::sleep_for(10ms);
    // Looks at children of the whole test process, so a helper left over from an earlier test
    // would fail here too.
    EXPECT_TRUE(children().empty()) << "the helper was not reaped";
    EXPECT_TRUE(q->Closed());
    // The burst case can leave queued events, so the result is ignored; only reaching the end
    // matters.
    drainUntilClosed(*q, 5s);
  }
}

TEST(Driver, ScreenshotLinesUpToTheLimit) {
  {
    std::unique_ptr<Driver> d = fakeDriver({"--scenario", "line", std::to_string(ipc::kMaxLineBytes)});
    ASSERT_TRUE(startDefault(*d));
    auto q = d->Events();
    Next shot = next(*q);
    ASSERT_EQ(shot.status, RecvStatus::kOk);
    const auto& ev = std::get<ipc::ScreenshotDataEvent>(shot.event);
    EXPECT_EQ(ev.Timestamp, 7);
    // The remaining 57 bytes of the line are the JSON around the image text.
    EXPECT_EQ(ev.ImageBase64.size(), ipc::kMaxLineBytes - 57);
    EXPECT_EQ(ev.ImageBase64.find_first_not_of('A'), std::string::npos);
    EXPECT_EQ(phaseOf(next(*q).event), "after");
    ASSERT_TRUE(d->StopAsync());
    EXPECT_TRUE(drainUntilClosed(*q).empty());
  }
  {
    // One byte more: nothing of it nor after it arrives, and the helper still ends cleanly.
    std::unique_ptr<Driver> d =
        fakeDriver({"--scenario", "line", std::to_string(ipc::kMaxLineBytes + 1)});
    ASSERT_TRUE(startDefault(*d));
    auto q = d->Events();
    // kTimeout and not kClosed: the overlong line ends delivery, but the queue stays open while
    // the helper runs.
    EXPECT_EQ(next(*q, 500ms).status, RecvStatus::kTimeout);
    ASSERT_TRUE(d->StopAsync());
    EXPECT_TRUE(drainUntilClosed(*q).empty());
  }
}

TEST(Driver, ConcurrentCommandsNeverInterleave) {
  std::unique_ptr<Driver> d = fakeDriver({"--scenario", "echo"});
  ASSERT_TRUE(startDefault(*d));
  auto q = d->Events();
  // Taken off first, because the start line is not among the texts accepted below.
  ASSERT_EQ(next(*q).status, RecvStatus::kOk);  // the start line
  // 800 commands are far more than the queue's 64 places, so the echoes must be read while the
  // senders run. Joining first could leave helper, pump and senders all waiting for each other.
  constexpr int kThreads = 8, kEach = 100;
  std::vector<std::thread> senders;
  for (int t = 0; t < kThreads; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < kEach; ++i) {
        // Adding t makes neighbouring threads send different commands at the same step, so
        // mixed-up lines would not happen to look valid.
        Result<void> r = (t + i) % 3 == 0   ? d->Screenshot()
                         : (t + i) % 3 == 1 ? d->Pause()
                                            : d->Resume();
        EXPECT_TRUE(r);
      }
    });
  }
  const std::set<std::string> valid = {R"({"type":"screenshot"})", R"({"type":"pause"})",
                                       R"({"type":"resume"})"};
  for (int i = 0; i < kThreads * kEach; ++i) {
    Next n = next(*q);
    ASSERT_EQ(n.status, RecvStatus::kOk) << i;
    ASSERT_TRUE(valid.contains(phaseOf(n.event))) << phaseOf(n.event);
  }
  for (auto& s : senders) s.join();
  ASSERT_TRUE(d->KillHelper());
  EXPECT_TRUE(drainUntilClosed(*q).empty());
}

// A helper whose stdin takes one byte per call, yielding between bytes: without the
// driver's command lock, lines from different threads would interleave.
class BytewiseHelper : public Helper {
 public:
  // Ends the stream that the pump is blocked on, as the death of a real process would.
  Result<void> Kill() override {
    out_.Close();
    return Ok();
  }
  Result<void> Start() override { return Ok(); }
  // Refers to a member, so the helper must outlive its use by the driver.
  Writer& Stdin() override { return in_; }
  Reader& Stdout() override { return out_; }
  Result<void> Wait() override { return Ok(); }
  std::string Written() { return in_.Text(); }

 private:
  class In : public Writer {
   public:
    Result<void> Write(std::string_view data) override {
      for (char c : data) {
        {
          // Locked for each byte, not for the whole call. A lock around the loop would itself keep
          // lines whole and hide a missing lock in the driver.
          std::lock_guard lock(mu_);
          text_.push_back(c);
        }
        std::this_thread::yield();
      }
      return Ok();
    }
    std::string Text() {
      std::lock_guard lock(mu_);
      return text_;
    }

   private:
    std::mutex mu_;  // guards text_
    std::string text_;
  };
  // Blocks until closed, then ends.
  class Out : public Reader {
   public:
    // Leaves the buffer alone and returns 0, which means end of stream, so this helper never
    // produces an event.
    Result<std::size_t> Read(std::span<char>) override {
      std::unique_lock lock(mu_);
      // The condition also covers a Close that comes before the Read, which then returns at once
      // instead of missing the signal.
      cv_.wait(lock, [&] { return closed_; });
      return std::size_t{0};
    }
    void Close() {
      std::lock_guard lock(mu_);
      closed_ = true;
      cv_.notify_all();
    }

   private:
    std::mutex mu_;  // guards closed_
    std::condition_variable cv_;
    bool closed_ = false;
  };
  In in_;
  Out out_;
};

TEST(Driver, EachCommandIsOneWholeWrite) {
  // Shared, so the test can read the written text after the driver has finished with the helper.
  auto helper = std::make_shared<BytewiseHelper>();
  std::unique_ptr<Driver> d = NewDriver(WithHelper(helper));
  ASSERT_TRUE(startDefault(*d));
  std::vector<std::thread> senders;
  for (int t = 0; t < 4; ++t) {
    senders.emplace_back([&, t] {
      for (int i = 0; i < 50; ++i) EXPECT_TRUE(t % 2 == 0 ? d->Restart() : d->Discard());
    });
  }
  for (auto& s : senders) s.join();
  ASSERT_TRUE(d->KillHelper());
  EXPECT_TRUE(drainUntilClosed(*d->Events()).empty());

  std::string written = helper->Written();
  std::size_t lines = 0;
  for (std::size_t pos = 0; pos < written.size(); ++lines) {
    std::size_t lf = written.find('\n', pos);
    // The last line needs its line feed too; a command cut short fails here.
    ASSERT_NE(lf, std::string::npos);
    std::string line = written.substr(pos, lf - pos);
    // The start command must come before the others, whichever thread runs first.
    if (lines == 0) {
      EXPECT_THAT(line, StartsWith("{\"includeMic\":false"));
    } else {
      EXPECT_TRUE(line == R"({"type":"restart"})" || line == R"({"type":"discard"})") << line;
    }
    pos = lf + 1;
  }
  // One start line and 4 threads with 50 commands each.
  EXPECT_EQ(lines, 1u + 200u);
}

}  // namespace
}  // namespace tavro::capture
