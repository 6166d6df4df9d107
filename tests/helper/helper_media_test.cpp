// CaptureHelper's recordings checked with ffprobe. Runs inside media_env.sh: a private Xvfb
// (1280x720) and a PulseAudio null sink "rec" whose monitor is the default source.
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <stop_token>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "capture/driver.h"
#include "capture/process.h"
#include "ipc/protocol.h"
#include "support/test_env.h"

namespace tavro::capture {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kScreenW = 1280, kScreenH = 720;

std::string sh(const std::string& cmd, std::chrono::milliseconds limit = 60s) {
  Result<RunOutput> r = RunWithDeadline("/bin/sh", {"-c", cmd}, limit);
  if (!r) ADD_FAILURE() << cmd << ": " << r.error().Message();
  if (r && !r->status.Success()) ADD_FAILURE() << cmd << ": " << r->status.String() << "\n" << r->stderrText;
  return r ? r->stdoutText : "";
}

struct Probe {
  bool ok = false;
  std::string vcodec, pixfmt, acodec, rate;
  int w = 0, h = 0;
  double vduration = 0;
  long frames = 0;
};

Probe probe(const std::string& file) {
  Probe p;
  const std::string out = sh("ffprobe -v error -count_frames -show_streams -of json '" + file + "'");
  nlohmann::json doc = nlohmann::json::parse(out, nullptr, false);
  if (!doc.is_object() || !doc.contains("streams")) return p;
  for (const auto& s : doc["streams"]) {
    if (s.value("codec_type", "") == "video") {
      p.vcodec = s.value("codec_name", "");
      p.pixfmt = s.value("pix_fmt", "");
      p.rate = s.value("r_frame_rate", "");
      p.w = s.value("width", 0);
      p.h = s.value("height", 0);
      p.vduration = std::atof(s.value("duration", "0").c_str());
      p.frames = std::atol(s.value("nb_read_frames", "0").c_str());
    } else if (s.value("codec_type", "") == "audio") {
      p.acodec = s.value("codec_name", "");
    }
  }
  p.ok = !p.vcodec.empty();
  return p;
}

// The width and height in a PNG's header.
std::pair<int, int> pngSize(const std::string& png) {
  if (png.size() < 24 || png.compare(0, 8, "\x89PNG\r\n\x1a\n") != 0) return {0, 0};
  auto be32 = [&](std::size_t at) {
    return (static_cast<unsigned char>(png[at]) << 24) | (static_cast<unsigned char>(png[at + 1]) << 16) |
           (static_cast<unsigned char>(png[at + 2]) << 8) | static_cast<unsigned char>(png[at + 3]);
  };
  return {be32(16), be32(20)};
}

class HelperMedia : public ::testing::Test {
 protected:
  void SetUp() override {
    output_ = dir_.path() + "/take.mp4";
    driver_ = NewDriver(WithHelperPath(TAVRO_CAPTURE_HELPER));
  }
  void TearDown() override {
    if (driver_ && !closed_) {
      (void)driver_->KillHelper();
      waitClosed(10s);
    }
  }
  void start(const std::string& target, bool mic, ipc::Mode mode = ipc::Mode::kDisplay) {
    Result<void> r = driver_->Start(target, mic, output_, mode);
    ASSERT_TRUE(r) << r.error().Message();
  }
  bool waitFor(const std::function<bool(const ipc::Event&)>& pred, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      ipc::Event ev;
      RecvStatus st = driver_->Events()->ReceiveUntil(end, ev);
      if (st == RecvStatus::kClosed) closed_ = true;
      if (st != RecvStatus::kOk) return false;
      seen_.push_back(ev);
      if (pred(ev)) return true;
    }
  }
  bool elapsedAtLeast(double s, std::chrono::milliseconds limit = 30s) {
    return waitFor([&](const ipc::Event& ev) {
      const auto* e = std::get_if<ipc::ElapsedEvent>(&ev);
      return e != nullptr && e->Seconds >= s;
    }, limit);
  }
  bool waitClosed(std::chrono::milliseconds limit) {
    (void)waitFor([](const ipc::Event&) { return false; }, limit);
    return closed_;
  }
  // Stops and gives the last elapsed value before "finished".
  double stopAndFinish() {
    EXPECT_TRUE(driver_->StopAsync());
    EXPECT_TRUE(waitClosed(30s));
    double last = -1;
    bool finished = false;
    for (const auto& ev : seen_) {
      if (const auto* e = std::get_if<ipc::ElapsedEvent>(&ev)) last = e->Seconds;
      if (std::holds_alternative<ipc::FinishedEvent>(ev)) finished = true;
      if (const auto* e = std::get_if<ipc::ErrorEvent>(&ev)) ADD_FAILURE() << "error event: " << e->Message;
    }
    EXPECT_TRUE(finished);
    return last;
  }
  template <class E>
  std::vector<E> seenOf() const {
    std::vector<E> out;
    for (const auto& ev : seen_) {
      if (const auto* e = std::get_if<E>(&ev)) out.push_back(*e);
    }
    return out;
  }

