// Clicks shown in the video. Runs inside media_env.sh (a private Xvfb, 640x360). The real
// helper records the display, or a window, while xdotool clicks at three known places one
// after another, each followed by a screenshot command. The decoded video must show an amber
// ring at each place, around the time of its click and at no other place; the screenshots
// show no ring anywhere else either. With the start's "showClicks" false, no ring at all.
#include <cmath>
#include <cstring>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/base64.h"
#include "capture/driver.h"
#include "ipc/protocol.h"
#include "platform/process.h"
#include "run_shell.h"
#include "support/test_env.h"

namespace tavro::capture {
namespace {

using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

constexpr int kScreenW = 640, kScreenH = 360;

struct Spot {
  int x, y;  // in the recorded frame's pixels
};

// A pixel of a ring: the amber the overlay draws, as it survives H.264's colour sampling over
// the test's slate-blue desktop or a window's light grey.
bool amber(const unsigned char* rgb) {
  const int r = rgb[0], g = rgb[1], b = rgb[2];
  return r > 150 && g > 100 && r - b > 70 && r >= g;
}

// What a picture shows of the rings: amber pixels near each spot (within the ring's reach),
// and those anywhere else.
struct Seen {
  std::vector<int> near;
  int elsewhere = 0;
};

Seen look(const unsigned char* rgb, int w, int h, const std::vector<Spot>& spots) {
  Seen s;
  s.near.assign(spots.size(), 0);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      if (!amber(rgb + (static_cast<std::size_t>(y) * w + x) * 3)) continue;
      bool found = false;
      for (std::size_t k = 0; k < spots.size(); ++k) {
        if (std::hypot(x - spots[k].x, y - spots[k].y) <= 26) {
          ++s.near[k];
          found = true;
        }
      }
      if (!found) ++s.elsewhere;
    }
  }
  return s;
}

// The presentation time of every frame of the video, in order.
std::vector<double> frameTimes(const std::string& file) {
  std::vector<double> out;
  const std::string text =
      sh("ffprobe -v error -select_streams v -show_entries frame=pts_time -of csv=p=0 '" + file + "'");
  std::size_t at = 0;
  while (at < text.size()) {
    std::size_t end = text.find('\n', at);
    if (end == std::string::npos) end = text.size();
    if (end > at) out.push_back(std::atof(text.substr(at, end - at).c_str()));
    at = end + 1;
  }
  return out;
}

// Calls fn(frame index, rgb24 pixels) for every decoded frame of the video.
void eachFrame(const std::string& file, int w, int h, const std::function<void(int, const unsigned char*)>& fn) {
  const std::string raw = file + ".rgb";
  sh("ffmpeg -v error -i '" + file + "' -vsync passthrough -f rawvideo -pix_fmt rgb24 -y '" + raw + "'");
  std::ifstream in(raw, std::ios::binary);
  std::vector<unsigned char> frame(static_cast<std::size_t>(w) * h * 3);
  for (int i = 0; in.read(reinterpret_cast<char*>(frame.data()), static_cast<std::streamsize>(frame.size())); ++i) {
    fn(i, frame.data());
  }
  std::filesystem::remove(raw);
}

