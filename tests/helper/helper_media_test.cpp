// CaptureHelper's recordings checked with ffprobe. Runs inside media_env.sh: a private Xvfb
// (1280x720) and a PulseAudio null sink "rec" whose monitor is the default source.
#include <signal.h>

#include <chrono>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <mutex>
#include <stop_token>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "capture/driver.h"
#include "ipc/protocol.h"
#include "platform/process.h"
#include "run_shell.h"
#include "support/helper_run.h"
#include "support/test_env.h"

namespace tavro::capture {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kScreenW = 1280, kScreenH = 720;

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

// One decoded video frame (or image file) as RGB24.
struct Rgb {
  int w = 0, h = 0;
  std::string px;
  const unsigned char* at(int x, int y) const {
    return reinterpret_cast<const unsigned char*>(px.data()) + (static_cast<std::size_t>(y) * w + x) * 3;
  }
};

// The frame of `file` at `seconds` (or the image `file`, seconds < 0), w x h.
Rgb decodeRgb(const std::string& file, double seconds, int w, int h) {
  Rgb f;
  f.w = w;
  f.h = h;
  f.px = sh((seconds >= 0 ? "ffmpeg -v error -ss " + std::to_string(seconds) : std::string("ffmpeg -v error")) +
            " -i '" + file + "' -frames:v 1 -f rawvideo -pix_fmt rgb24 -");
  EXPECT_EQ(f.px.size(), static_cast<std::size_t>(w) * h * 3) << file << " at " << seconds << " s";
  if (f.px.size() != static_cast<std::size_t>(w) * h * 3) f.px.assign(static_cast<std::size_t>(w) * h * 3, '\0');
  return f;
}

// Where two pictures differ (by more than `tolerance` summed over the channels): the bounding
// box, empty (x1 < x0) when nowhere.
struct Box {
  int x0 = 1 << 30, y0 = 1 << 30, x1 = -1, y1 = -1;
  long count = 0;
  bool empty() const { return count == 0; }
};
Box differing(const Rgb& a, const std::function<const unsigned char*(int, int)>& b, int tolerance = 60) {
  Box box;
  for (int y = 0; y < a.h; ++y) {
    for (int x = 0; x < a.w; ++x) {
      const unsigned char* p = a.at(x, y);
      const unsigned char* q = b(x, y);
      if (std::abs(p[0] - q[0]) + std::abs(p[1] - q[1]) + std::abs(p[2] - q[2]) > tolerance) {
        box.x0 = std::min(box.x0, x);
        box.y0 = std::min(box.y0, y);
        box.x1 = std::max(box.x1, x);
        box.y1 = std::max(box.y1, y);
        ++box.count;
      }
    }
  }
  return box;
}

std::string describe(const Box& b) {
  if (b.empty()) return "nowhere";
  return std::to_string(b.count) + " px in (" + std::to_string(b.x0) + "," + std::to_string(b.y0) + ")-(" +
         std::to_string(b.x1) + "," + std::to_string(b.y1) + ")";
}

// The pointer drawn near (x, y): some pixels differ, all of them within a pointer's reach.
void expectPointerAt(const Box& b, int x, int y, const std::string& what) {
  EXPECT_FALSE(b.empty()) << what << ": no pointer drawn";
  EXPECT_GE(b.x0, x - 32) << what << ": " << describe(b);
  EXPECT_LE(b.x1, x + 32) << what << ": " << describe(b);
  EXPECT_GE(b.y0, y - 32) << what << ": " << describe(b);
  EXPECT_LE(b.y1, y + 32) << what << ": " << describe(b);
}

// The X screen's size, as xdpyinfo gives it.
std::pair<int, int> screenSize() {
  const std::string out = sh("xdpyinfo | sed -n 's/.*dimensions: *\\([0-9]*\\)x\\([0-9]*\\) pixels.*/\\1 \\2/p'");
  int w = 0, h = 0;
  std::sscanf(out.c_str(), "%d %d", &w, &h);
  return {w, h};
}

// A top-level window of the given title and geometry, shown by xmessage; gives its id
// ("window-…" as listed) once the helper lists it.
std::string openWindow(const std::string& title, const std::string& geometry) {
  (void)platform::StartDetached("/bin/sh", {"-c", "exec xmessage -geometry " + geometry + " -title " + title + " hello"});
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(100ms);
    nlohmann::json doc = nlohmann::json::parse(sh(std::string(TAVRO_CAPTURE_HELPER) + " list-targets"), nullptr, false);
    for (const auto& w : doc.value("windows", nlohmann::json::array())) {
      if (w.value("label", "") == title) return w.value("id", "");
    }
  }
  return "";
}