  testing::TempDir dir_;
  std::string output_;
  std::unique_ptr<Driver> driver_;
  std::vector<ipc::Event> seen_;
  bool closed_ = false;
};

// A display take with a pause: H.264 yuv420p at the screen size, AAC exactly when the
// microphone is on, the paused second not in the file, 30 frames a second.
TEST_F(HelperMedia, DisplayTakeWithPause) {
  for (bool mic : {false, true}) {
    SCOPED_TRACE(mic ? "microphone on" : "microphone off");
    SetUp();
    seen_.clear();
    closed_ = false;
    if (mic) {
      sh("ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=8 -ar 48000 -ac 1 '" + dir_.path() +
         "/tone.wav'");
      (void)StartDetached("/bin/sh", {"-c", "paplay -d rec '" + dir_.path() + "/tone.wav'"});
    }
    start("display-0", mic);
    ASSERT_TRUE(elapsedAtLeast(2.0));
    ASSERT_TRUE(driver_->Pause());
    std::this_thread::sleep_for(1500ms);
    ASSERT_TRUE(driver_->Resume());
    ASSERT_TRUE(elapsedAtLeast(4.0));
    const double recorded = stopAndFinish();
    ASSERT_GT(recorded, 4.0);
    EXPECT_LT(recorded, 5.0) << "paused time counted";

    Probe p = probe(output_);
    ASSERT_TRUE(p.ok) << "ffprobe found no video";
    EXPECT_EQ(p.vcodec, "h264");
    EXPECT_EQ(p.pixfmt, "yuv420p");
    EXPECT_EQ(p.w, kScreenW);
    EXPECT_EQ(p.h, kScreenH);
    EXPECT_EQ(p.acodec, mic ? "aac" : "");
    EXPECT_NEAR(p.vduration, recorded, 0.2);
    // Frames sit on the 30 fps grid and never exceed it. How many a loaded machine drops is
    // the benchmark's business (bench/helper), not a pass/fail bar here.
    EXPECT_EQ(p.rate, "30/1");
    EXPECT_LE(static_cast<double>(p.frames), recorded * 30 + 1);
    EXPECT_GE(static_cast<double>(p.frames), recorded * 30 * 0.5) << "most frames missing";
    if (mic) {
      double peak = 0;
      for (const auto& m : seenOf<ipc::MicLevelEvent>()) peak = std::max(peak, m.Value);
      EXPECT_GT(peak, 0.3) << "the tone did not show on the meter";
    } else {
      EXPECT_TRUE(seenOf<ipc::MicLevelEvent>().empty());
    }
    driver_.reset();
  }
}

// "main" (the program's default target) records the primary display.
TEST_F(HelperMedia, ScreenshotIsAPngOfTheScreen) {
  start("main", false);
  ASSERT_TRUE(elapsedAtLeast(0.5));
  ASSERT_TRUE(driver_->Screenshot());
  ASSERT_TRUE(waitFor([](const ipc::Event& ev) { return std::holds_alternative<ipc::ScreenshotDataEvent>(ev); }, 15s));
  const auto shot = seenOf<ipc::ScreenshotDataEvent>().front();
  EXPECT_GT(shot.Timestamp, 0.3);
  Result<std::string> png = base64::DecodeStd(shot.ImageBase64);
  ASSERT_TRUE(png);
  EXPECT_EQ(pngSize(*png), std::make_pair(kScreenW, kScreenH));
  std::ofstream(dir_.path() + "/shot.png", std::ios::binary) << *png;
  EXPECT_NE(sh("ffprobe -v error -show_entries stream=codec_name -of csv=p=0 '" + dir_.path() + "/shot.png'").find("png"),
            std::string::npos);
}

