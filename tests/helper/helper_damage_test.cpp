// Damage-driven capture against full grabs. Runs inside media_env.sh (a private Xvfb). Two
// helpers record the same scripted scene (x_scene) at the same time, one reading only what
// changed and one reading every frame whole, both lossless (quantiser 0), so that each
// decoded picture of the first must equal one of the second taken within a few frames.
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/process.h"
#include "run_shell.h"
#include "support/test_env.h"

namespace tavro::capture {
namespace {

using namespace std::chrono_literals;

// The luma of every frame of a recording, w x h each.
std::vector<std::string> lumaFrames(const std::string& file, int w, int h) {
  sh("ffmpeg -v error -i '" + file + "' -f rawvideo -pix_fmt gray -y '" + file + ".gray'");
  std::ifstream in(file + ".gray", std::ios::binary);
  const std::string all((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const std::size_t size = static_cast<std::size_t>(w) * h;
  std::vector<std::string> out;
  for (std::size_t at = 0; at + size <= all.size(); at += size) out.push_back(all.substr(at, size));
  return out;
}

double psnr(const std::string& a, const std::string& b) {
  double sum = 0;
  for (std::size_t i = 0; i < a.size(); ++i) {
    const double d = static_cast<unsigned char>(a[i]) - static_cast<unsigned char>(b[i]);
    sum += d * d;
  }
  if (sum == 0) return 99;
  return 10 * std::log10(255.0 * 255.0 / (sum / static_cast<double>(a.size())));
}

struct Case {
  const char* name;
  bool window;
};

class HelperDamage : public ::testing::TestWithParam<Case> {};

TEST_P(HelperDamage, SamePicturesAsFullGrabs) {
  testing::TempDir dir;
  const std::string d = dir.path();
  const std::string scene = std::string(TAVRO_X_SCENE) + " script 720x400+60+40 9";
  std::string target = "main";
  int w = 0, h = 0;
  sh("xsetroot -solid '#405060'");
  sh("(" + scene + " > " + d + "/scene.log 2>&1 &) ; for i in $(seq 100); do grep -q ready " + d +
     "/scene.log && break; sleep 0.05; done");
  if (GetParam().window) {
    nlohmann::json doc = nlohmann::json::parse(sh(std::string(TAVRO_CAPTURE_HELPER) + " list-targets"), nullptr, false);
    for (const auto& win : doc.value("windows", nlohmann::json::array())) {
      if (win.value("label", "") == "x_scene") target = win.value("id", "");
    }
    ASSERT_NE(target, "main") << "the scene's window is not listed";
    w = 720;
    h = 400;
  } else {
    const std::string size = sh("xdpyinfo | sed -n 's/.*dimensions: *\\([0-9]*x[0-9]*\\) pixels.*/\\1/p'");
    ASSERT_EQ(std::sscanf(size.c_str(), "%dx%d", &w, &h), 2);
  }
  const std::string mode = GetParam().window ? "window" : "display";
  auto record = [&](const std::string& name, const std::string& damage) {
    return "( echo '{\"includeMic\":false,\"mode\":\"" + mode + "\",\"outputPath\":\"" + d + "/" + name +
           ".mp4\",\"target\":\"" + target + "\",\"type\":\"start\"}'; sleep 6; echo '{\"type\":\"stop\"}' ) | "
           "env TAVRO_HELPER_DAMAGE=" + damage + " TAVRO_HELPER_X264_QP=0 " + TAVRO_CAPTURE_HELPER + " > " + d + "/" +
           name + ".events 2> " + d + "/" + name + ".log";
  };
  sh(record("damage", "1") + " & " + record("full", "0") + " & wait");
  // The damage-driven run really skipped work: the frames of the still stretches were
  // repeated without the encoder; the full grabs never know that nothing changed.
  auto repeated = [&](const std::string& name) {
    return std::atoi(sh("sed -n 's/.*held, \\([0-9]*\\) repeated.*/\\1/p' " + d + "/" + name + ".log").c_str());
  };
  EXPECT_GT(repeated("damage"), 60) << sh("cat " + d + "/damage.log");
  EXPECT_EQ(repeated("full"), 0) << sh("cat " + d + "/full.log");

  const std::vector<std::string> got = lumaFrames(d + "/damage.mp4", w, h);
  const std::vector<std::string> ref = lumaFrames(d + "/full.mp4", w, h);
  ASSERT_GT(got.size(), 150u);
  ASSERT_GT(ref.size(), 150u);
  // The two started a little apart: the offset (in frames) at which most pictures agree.
  int best = 0, bestCount = -1;
  for (int off = -15; off <= 15; ++off) {
    int count = 0;
    for (std::size_t i = 20; i + 20 < got.size(); i += 5) {
      const long j = static_cast<long>(i) + off;
      if (j >= 0 && j < static_cast<long>(ref.size()) && got[i] == ref[static_cast<std::size_t>(j)]) ++count;
    }
    if (count > bestCount) {
      bestCount = count;
      best = off;
    }
  }
  // Every picture (but the first and last few, which the other may not have) matches one of
  // the other recording within 4 frames of that offset: a change missed, or a pointer left
  // behind, would give a picture of neither state.
  int worstFrame = -1;
  double worst = 99;
  for (std::size_t i = 16; i + 16 < got.size(); ++i) {
    double bestPsnr = 0;
    for (long j = static_cast<long>(i) + best - 4; j <= static_cast<long>(i) + best + 4; ++j) {
      if (j < 0 || j >= static_cast<long>(ref.size())) continue;
      bestPsnr = std::max(bestPsnr, psnr(got[i], ref[static_cast<std::size_t>(j)]));
      if (bestPsnr >= 99) break;
    }
    if (bestPsnr < worst) {
      worst = bestPsnr;
      worstFrame = static_cast<int>(i);
    }
  }
  EXPECT_GE(worst, 45.0) << "frame " << worstFrame << " of the damage-driven recording matches no full grab"
                         << " (offset " << best << ", PSNR " << worst << " dB at best)\n"
                         << sh("grep -h 'frames written\\|per grab' " + d + "/damage.log " + d + "/full.log");
}

INSTANTIATE_TEST_SUITE_P(Targets, HelperDamage, ::testing::Values(Case{"display", false}, Case{"window", true}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
}  // namespace tavro::capture