class HelperMedia : public testing::HelperRunTest {
 protected:
  void SetUp() override {
    output_ = dir_.path() + "/take.mp4";
    driver_ = NewDriver(WithHelperPath(TAVRO_CAPTURE_HELPER));
  }
  void start(const std::string& target, bool mic, ipc::Mode mode = ipc::Mode::kDisplay) {
    Result<void> r = driver_->Start(target, mic, output_, mode);
    ASSERT_TRUE(r) << r.error().Message();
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

  testing::TempDir dir_;
  std::string output_;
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
      (void)platform::StartDetached("/bin/sh", {"-c", "paplay -d rec '" + dir_.path() + "/tone.wav'"});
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
  (void)platform::StartDetached("/bin/sh", {"-c", "exec xmessage -geometry 300x200+40+40 -title tavro-media-window hello"});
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

// A cursor of nothing: every bit of its image and its mask clear (how applications hide the
// pointer).
void writeBlankCursor(const std::string& path) {
  std::ofstream xbm(path);
  // The values on lines of their own: the reader takes the declaration line whole.
  xbm << "#define blank_width 16\n#define blank_height 16\nstatic unsigned char blank_bits[] = {\n";
  for (int i = 0; i < 32; ++i) xbm << (i ? ", " : "") << "0x00";
  xbm << "};\n";
}

// The pointer is drawn into the frames where it is and nowhere else, in the video and in
// screenshots; a hidden (blank) pointer draws nothing. On a uniform screen every pixel but
// the pointer's has the background's colour.
TEST_F(HelperMedia, PointerIsInTheVideoAndTheScreenshots) {
  sh("xsetroot -solid '#336699' -cursor_name X_cursor && xdotool mousemove 200 150");
  start("display-0", false);
  ASSERT_TRUE(elapsedAtLeast(1.5));
  sh("xdotool mousemove 900 500");
  ASSERT_TRUE(elapsedAtLeast(2.0));
  ASSERT_TRUE(driver_->Screenshot());
  ASSERT_TRUE(waitFor([](const ipc::Event& ev) { return std::holds_alternative<ipc::ScreenshotDataEvent>(ev); }, 15s));
  ASSERT_TRUE(elapsedAtLeast(3.0));
  writeBlankCursor(dir_.path() + "/blank.xbm");
  sh("xsetroot -cursor '" + dir_.path() + "/blank.xbm' '" + dir_.path() + "/blank.xbm'");
  ASSERT_TRUE(elapsedAtLeast(4.5));
  (void)stopAndFinish();
  sh("xsetroot -cursor_name X_cursor");

  struct Case {
    const char* what;
    double at;     // seconds into the video; < 0: the screenshot
    bool pointer;  // drawn at (x, y)
    int x, y;
  };
  const Case cases[] = {
      {"first place", 0.8, true, 200, 150},
      {"second place", 2.6, true, 900, 500},
      {"screenshot", -1, true, 900, 500},
      {"hidden pointer", 4.0, false, 0, 0},
  };
  Result<std::string> png = base64::DecodeStd(seenOf<ipc::ScreenshotDataEvent>().front().ImageBase64);
  ASSERT_TRUE(png);
  std::ofstream(dir_.path() + "/shot.png", std::ios::binary) << *png;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const Rgb f = decodeRgb(c.at < 0 ? dir_.path() + "/shot.png" : output_, c.at, kScreenW, kScreenH);
    const unsigned char* bg = f.at(2, 2);
    const Box b = differing(f, [&](int, int) { return bg; });
    if (c.pointer) {
      expectPointerAt(b, c.x, c.y, c.what);
    } else {
      EXPECT_TRUE(b.empty()) << describe(b);
    }
  }
}

// In a window recording the pointer sits where it is inside the window, not where it is on
// the screen.
TEST_F(HelperMedia, PointerIsPlacedInTheWindow) {
  sh("xsetroot -solid '#336699' -cursor_name X_cursor && xdotool mousemove 20 20");
  sh("convert -size 300x200 xc:'#c08040' '" + dir_.path() + "/solid.png'");
  (void)platform::StartDetached("/bin/sh", {"-c", "exec display -title tavro-pointer-window -geometry +400+300 '" +
                                           dir_.path() + "/solid.png'"});
  std::string id;
  for (int i = 0; i < 50 && id.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    nlohmann::json doc = nlohmann::json::parse(sh(std::string(TAVRO_CAPTURE_HELPER) + " list-targets"), nullptr, false);
    for (const auto& w : doc.value("windows", nlohmann::json::array())) {
      if (w.value("label", "") == "tavro-pointer-window") id = w.value("id", "");
    }
  }
  ASSERT_FALSE(id.empty()) << "the window is not listed";
  const std::string xid = id.substr(7);
  start(id, false, ipc::Mode::kWindow);
  ASSERT_TRUE(elapsedAtLeast(1.2));
  sh("xdotool mousemove --window " + xid + " 120 80");
  ASSERT_TRUE(elapsedAtLeast(2.5));
  (void)stopAndFinish();
  sh("xdotool windowkill " + xid + " || true");
  const Probe p = probe(output_);
  ASSERT_EQ(p.w, 300);
  ASSERT_EQ(p.h, 200);
  const Rgb outside = decodeRgb(output_, 0.6, p.w, p.h);
  const Rgb inside = decodeRgb(output_, 2.0, p.w, p.h);
  const unsigned char* bg = outside.at(150, 100);
  EXPECT_TRUE(differing(outside, [&](int, int) { return bg; }).empty()) << "a pointer outside the window was drawn";
  expectPointerAt(differing(inside, [&](int, int) { return bg; }), 120, 80, "pointer in the window");
}

// Passing trouble holds the last frame: an unmapped window is reported by a status event and
// the recording goes on; when it is back, another status says so. Only its closing ends the
// take. (A window off the screen is recorded as ever: its own contents are still there.)
TEST_F(HelperMedia, HiddenWindowHoldsTheLastFrame) {
  const std::string id = openWindow("tavro-hidden-window", "300x200+40+40");
  ASSERT_FALSE(id.empty()) << "the window is not listed";
  const std::string xid = id.substr(7);
  start(id, false, ipc::Mode::kWindow);
  ASSERT_TRUE(elapsedAtLeast(1.0));
  struct Case {
    const char* what;
    std::string hide, show;
  };
  const Case cases[] = {
      {"unmapped", "xdotool windowunmap --sync " + xid, "xdotool windowmap --sync " + xid},
      {"unmapped again", "xdotool windowunmap --sync " + xid, "xdotool windowmap --sync " + xid},
  };
  double at = 1.0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.what);
    const std::size_t before = seenOf<ipc::StatusEvent>().size();
    sh(c.hide);
    ASSERT_TRUE(waitFor([](const ipc::Event& ev) {
      const auto* e = std::get_if<ipc::StatusEvent>(&ev);
      return e != nullptr && e->Phase.starts_with("holding the last frame");
    }, 5s)) << "no status event for the hidden window";
    ASSERT_TRUE(elapsedAtLeast(at += 1.5));
    sh(c.show);
    ASSERT_TRUE(waitFor([](const ipc::Event& ev) {
      const auto* e = std::get_if<ipc::StatusEvent>(&ev);
      return e != nullptr && e->Phase == "recording";
    }, 5s)) << "no status event when the window was back";
    EXPECT_GE(seenOf<ipc::StatusEvent>().size(), before + 2);
    ASSERT_TRUE(elapsedAtLeast(at += 1.0));
  }
  const double recorded = stopAndFinish();  // no error event on the way
  sh("xdotool windowkill " + xid + " || true");
  const Probe p = probe(output_);
  ASSERT_TRUE(p.ok);
  EXPECT_NEAR(p.vduration, recorded, 0.3) << "the held stretches are missing from the video";
  EXPECT_GE(static_cast<double>(p.frames), recorded * 30 * 0.5);
}