// A window is followed when it moves; its closing ends the capture with an error event.
TEST_F(HelperMedia, WindowIsFollowedUntilItCloses) {
  (void)StartDetached("/bin/sh", {"-c", "exec xmessage -geometry 300x200+40+40 -title tavro-media-window hello"});
  std::string id;
  for (int i = 0; i < 50 && id.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    nlohmann::json doc = nlohmann::json::parse(sh(std::string(TAVRO_CAPTURE_HELPER) + " list-targets"), nullptr, false);
    for (const auto& w : doc.value("windows", nlohmann::json::array())) {
      if (w.value("label", "") == "tavro-media-window") id = w.value("id", "");
    }
  }
  ASSERT_FALSE(id.empty()) << "the window is not listed";
  const std::string xid = id.substr(7);
  const std::string geo = sh("xwininfo -id " + xid + " | grep -E 'Width|Height'");
  start(id, false, ipc::Mode::kWindow);
  ASSERT_TRUE(elapsedAtLeast(1.0));
  sh("xdotool windowmove " + xid + " 500 300");
  ASSERT_TRUE(elapsedAtLeast(2.0));
  ASSERT_TRUE(driver_->Screenshot());
  ASSERT_TRUE(waitFor([](const ipc::Event& ev) { return std::holds_alternative<ipc::ScreenshotDataEvent>(ev); }, 15s));
  Result<std::string> png = base64::DecodeStd(seenOf<ipc::ScreenshotDataEvent>().front().ImageBase64);
  ASSERT_TRUE(png);
  const auto [w, h] = pngSize(*png);
  EXPECT_NE(geo.find("Width: " + std::to_string(w)), std::string::npos) << geo;
  EXPECT_NE(geo.find("Height: " + std::to_string(h)), std::string::npos) << geo;
  EXPECT_TRUE(seenOf<ipc::ErrorEvent>().empty());

  sh("xdotool windowkill " + xid + " || kill $(pgrep -f tavro-media-window) || true");
  ASSERT_TRUE(waitFor([](const ipc::Event& ev) { return std::holds_alternative<ipc::ErrorEvent>(ev); }, 10s))
      << "no error event after the window closed";
  ASSERT_TRUE(driver_->StopAsync());
  ASSERT_TRUE(waitClosed(30s));
  EXPECT_EQ(seenOf<ipc::FinishedEvent>().size(), 1u);
  Probe p = probe(output_);
  EXPECT_EQ(p.w, w & ~1);
  EXPECT_EQ(p.h, h & ~1);
  EXPECT_GT(p.vduration, 1.5);
}

TEST_F(HelperMedia, KilledHelperLeavesAPlayableFile) {
  start("display-0", true);
  ASSERT_TRUE(elapsedAtLeast(10.0));
  ASSERT_TRUE(driver_->KillHelper());
  ASSERT_TRUE(waitClosed(10s));
  Probe p = probe(output_);
  ASSERT_TRUE(p.ok);
  EXPECT_GE(p.vduration, 8.0);
  // At least 8 s of video, most of its frames present (the drop rate is the benchmark's).
  EXPECT_GE(p.frames, 8 * 30 / 2);
}

TEST_F(HelperMedia, DiscardLeavesNoFile) {
  start("display-0", true);
  ASSERT_TRUE(elapsedAtLeast(1.5));
  ASSERT_TRUE(std::filesystem::exists(output_));
  ASSERT_TRUE(driver_->Discard());
  ASSERT_TRUE(waitClosed(30s));
  EXPECT_FALSE(std::filesystem::exists(output_));
  EXPECT_TRUE(seenOf<ipc::FinishedEvent>().empty());
}

TEST_F(HelperMedia, RestartBeginsTheFileAnew) {
  start("display-0", false);
  ASSERT_TRUE(elapsedAtLeast(3.0));
  ASSERT_TRUE(driver_->Restart());
  ASSERT_TRUE(waitFor([](const ipc::Event& ev) {
    const auto* e = std::get_if<ipc::ElapsedEvent>(&ev);
    return e != nullptr && e->Seconds < 1.0;
  }, 10s));
  ASSERT_TRUE(elapsedAtLeast(1.5));
  const double recorded = stopAndFinish();
  Probe p = probe(output_);
  EXPECT_NEAR(p.vduration, recorded, 0.2) << "the first take is still in the file";
}

