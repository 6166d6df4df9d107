// CaptureHelper's recordings checked with ffprobe. Runs inside media_env.sh: a private Xvfb
// (1280x720) and a PulseAudio null sink "rec" whose monitor is the default source.
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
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

TEST_F(HelperMedia, ScreenshotIsAPngOfTheScreen) {
  start("display-0", false);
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

// The program dying (stdin closing) without "stop" still leaves a finished file.
TEST_F(HelperMedia, EndOfStdinFinishesTheFile) {
  Result<std::unique_ptr<Process>> proc = Process::Prepare(
      {TAVRO_CAPTURE_HELPER, {}, Stdio::kPipe, Stdio::kPipe, Stdio::kInherit});
  ASSERT_TRUE(proc);
  ASSERT_TRUE((*proc)->Start());
  ipc::StartCommand cmd{"display-0", false, output_, ipc::Mode::kDisplay};
  ASSERT_TRUE((*proc)->Stdin().Write(*ipc::EncodeCommand(cmd)));
  ipc::StreamDecoder dec(( *proc)->Stdout());
  std::optional<double> last;
  for (;;) {
    Result<ipc::Event> ev = dec.Next();
    ASSERT_TRUE(ev) << ev.error().Message();
    if (const auto* e = std::get_if<ipc::ElapsedEvent>(&*ev); e != nullptr && e->Seconds >= 1.5) break;
  }
  (*proc)->CloseStdin();
  bool finished = false;
  for (;;) {
    Result<ipc::Event> ev = dec.Next();
    if (!ev) break;
    if (const auto* e = std::get_if<ipc::ElapsedEvent>(&*ev)) last = e->Seconds;
    if (std::holds_alternative<ipc::FinishedEvent>(*ev)) finished = true;
  }
  Result<ExitStatus> st = (*proc)->Wait();
  ASSERT_TRUE(st);
  EXPECT_TRUE(st->Success()) << st->String();
  EXPECT_TRUE(finished);
  ASSERT_TRUE(last);
  EXPECT_NEAR(probe(output_).vduration, *last, 0.2);
}

}  // namespace
}  // namespace tavro::capture