// A window recording shows the window's own contents: not the window that covers part of
// it, not the screen's background when it moves partly off the screen. Two windows of known
// colours; the recorded one (orange) under the other (green).
TEST_F(HelperMedia, WindowContentsNotTheScreen) {
  sh("xsetroot -solid '#336699' && xdotool mousemove 5 5");
  const std::string under = dir_.path() + "/under.png", over = dir_.path() + "/over.png";
  sh("convert -size 300x200 xc:'#c08040' '" + under + "' && convert -size 200x150 xc:'#20c020' '" + over + "'");
  auto show = [&](const std::string& title, const std::string& at, const std::string& file) {
    (void)platform::StartDetached("/bin/sh", {"-c", "exec display -title " + title + " -geometry " + at + " '" + file + "'"});
    for (int i = 0; i < 50; ++i) {
      std::this_thread::sleep_for(100ms);
      nlohmann::json doc = nlohmann::json::parse(sh(std::string(TAVRO_CAPTURE_HELPER) + " list-targets"), nullptr, false);
      for (const auto& w : doc.value("windows", nlohmann::json::array())) {
        if (w.value("label", "") == title) return w.value("id", "");
      }
    }
    return std::string();
  };
  const std::string id = show("tavro-under", "+100+100", under);
  ASSERT_FALSE(id.empty());
  const std::string cover = show("tavro-over", "+250+180", over);
  ASSERT_FALSE(cover.empty());
  start(id, false, ipc::Mode::kWindow);
  ASSERT_TRUE(elapsedAtLeast(1.2));
  sh("xdotool windowmove " + id.substr(7) + " -150 400");  // half off the screen's left edge
  ASSERT_TRUE(elapsedAtLeast(2.5));
  (void)stopAndFinish();
  sh("xdotool windowkill " + id.substr(7) + "; xdotool windowkill " + cover.substr(7) + "; true");
  const Probe p = probe(output_);
  ASSERT_EQ(p.w, 300);
  ASSERT_EQ(p.h, 200);
  const unsigned char orange[3] = {0xc0, 0x80, 0x40};
  for (double at : {0.6, 2.0}) {
    SCOPED_TRACE(at);
    const Rgb f = decodeRgb(output_, at, p.w, p.h);
    EXPECT_TRUE(differing(f, [&](int, int) { return orange; }).empty())
        << "not the window's own colour: " << describe(differing(f, [&](int, int) { return orange; }));
  }
}