// The helper as a child process of the test itself (not through the driver), so that the
// test can signal it, wrap it (limits, namespaces) and read its exit status. A watchdog
// kills a helper that does not end, so that a hang fails the test instead of stalling it.
class HelperRun {
 public:
  HelperRun(std::string path, std::vector<std::string> args) {
    Result<std::unique_ptr<Process>> p =
        Process::Prepare({std::move(path), std::move(args), Stdio::kPipe, Stdio::kPipe, Stdio::kInherit});
    if (!p) {
      ADD_FAILURE() << p.error().Message();
      return;
    }
    if (Result<void> r = (*p)->Start(); !r) {
      ADD_FAILURE() << r.error().Message();
      return;
    }
    proc_ = std::move(*p);
    dec_ = std::make_unique<ipc::StreamDecoder>(proc_->Stdout());
    watchdog_ = std::jthread([this](std::stop_token stop) {
      std::mutex mu;
      std::unique_lock lock(mu);
      std::condition_variable_any cv;
      if (!cv.wait_for(lock, stop, 120s, [&] { return stop.stop_requested(); })) {
        ADD_FAILURE() << "the helper did not end in time; killed";
        (void)proc_->Kill();
      }
    });
  }
  ~HelperRun() {
    watchdog_ = {};  // asks it to stop and joins it
  }
  bool Ok() const { return proc_ != nullptr; }
  Process& Proc() { return *proc_; }
  void Send(const ipc::Command& c) { EXPECT_TRUE(proc_->Stdin().Write(*ipc::EncodeCommand(c))); }
  // Reads events until one passes pred (true) or the output ends (false).
  bool ReadUntil(const std::function<bool(const ipc::Event&)>& pred) {
    for (;;) {
      Result<ipc::Event> ev = dec_->Next();
      if (!ev) return false;
      seen.push_back(*ev);
      if (pred(*ev)) return true;
    }
  }
  bool ElapsedAtLeast(double s) {
    return ReadUntil([&](const ipc::Event& ev) {
      const auto* e = std::get_if<ipc::ElapsedEvent>(&ev);
      return e != nullptr && e->Seconds >= s;
    });
  }
  // Reads to the end of the output and waits for the exit.
  ExitStatus End() {
    (void)ReadUntil([](const ipc::Event&) { return false; });
    Result<ExitStatus> st = proc_->Wait();
    EXPECT_TRUE(st) << st.error().Message();
    return st ? *st : ExitStatus{-1, 0};
  }
  template <class E>
  std::vector<E> Of() const {
    std::vector<E> out;
    for (const auto& ev : seen) {
      if (const auto* e = std::get_if<E>(&ev)) out.push_back(*e);
    }
    return out;
  }

  std::vector<ipc::Event> seen;

 private:
  std::unique_ptr<Process> proc_;
  std::unique_ptr<ipc::StreamDecoder> dec_;
  std::jthread watchdog_;
};

// Records about 1.5 s, lets `end` make the helper go away without "stop", and checks that
// the file was finished as "stop" finishes it: one "finished", exit status 0, and a file
// whose video lasts as long as the last recorded time.
void checkEndsWithAFinishedFile(const std::string& output, const std::function<void(Process&)>& end) {
  HelperRun run(TAVRO_CAPTURE_HELPER, {});
  ASSERT_TRUE(run.Ok());
  run.Send(ipc::StartCommand{"display-0", false, output, ipc::Mode::kDisplay});
  ASSERT_TRUE(run.ElapsedAtLeast(1.5));
  end(run.Proc());
  const ExitStatus st = run.End();
  EXPECT_TRUE(st.Success()) << st.String();
  EXPECT_EQ(run.Of<ipc::FinishedEvent>().size(), 1u);
  EXPECT_TRUE(std::holds_alternative<ipc::FinishedEvent>(run.seen.back())) << "events after finished";
  for (const auto& e : run.Of<ipc::ErrorEvent>()) ADD_FAILURE() << "error event: " << e.Message;
  const auto elapsed = run.Of<ipc::ElapsedEvent>();
  ASSERT_FALSE(elapsed.empty());
  Probe p = probe(output);
  ASSERT_TRUE(p.ok) << "ffprobe found no video";
  EXPECT_NEAR(p.vduration, elapsed.back().Seconds, 0.2);
}

// The program dying (stdin closing) without "stop" still leaves a finished file.
TEST_F(HelperMedia, EndOfStdinFinishesTheFile) {
  checkEndsWithAFinishedFile(output_, [](Process& p) { p.CloseStdin(); });
}