// A screenshot's image as rgb24 at its own size.
std::vector<unsigned char> screenshotPixels(const std::string& dir, const std::string& base64, int n, int* w, int* h) {
  const std::string file = dir + "/shot-" + std::to_string(n);
  Result<std::string> bytes = base64::DecodeStd(base64);
  if (!bytes) {
    ADD_FAILURE() << "screenshot " << n << " is not Base64";
    return {};
  }
  std::ofstream(file, std::ios::binary) << *bytes;
  const std::string size = sh("ffprobe -v error -show_entries stream=width,height -of csv=p=0 '" + file + "'");
  if (std::sscanf(size.c_str(), "%d,%d", w, h) != 2) return {};
  sh("ffmpeg -v error -i '" + file + "' -f rawvideo -pix_fmt rgb24 -y '" + file + ".rgb'");
  std::ifstream in(file + ".rgb", std::ios::binary);
  return std::vector<unsigned char>((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// A top-level window shown by xmessage; gives its id as the helper lists it and the place of
// its inside on the screen.
std::string openWindow(const std::string& title, const std::string& geometry, int* x, int* y) {
  (void)platform::StartDetached("/bin/sh", {"-c", "exec xmessage -geometry " + geometry + " -title " + title +
                                                       " 'Clicks are shown in the video.'"});
  for (int i = 0; i < 50; ++i) {
    std::this_thread::sleep_for(100ms);
    nlohmann::json doc = nlohmann::json::parse(sh(std::string(TAVRO_CAPTURE_HELPER) + " list-targets"), nullptr, false);
    for (const auto& w : doc.value("windows", nlohmann::json::array())) {
      if (w.value("label", "") != title) continue;
      const std::string info = sh("xwininfo -name " + title);
      const auto field = [&](const char* name) {
        const std::size_t at = info.find(name);
        return at == std::string::npos ? -1 : std::atoi(info.c_str() + at + std::strlen(name));
      };
      *x = field("Absolute upper-left X:");
      *y = field("Absolute upper-left Y:");
      return w.value("id", "");
    }
  }
  return "";
}

struct Case {
  const char* name;
  bool window;
  bool showClicks;
};

class HelperClicks : public ::testing::TestWithParam<Case> {
 protected:
  bool waitFor(const std::function<bool(const ipc::Event&)>& pred, std::chrono::milliseconds limit) {
    const auto end = Clock::now() + limit;
    for (;;) {
      ipc::Event ev;
      RecvStatus st = driver_->Events()->ReceiveUntil(end, ev);
      if (st != RecvStatus::kOk) return false;
      seen_.push_back(ev);
      if (const auto* e = std::get_if<ipc::ElapsedEvent>(&ev)) elapsed_ = e->Seconds;
      if (pred(ev)) return true;
    }
  }
  bool elapsedAtLeast(double s) {
    return elapsed_ >= s || waitFor([&](const ipc::Event& ev) {
             const auto* e = std::get_if<ipc::ElapsedEvent>(&ev);
             return e != nullptr && e->Seconds >= s;
           }, 30s);
  }
  std::vector<ipc::ScreenshotDataEvent> shots() const {
    std::vector<ipc::ScreenshotDataEvent> out;
    for (const auto& ev : seen_) {
      if (const auto* e = std::get_if<ipc::ScreenshotDataEvent>(&ev)) out.push_back(*e);
    }
    return out;
  }

  testing::TempDir dir_;
  std::unique_ptr<Driver> driver_ = NewDriver(WithHelperPath(TAVRO_CAPTURE_HELPER));
  std::vector<ipc::Event> seen_;
  double elapsed_ = 0;
};

TEST_P(HelperClicks, RingsWhereAndWhenTheClicksWere) {
  const Case c = GetParam();
  const std::string video = dir_.path() + "/clicks.mp4";
  sh("xsetroot -solid '#405060'");
  sh("xdotool mousemove 5 5");
  std::string target = "display-0";
  int originX = 0, originY = 0, w = kScreenW, h = kScreenH;
  std::vector<Spot> spots = {{100, 90}, {420, 160}, {240, 290}};
  if (c.window) {
    w = 400;
    h = 240;
    target = openWindow(std::string("clicks-") + c.name, "400x240+150+60", &originX, &originY);
    ASSERT_FALSE(target.empty()) << "the window is not listed";
    // Inside the window, clear of its button at the bottom.
    spots = {{60, 40}, {330, 70}, {200, 30}};
  }
  Result<void> r = driver_->Start(target, false, video, c.window ? ipc::Mode::kWindow : ipc::Mode::kDisplay,
                                  c.showClicks);
  ASSERT_TRUE(r) << r.error().Message();
  ASSERT_TRUE(elapsedAtLeast(1.0));
  // Each click, then a screenshot at once; the next click a second of recording later.
  for (std::size_t k = 0; k < spots.size(); ++k) {
    sh("xdotool mousemove " + std::to_string(originX + spots[k].x) + " " + std::to_string(originY + spots[k].y) +
       " click 1");
    ASSERT_TRUE(driver_->Screenshot());
    ASSERT_TRUE(waitFor([](const ipc::Event& ev) { return std::holds_alternative<ipc::ScreenshotDataEvent>(ev); },
                        20s))
        << "no screenshot after click " << k;
    ASSERT_TRUE(elapsedAtLeast(std::floor(elapsed_) + 1.0));
  }
  ASSERT_TRUE(elapsedAtLeast(std::floor(elapsed_) + 1.0));
  ASSERT_TRUE(driver_->StopAsync());
  ASSERT_TRUE(waitFor([](const ipc::Event& ev) { return std::holds_alternative<ipc::FinishedEvent>(ev); }, 30s));

  const std::vector<ipc::ScreenshotDataEvent> taken = shots();
  ASSERT_EQ(taken.size(), spots.size());
  const std::vector<double> times = frameTimes(video);
  ASSERT_GT(times.size(), 60u);
  // Per spot: the times of the frames that show its ring (enough amber to be one), and
  // the frame that shows it most.
  std::vector<std::vector<double>> ringAt(spots.size());
  std::vector<std::pair<int, double>> best(spots.size(), {0, 0.0});
  int elsewhere = 0, framesElsewhere = 0, frames = 0;
  eachFrame(video, w, h, [&](int i, const unsigned char* rgb) {
    ++frames;
    const Seen s = look(rgb, w, h, spots);
    const double t = i < static_cast<int>(times.size()) ? times[static_cast<std::size_t>(i)] : -1;
    for (std::size_t k = 0; k < spots.size(); ++k) {
      if (s.near[k] >= 12) ringAt[k].push_back(t);
      if (s.near[k] > best[k].first) best[k] = {s.near[k], t};
    }
    elsewhere += s.elsewhere;
    framesElsewhere += s.elsewhere > 0;
  });
  ASSERT_EQ(static_cast<std::size_t>(frames), times.size());
  EXPECT_EQ(elsewhere, 0) << "amber away from every click, in " << framesElsewhere << " frames";
  if (!c.showClicks) {
    for (std::size_t k = 0; k < spots.size(); ++k) EXPECT_TRUE(ringAt[k].empty()) << "a ring at spot " << k;
  } else {
    for (std::size_t k = 0; k < spots.size(); ++k) {
      SCOPED_TRACE("spot " + std::to_string(k));
      ASSERT_FALSE(ringAt[k].empty()) << "no ring where the click was";
      // Around its click: the screenshot right after it was taken within the ring's life;
      // the ring fades within 0.4 s, so it is seen in a few frames only (at 30 a second).
      const double shot = taken[k].Timestamp;
      EXPECT_GE(ringAt[k].front(), shot - 1.0) << "the ring came before its click";
      EXPECT_LE(ringAt[k].back(), shot + 0.6) << "the ring stayed after it had faded";
      EXPECT_LE(ringAt[k].size(), 14u) << "the ring showed longer than it lives";
    }
    // The frame showing the first ring best, for whoever reads the results.
    const std::string out = std::string(HELPER_ARTIFACT_DIR) + "/click-ring-" + c.name + ".png";
    std::filesystem::create_directories(HELPER_ARTIFACT_DIR);
    sh("ffmpeg -v error -ss " + std::to_string(best[0].second) + " -i '" + video + "' -frames:v 1 -y '" + out + "'");
  }
  // The screenshots: the same overlay as the video, so a ring only where a click was, and
  // none without the setting. At least one of them comes soon enough after its click to
  // show its ring (each follows its click within a frame or two).
  int shotsWithRing = 0;
  for (std::size_t k = 0; k < taken.size(); ++k) {
    int sw = 0, shh = 0;
    const std::vector<unsigned char> px = screenshotPixels(dir_.path(), taken[k].ImageBase64, static_cast<int>(k), &sw, &shh);
    ASSERT_EQ(px.size(), static_cast<std::size_t>(sw) * shh * 3);
    ASSERT_EQ(sw, w);
    const Seen s = look(px.data(), sw, shh, spots);
    EXPECT_EQ(s.elsewhere, 0) << "screenshot " << k;
    for (std::size_t j = 0; j < spots.size(); ++j) {
      if (j != k) {
        EXPECT_LT(s.near[j], 12) << "screenshot " << k << " shows the ring of click " << j;
      }
    }
    if (!c.showClicks) {
      EXPECT_LT(s.near[k], 12) << "screenshot " << k << " shows a ring";
    }
    shotsWithRing += s.near[k] >= 12;
  }
  if (c.showClicks) {
    EXPECT_GE(shotsWithRing, 1) << "no screenshot shows the ring of its click";
  }
}

INSTANTIATE_TEST_SUITE_P(Targets, HelperClicks,
                         ::testing::Values(Case{"display", false, true}, Case{"window", true, true},
                                           Case{"display_off", false, false}),
                         [](const ::testing::TestParamInfo<Case>& i) { return std::string(i.param.name); });

}  // namespace
}  // namespace tavro::capture