// A window that changes its size is fitted into the video's fixed size, its aspect kept:
// scaled down and letterboxed when it grows, centred pixel for pixel when it shrinks.
TEST_F(HelperMedia, ResizedWindowIsFittedNotStretched) {
  sh("xsetroot -solid '#336699'");
  (void)platform::StartDetached("/bin/sh", {"-c", std::string("exec ") + TAVRO_X_SCENE + " plain 300x200+60+60 30"});
  std::string id;
  for (int i = 0; i < 50 && id.empty(); ++i) {
    std::this_thread::sleep_for(100ms);
    nlohmann::json doc = nlohmann::json::parse(sh(std::string(TAVRO_CAPTURE_HELPER) + " list-targets"), nullptr, false);
    for (const auto& w : doc.value("windows", nlohmann::json::array())) {
      if (w.value("label", "") == "x_scene") id = w.value("id", "");
    }
  }
  ASSERT_FALSE(id.empty()) << "the window is not listed";
  const std::string xid = id.substr(7);
  start(id, false, ipc::Mode::kWindow);
  ASSERT_TRUE(elapsedAtLeast(1.0));
  sh("xdotool windowsize --sync " + xid + " 450 150");
  ASSERT_TRUE(elapsedAtLeast(2.5));
  sh("xdotool windowsize --sync " + xid + " 200 100");
  ASSERT_TRUE(elapsedAtLeast(4.0));
  (void)stopAndFinish();
  sh("pkill -f 'x_scene[ ]plain' || true");
  const Probe p = probe(output_);
  ASSERT_EQ(p.w, 300);
  ASSERT_EQ(p.h, 200);
  const unsigned char orange[3] = {0xc0, 0x80, 0x40}, black[3] = {0, 0, 0};
  struct Case {
    double at;
    int x0, y0, x1, y1;  // where the window lies in the frame; black around it
  } cases[] = {
      {0.5, 0, 0, 300, 200},
      {2.0, 0, 50, 300, 150},   // 450x150 scaled to 300x100, bars above and below
      {3.5, 50, 50, 250, 150},  // 200x100 as it is, in the middle
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.at);
    const Rgb f = decodeRgb(output_, c.at, p.w, p.h);
    // A few pixels of slack at the edges, where the scaler and the chroma blend.
    const Box off = differing(f, [&](int x, int y) {
      const bool edge = std::abs(x - c.x0) < 3 || std::abs(x - c.x1) < 3 || std::abs(y - c.y0) < 3 || std::abs(y - c.y1) < 3;
      if (edge) return f.at(x, y);
      return x >= c.x0 && x < c.x1 && y >= c.y0 && y < c.y1 ? orange : black;
    });
    EXPECT_TRUE(off.empty()) << describe(off);
  }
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
  // limit: how long the helper may run before the watchdog kills it.
  HelperRun(std::string path, std::vector<std::string> args, std::chrono::seconds limit = 120s) {
    Result<std::unique_ptr<platform::Process>> p =
        platform::Process::Prepare({std::move(path), std::move(args), platform::Stdio::kPipe, platform::Stdio::kPipe, platform::Stdio::kInherit});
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
    watchdog_ = std::jthread([this, limit](std::stop_token stop) {
      std::mutex mu;
      std::unique_lock lock(mu);
      std::condition_variable_any cv;
      if (!cv.wait_for(lock, stop, limit, [&] { return stop.stop_requested(); })) {
        ADD_FAILURE() << "the helper did not end in time; killed";
        (void)proc_->Kill();
      }
    });
  }
  ~HelperRun() {
    watchdog_ = {};  // asks it to stop and joins it
  }
  bool Ok() const { return proc_ != nullptr; }
  platform::Process& Proc() { return *proc_; }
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
  platform::ExitStatus End() {
    (void)ReadUntil([](const ipc::Event&) { return false; });
    Result<platform::ExitStatus> st = proc_->Wait();
    EXPECT_TRUE(st) << st.error().Message();
    return st ? *st : platform::ExitStatus{-1, 0};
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
  std::unique_ptr<platform::Process> proc_;
  std::unique_ptr<ipc::StreamDecoder> dec_;
  std::jthread watchdog_;
};