// SIGTERM (a session or service manager ending it) and SIGINT (Ctrl-C) finish the file as
// "stop" does. Before any recording, they simply end the helper.
TEST_F(HelperMedia, TerminationSignalsFinishTheFile) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(::strsignal(sig));
    const std::string output = dir_.path() + "/signal-" + std::to_string(sig) + ".mp4";
    checkEndsWithAFinishedFile(output, [sig](Process& p) { ASSERT_EQ(::kill(p.Pid(), sig), 0); });

    // The answer to a command out of place shows that the command loop is running (and the
    // signals are its to handle) before the signal is sent.
    HelperRun idle(TAVRO_CAPTURE_HELPER, {});
    ASSERT_TRUE(idle.Ok());
    idle.Send(ipc::PauseCommand{});
    ASSERT_TRUE(idle.ReadUntil([](const ipc::Event& ev) { return std::holds_alternative<ipc::ErrorEvent>(ev); }));
    ASSERT_EQ(::kill(idle.Proc().Pid(), sig), 0);
    const ExitStatus st = idle.End();
    EXPECT_TRUE(st.Success()) << "idle helper: " << st.String();
    EXPECT_EQ(idle.seen.size(), 1u) << "events from a helper that recorded nothing";
  }
}

// Whether this machine lets us mount a small tmpfs in a private mount namespace.
bool canMountTmpfs(const std::string& dir) {
  Result<RunOutput> r = RunWithDeadline(
      "/usr/bin/unshare", {"-m", "/bin/sh", "-c", "mount -t tmpfs -o size=4k tmpfs \"$0\"", dir}, 10s);
  return r && r->status.Success();
}

// A recording whose file can no longer grow reports the write error as an error event,
// stops its clock (the user must not watch a recording that is not being written), and
// ends after "stop" with an exit status, not a crash, and without "finished". A device that
// refuses every write fails the start the same way, and is not deleted by the clean-up.
TEST_F(HelperMedia, WriteFailuresAreReported) {
  struct Case {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    std::string output;
    bool mic;
    std::string reason;         // the system's text for the error
    bool duringRecording;       // the header fits; a later fragment does not
  };
  const std::string mnt = dir_.path() + "/small";
  std::filesystem::create_directory(mnt);
  std::filesystem::create_symlink("/dev/full", dir_.path() + "/full.mp4");
  std::vector<Case> cases = {
      {"a device that is always full", TAVRO_CAPTURE_HELPER, {}, dir_.path() + "/full.mp4", false,
       "No space left on device", false},
      // No microphone here: the sound server's client library wants files larger than that.
      {"a file-size limit", "/usr/bin/prlimit", {"--fsize=4096", TAVRO_CAPTURE_HELPER}, output_, false,
       "File too large", true},
  };
  if (canMountTmpfs(mnt)) {
    cases.push_back({"a full file system", "/usr/bin/unshare",
                     {"-m", "/bin/sh", "-c", "mount -t tmpfs -o size=4k tmpfs \"$1\" && exec \"$0\"",
                      TAVRO_CAPTURE_HELPER, mnt},
                     mnt + "/take.mp4", true, "No space left on device", true});
  } else {
    std::cout << "[ NOTE ] no tmpfs can be mounted here; the full file system case is left out\n";
  }
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    HelperRun run(c.program, c.args);
    ASSERT_TRUE(run.Ok());
    run.Send(ipc::StartCommand{"display-0", c.mic, c.output, ipc::Mode::kDisplay});
    const bool gotError = run.ReadUntil([](const ipc::Event& ev) { return std::holds_alternative<ipc::ErrorEvent>(ev); });
    ASSERT_TRUE(gotError) << "the output ended without an error event";
    const std::string message = run.Of<ipc::ErrorEvent>().front().Message;
    EXPECT_NE(message.find(c.reason), std::string::npos) << message;
    if (c.duringRecording) {
      // The clock has stopped: of the elapsed events after the error, only the first may
      // still carry a time read before it stopped.
      const std::size_t before = run.Of<ipc::ElapsedEvent>().size();
      ASSERT_TRUE(run.ReadUntil([&](const ipc::Event&) { return run.Of<ipc::ElapsedEvent>().size() >= before + 3; }));
      const auto elapsed = run.Of<ipc::ElapsedEvent>();
      EXPECT_EQ(elapsed[elapsed.size() - 1].Seconds, elapsed[elapsed.size() - 2].Seconds) << "the clock runs on";
    }
    run.Send(ipc::StopCommand{});
    const ExitStatus st = run.End();
    EXPECT_EQ(st.signal, 0) << st.String();
    if (c.duringRecording) {
      EXPECT_NE(st.code, 0) << "the file could not be finished";
    }
    EXPECT_TRUE(run.Of<ipc::FinishedEvent>().empty()) << "finished after a failed write";
  }
  EXPECT_TRUE(std::filesystem::is_symlink(dir_.path() + "/full.mp4"));
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));
}

}  // namespace
}  // namespace tavro::capture