// Records about 1.5 s, lets `end` make the helper go away without "stop", and checks that
// the file was finished as "stop" finishes it: one "finished", exit status 0, and a file
// whose video lasts as long as the last recorded time.
void checkEndsWithAFinishedFile(const std::string& output, const std::function<void(platform::Process&)>& end) {
  HelperRun run(TAVRO_CAPTURE_HELPER, {});
  ASSERT_TRUE(run.Ok());
  run.Send(ipc::StartCommand{"display-0", false, output, ipc::Mode::kDisplay});
  ASSERT_TRUE(run.ElapsedAtLeast(1.5));
  end(run.Proc());
  const platform::ExitStatus st = run.End();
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
  checkEndsWithAFinishedFile(output_, [](platform::Process& p) { p.CloseStdin(); });
}

// SIGTERM (a session or service manager ending it) and SIGINT (Ctrl-C) finish the file as
// "stop" does. Before any recording, they simply end the helper.
TEST_F(HelperMedia, TerminationSignalsFinishTheFile) {
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(::strsignal(sig));
    const std::string output = dir_.path() + "/signal-" + std::to_string(sig) + ".mp4";
    checkEndsWithAFinishedFile(output, [sig](platform::Process& p) { ASSERT_EQ(::kill(p.Pid(), sig), 0); });

    // The answer to a command out of place shows that the command loop is running (and the
    // signals are its to handle) before the signal is sent.
    HelperRun idle(TAVRO_CAPTURE_HELPER, {});
    ASSERT_TRUE(idle.Ok());
    idle.Send(ipc::PauseCommand{});
    ASSERT_TRUE(idle.ReadUntil([](const ipc::Event& ev) { return std::holds_alternative<ipc::ErrorEvent>(ev); }));
    ASSERT_EQ(::kill(idle.Proc().Pid(), sig), 0);
    const platform::ExitStatus st = idle.End();
    EXPECT_TRUE(st.Success()) << "idle helper: " << st.String();
    EXPECT_EQ(idle.seen.size(), 1u) << "events from a helper that recorded nothing";
  }
}

// Whether this machine lets us mount a small tmpfs in a private mount namespace.
bool canMountTmpfs(const std::string& dir) {
  Result<platform::RunOutput> r = platform::RunWithDeadline(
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
    const platform::ExitStatus st = run.End();
    EXPECT_EQ(st.signal, 0) << st.String();
    if (c.duringRecording) {
      EXPECT_NE(st.code, 0) << "the file could not be finished";
    }
    EXPECT_TRUE(run.Of<ipc::FinishedEvent>().empty()) << "finished after a failed write";
  }
  EXPECT_TRUE(std::filesystem::is_symlink(dir_.path() + "/full.mp4"));
  EXPECT_TRUE(std::filesystem::is_character_file("/dev/full"));
}

// ---- Screens of other sizes: each suite has its own CTest entry with its own Xvfb ----------

// Skips unless the X screen is w x h (the suite runs in an entry that makes it so).
#define REQUIRE_SCREEN(w, h)                                                                 \
  do {                                                                                       \
    if (screenSize() != std::make_pair(w, h)) GTEST_SKIP() << "needs a " #w "x" #h " screen"; \
  } while (0)

// An 8x8 tile of fine bars and dots, which resampling by a fraction of a pixel smears into grey.
constexpr unsigned char kTile[8] = {0x33, 0x33, 0xcc, 0xcc, 0x0f, 0x0f, 0xf0, 0xf0};

using HelperOddScreen = HelperMedia;
using HelperFourK = HelperMedia;

// An odd width and height are padded by one pixel, never rescaled: every pixel of the 801x601
// screen (a tiled black-and-white pattern) comes out where it was, black or white.
TEST_F(HelperOddScreen, IsPaddedNotScaled) {
  REQUIRE_SCREEN(801, 601);
  {
    std::ofstream xbm(dir_.path() + "/tile.xbm");
    xbm << "#define tile_width 8\n#define tile_height 8\nstatic unsigned char tile_bits[] = {\n";
    for (int i = 0; i < 8; ++i) xbm << (i ? "," : "") << static_cast<int>(kTile[i]);
    xbm << "};\n";
  }
  // The source pixels as an independent reader (ImageMagick) sees them.
  sh("xsetroot -bitmap '" + dir_.path() + "/tile.xbm' -fg white -bg black && xdotool mousemove 0 0 && import -window root '" +
     dir_.path() + "/source.png'");
  start("display-0", false);
  ASSERT_TRUE(elapsedAtLeast(2.5));
  (void)stopAndFinish();
  const Probe p = probe(output_);
  ASSERT_EQ(p.w, 802);
  ASSERT_EQ(p.h, 602);
  const Rgb f = decodeRgb(output_, 1.5, p.w, p.h);
  const Rgb src = decodeRgb(dir_.path() + "/source.png", -1, 801, 601);
  // Away from the pointer's corner, every pixel is within a codec's error of its source.
  long wrong = 0, compared = 0;
  for (int y = 40; y < 601; ++y) {
    for (int x = 40; x < 801; ++x) {
      ++compared;
      if (std::abs(f.at(x, y)[1] - src.at(x, y)[1]) > 80) ++wrong;
    }
  }
  EXPECT_LT(wrong, compared / 200) << wrong << " of " << compared << " pixels are not the source's";
}

// A 3840x2160 display records at full size, at the frame rate the helper says it chose.
// Stills of a screen of noise (which no lossless format compresses much) all arrive, five
// asked within 200 ms, each on a line the program accepts.
TEST_F(HelperFourK, DisplayAndScreenshotsOfNoise) {
  REQUIRE_SCREEN(3840, 2160);
  sh("ffmpeg -v error -y -f rawvideo -pix_fmt rgb24 -s 3840x2160 -i /dev/urandom -frames:v 1 '" + dir_.path() +
     "/noise.png' && { display -window root '" + dir_.path() + "/noise.png' || true; }");
  // Stills of 4K noise take long on a loaded machine: they yield to the recording.
  HelperRun run(TAVRO_CAPTURE_HELPER, {}, 400s);
  ASSERT_TRUE(run.Ok());
  run.Send(ipc::StartCommand{"display-0", false, output_, ipc::Mode::kDisplay});
  ASSERT_TRUE(run.ElapsedAtLeast(1.0));
  for (int i = 0; i < 5; ++i) {
    run.Send(ipc::ScreenshotCommand{});
    std::this_thread::sleep_for(40ms);
  }
  // A line over the limit would end the stream here with a read error.
  ASSERT_TRUE(run.ReadUntil([&](const ipc::Event&) { return run.Of<ipc::ScreenshotDataEvent>().size() == 5; }))
      << "fewer than five screenshots";
  ASSERT_TRUE(run.ElapsedAtLeast(run.Of<ipc::ElapsedEvent>().back().Seconds + 1.0));
  run.Send(ipc::StopCommand{});
  EXPECT_TRUE(run.End().Success());
  for (const auto& e : run.Of<ipc::ErrorEvent>()) ADD_FAILURE() << "error event: " << e.Message;
  int n = 0;
  for (const auto& shot : run.Of<ipc::ScreenshotDataEvent>()) {
    EXPECT_LT(shot.ImageBase64.size() + 100, ipc::kMaxLineBytes);
    Result<std::string> img = base64::DecodeStd(shot.ImageBase64);
    ASSERT_TRUE(img);
    const std::string file = dir_.path() + "/shot" + std::to_string(n++);
    std::ofstream(file, std::ios::binary) << *img;
    const std::string info = sh("ffprobe -v error -show_entries stream=codec_name,width,height -of csv=p=0 '" + file + "'");
    EXPECT_TRUE(info.starts_with("png,") || info.starts_with("mjpeg,")) << info;
    int w = 0, h = 0;
    std::sscanf(info.c_str() + info.find(',') + 1, "%d,%d", &w, &h);
    EXPECT_GT(w, 3840 / 4) << info;
    EXPECT_NEAR(static_cast<double>(w) / h, 16.0 / 9, 0.02) << info;
  }
  const Probe p = probe(output_);
  EXPECT_EQ(p.w, 3840);
  EXPECT_EQ(p.h, 2160);
  // The frame rate: 30 fps, or the one a status event announced.
  std::string announced = "30/1";
  for (const auto& st : run.Of<ipc::StatusEvent>()) {
    if (auto at = st.Phase.find(" fps"); at != std::string::npos && st.Phase.find("3840x2160 at ") != std::string::npos) {
      const std::size_t from = st.Phase.find("3840x2160 at ") + 13;
      announced = st.Phase.substr(from, at - from) + "/1";
    }
  }
  EXPECT_EQ(p.rate, announced);
}

// The sound server stalling (SIGSTOP) or dying (SIGKILL) mid-take: the video goes on, an
// error event says the microphone was lost, and "stop" finishes a playable file within 2 s.
// Stalling comes first: the server is continued afterwards, so that the second case has one
// to kill. Runs in its own CTest entry (the server does not survive it).
TEST(HelperSoundLoss, StopIsPromptWhateverTheMicrophoneDoes) {
  testing::TempDir dir;
  const std::string media = std::getenv("TAVRO_MEDIA_DIR") != nullptr ? std::getenv("TAVRO_MEDIA_DIR") : "";
  ASSERT_FALSE(media.empty());
  const std::string pulse = "$(pgrep -o -f '" + media + "/pulse.sock')";
  sh("ffmpeg -v error -y -f lavfi -i sine=frequency=440:duration=30 -ar 48000 -ac 1 '" + dir.path() + "/tone.wav'");
  for (int sig : {SIGSTOP, SIGKILL}) {
    SCOPED_TRACE(::strsignal(sig));
    (void)platform::StartDetached("/bin/sh", {"-c", "paplay -d rec '" + dir.path() + "/tone.wav'"});
    const std::string output = dir.path() + "/take-" + std::to_string(sig) + ".mp4";
    HelperRun run(TAVRO_CAPTURE_HELPER, {});
    ASSERT_TRUE(run.Ok());
    run.Send(ipc::StartCommand{"display-0", true, output, ipc::Mode::kDisplay});
    ASSERT_TRUE(run.ElapsedAtLeast(2.0));
    sh("kill -" + std::to_string(sig) + " " + pulse);
    ASSERT_TRUE(run.ElapsedAtLeast(5.0));
    const auto stopAt = Clock::now();
    run.Send(ipc::StopCommand{});
    const bool finished =
        run.ReadUntil([](const ipc::Event& ev) { return std::holds_alternative<ipc::FinishedEvent>(ev); });
    const auto took = Clock::now() - stopAt;
    EXPECT_TRUE(finished);
    EXPECT_LE(took, 2s) << std::chrono::duration<double>(took).count() << " s from stop to finished";
    EXPECT_TRUE(run.End().Success());
    if (sig == SIGSTOP) sh("kill -CONT " + pulse);
    bool told = false;
    for (const auto& e : run.Of<ipc::ErrorEvent>()) told = told || e.Message.starts_with("microphone: ");
    EXPECT_TRUE(told) << "no error event about the microphone";
    const Probe p = probe(output);
    ASSERT_TRUE(p.ok);
    EXPECT_NEAR(p.vduration, run.Of<ipc::ElapsedEvent>().back().Seconds, 0.3);
    EXPECT_EQ(sh("ffmpeg -v error -i '" + output + "' -f null - 2>&1"), "") << "the file does not decode cleanly";
  }
}

// The X server going away and coming back (restarted on the same display) within a few
// seconds: the display recording holds its last frame with a status event, goes on when the
// server is back, and ends with a whole file. Runs in its own CTest entry: the server it
// leaves behind is the restarted one, which it stops itself.
TEST(HelperDisplayLoss, ARestartedServerIsPassingTrouble) {
  testing::TempDir dir;
  const char* display = std::getenv("DISPLAY");
  const char* xvfb = std::getenv("TAVRO_MEDIA_XVFB_PID");
  const char* xvfbArgs = std::getenv("TAVRO_MEDIA_XVFB_ARGS");
  ASSERT_TRUE(display != nullptr && xvfb != nullptr && xvfbArgs != nullptr) << "needs media_env.sh";
  const std::string output = dir.path() + "/take.mp4";
  HelperRun run(TAVRO_CAPTURE_HELPER, {});
  ASSERT_TRUE(run.Ok());
  run.Send(ipc::StartCommand{"display-0", false, output, ipc::Mode::kDisplay});
  ASSERT_TRUE(run.ElapsedAtLeast(1.5));
  sh(std::string("kill ") + xvfb + "; while kill -0 " + xvfb + " 2>/dev/null; do sleep 0.1; done");
  ASSERT_TRUE(run.ReadUntil([](const ipc::Event& ev) {
    const auto* e = std::get_if<ipc::StatusEvent>(&ev);
    return e != nullptr && e->Phase.starts_with("holding the last frame");
  })) << "no status event when the display went away";
  // The same display number: media_env.sh --hold-display keeps it from other X servers.
  const std::string pid =
      sh("Xvfb " + std::string(display) + " " + xvfbArgs + " >/dev/null 2>&1 & echo $!");
  struct StopServer {
    std::string pid;
    ~StopServer() { (void)platform::RunWithDeadline("/bin/sh", {"-c", "kill " + pid}, 10s); }
  } stopServer{pid};
  ASSERT_TRUE(run.ReadUntil([](const ipc::Event& ev) {
    const auto* e = std::get_if<ipc::StatusEvent>(&ev);
    return e != nullptr && e->Phase == "recording";
  })) << "the recording did not go on when the display was back";
  const double back = run.Of<ipc::ElapsedEvent>().back().Seconds;
  ASSERT_TRUE(run.ElapsedAtLeast(back + 1.5));
  run.Send(ipc::StopCommand{});
  EXPECT_TRUE(run.End().Success());
  for (const auto& e : run.Of<ipc::ErrorEvent>()) ADD_FAILURE() << "error event: " << e.Message;
  EXPECT_EQ(run.Of<ipc::FinishedEvent>().size(), 1u);
  const Probe p = probe(output);
  ASSERT_TRUE(p.ok);
  EXPECT_NEAR(p.vduration, run.Of<ipc::ElapsedEvent>().back().Seconds, 0.3) << "the held stretch is missing";
}

// ---- Two monitors on one screen -----------------------------------------------------------

using HelperTwoMonitors = HelperMedia;

// The 2560x720 screen split into two RandR monitors, the first covered by a brown window, the
// second showing the blue root. Each display is listed with its place on the screen; a
// recording of either contains that monitor alone, with the pointer drawn where it is on that
// monitor and not at all while it is on the other one.
TEST_F(HelperTwoMonitors, EachMonitorAloneWithItsPointer) {
  REQUIRE_SCREEN(2560, 720);
  sh("xrandr --setmonitor tavro-left 1280/338x720/190+0+0 screen && "
     "xrandr --setmonitor tavro-right 1280/338x720/190+1280+0 none");
  sh("xsetroot -solid '#336699' -cursor_name X_cursor && xdotool mousemove 300 200");
  (void)platform::StartDetached(TAVRO_X_SCENE, {"plain", "1280x720+0+0", "60"});
  std::string left, right;
  for (int i = 0; i < 100 && (left.empty() || right.empty()); ++i) {
    std::this_thread::sleep_for(100ms);
    nlohmann::json doc = nlohmann::json::parse(sh(std::string(TAVRO_CAPTURE_HELPER) + " list-targets"), nullptr, false);
    bool shown = false;
    for (const auto& w : doc.value("windows", nlohmann::json::array())) shown |= w.value("label", "") == "x_scene";
    if (!shown) continue;
    for (const auto& d : doc.value("displays", nlohmann::json::array())) {
      const auto place = std::make_tuple(d.value("x", -1), d.value("y", -1), d.value("width", -1), d.value("height", -1));
      if (place == std::make_tuple(0, 0, 1280, 720)) left = d.value("id", "");
      if (place == std::make_tuple(1280, 0, 1280, 720)) right = d.value("id", "");
    }
  }
  ASSERT_FALSE(left.empty()) << "the first monitor is not listed with its place";
  ASSERT_FALSE(right.empty()) << "the second monitor is not listed with its place";
  ASSERT_TRUE(sh("xwininfo -name x_scene").find("Map State: IsViewable") != std::string::npos);

  struct Take {
    std::string id;
    const char* what;
    unsigned char colour[3];  // the monitor's content
    int awayX, awayY;         // the pointer first on the other monitor (screen coordinates)
    int onX, onY;             // then on this one (screen coordinates)
    int originX;              // the monitor's left edge
  };
  const Take takes[] = {
      {right, "second monitor", {0x33, 0x66, 0x99}, 300, 200, 1280 + 400, 300, 1280},
      {left, "first monitor", {0xc0, 0x80, 0x40}, 1280 + 400, 300, 500, 250, 0},
  };
  for (const Take& t : takes) {
    SCOPED_TRACE(t.what);
    sh("xdotool mousemove " + std::to_string(t.awayX) + " " + std::to_string(t.awayY));
    output_ = dir_.path() + "/" + t.id + ".mp4";
    seen_.clear();
    closed_ = false;
    driver_ = NewDriver(WithHelperPath(TAVRO_CAPTURE_HELPER));
    start(t.id, false);
    ASSERT_TRUE(elapsedAtLeast(1.5));
    sh("xdotool mousemove " + std::to_string(t.onX) + " " + std::to_string(t.onY));
    // The move is done by now, at most an elapsed event's interval after the last one seen
    // (a loaded machine can take a while over it): the picture of "on" is the take's last,
    // some two seconds later.
    ASSERT_TRUE(elapsedAtLeast(std::max(3.0, lastElapsed() + 2.0)));
    (void)stopAndFinish();
    const Probe p = probe(output_);
    ASSERT_EQ(p.w, 1280);
    ASSERT_EQ(p.h, 720);
    const double onAt = p.vduration - 0.3;
    std::filesystem::create_directories(HELPER_ARTIFACT_DIR);
    sh(fmt::format("ffmpeg -v error -y -ss {:.2f} -i '{}' -frames:v 1 '{}/two-monitors-{}.png'", onAt, output_,
                   HELPER_ARTIFACT_DIR, t.id));
    const Rgb away = decodeRgb(output_, 0.8, p.w, p.h);
    const Rgb on = decodeRgb(output_, onAt, p.w, p.h);
    // Only this monitor's colour, no pointer while it is on the other monitor.
    EXPECT_TRUE(differing(away, [&](int, int) { return t.colour; }).empty())
        << "other than this monitor's content: " << describe(differing(away, [&](int, int) { return t.colour; }));
    expectPointerAt(differing(on, [&](int, int) { return t.colour; }), t.onX - t.originX, t.onY, "pointer on it");
  }
  sh("xdotool search --name '^x_scene$' windowkill || true");
}

}  // namespace
}  // namespace tavro::capture
