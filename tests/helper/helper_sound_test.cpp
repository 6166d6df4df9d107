// The system sound beside the microphone. Runs inside media_env.sh: the microphone is the
// monitor of the null sink "rec", the system sound the monitor of the default sink
// "speakers". A tone played into each must both be in the file, each found by its frequency;
// with the switch off only the microphone's is; the system sound stays in step with the
// picture as the microphone does.
#include <cmath>
#include <cstdlib>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "run_shell.h"
#include "support/test_env.h"

namespace tavro::capture {
namespace {

// The mean level in dB of the file's sound in a narrow band around hz.
double bandLevel(const std::string& file, int hz) {
  const std::string out = sh("ffmpeg -nostats -v info -i '" + file + "' -map 0:a -af 'bandpass=f=" + std::to_string(hz) +
                             ":width_type=q:w=20,volumedetect' -f null - 2>&1 | sed -n 's/.*mean_volume: \\([-0-9.]*\\) dB.*/\\1/p'");
  return out.empty() ? -200 : std::strtod(out.c_str(), nullptr);
}

std::string streamOf(const std::string& file, const char* entries) {
  std::string s = sh("ffprobe -v error -select_streams a -show_entries stream=" + std::string(entries) +
                     " -of csv=p=0 '" + file + "'");
  while (!s.empty() && (s.back() == '\n' || s.back() == ',')) s.pop_back();
  return s;
}

class HelperSystemSound : public ::testing::Test {
 protected:
  void SetUp() override {
    // 440 Hz on the computer's speakers, 1000 Hz into the microphone, longer than any take.
    for (auto [hz, sink] : {std::pair{440, "speakers"}, std::pair{1000, "rec"}}) {
      const std::string wav = d + "/tone" + std::to_string(hz) + ".wav";
      sh("ffmpeg -v error -y -f lavfi -i sine=frequency=" + std::to_string(hz) + ":duration=30 -ar 48000 -ac 1 '" + wav +
         "'");
      std::string pid = sh("paplay -d " + std::string(sink) + " '" + wav + "' >/dev/null 2>&1 & echo $!");
      while (!pid.empty() && pid.back() == '\n') pid.pop_back();
      players += " " + pid;
    }
  }
  void TearDown() override { sh("kill" + players + " 2>/dev/null || true"); }

  // A 4 s take of the display; gives the file.
  std::string record(const std::string& name, bool mic, bool system) {
    const std::string file = d + "/" + name + ".mp4";
    std::string start = "{\"includeMic\":" + std::string(mic ? "true" : "false");
    if (system) start += ",\"includeSystemAudio\":true";
    start += ",\"mode\":\"display\",\"outputPath\":\"" + file + "\",\"target\":\"main\",\"type\":\"start\"}";
    sh("( echo '" + start + "'; sleep 4; echo '{\"type\":\"stop\"}' ) | " + TAVRO_CAPTURE_HELPER + " > " + d + "/" +
       name + ".events 2> " + d + "/" + name + ".log");
    const std::string events = sh("cat '" + d + "/" + name + ".events'");
    EXPECT_NE(events.find("\"finished\""), std::string::npos) << events << sh("cat '" + d + "/" + name + ".log'");
    EXPECT_EQ(events.find("\"error\""), std::string::npos) << events;
    return file;
  }

  testing::TempDir dir;
  const std::string d = dir.path();
  std::string players;  // the paplay processes' ids
};

TEST_F(HelperSystemSound, BothTonesArriveInOneStereoTrackAndTheSwitchOffLeavesTheSpeakersOut) {
  const std::string both = record("both", true, true);
  EXPECT_EQ(streamOf(both, "codec_name,channels"), "aac,2");
  const double both440 = bandLevel(both, 440), both1000 = bandLevel(both, 1000), both2500 = bandLevel(both, 2500);
  EXPECT_GT(both440, -40) << "the system sound's tone";
  EXPECT_GT(both1000, -40) << "the microphone's tone";
  EXPECT_LT(both2500, std::min(both440, both1000) - 20) << "a band where nothing plays";

  const std::string micOnly = record("mic-only", true, false);
  EXPECT_EQ(streamOf(micOnly, "channels"), "1");
  EXPECT_GT(bandLevel(micOnly, 1000), -40);
  EXPECT_LT(bandLevel(micOnly, 440), bandLevel(micOnly, 1000) - 30) << "no system sound with the switch off";

  const std::string systemOnly = record("system-only", false, true);
  EXPECT_EQ(streamOf(systemOnly, "channels"), "2");
  EXPECT_GT(bandLevel(systemOnly, 440), -40);
  EXPECT_LT(bandLevel(systemOnly, 1000), bandLevel(systemOnly, 440) - 30) << "no microphone without it";
}

// The beeps of x_scene's flashes played on the speakers: each within 100 ms of its flash.
TEST(HelperSystemSoundSync, BeepsOnTheSpeakersStayWithTheirFlashes) {
  testing::TempDir dir;
  const std::string d = dir.path();
  sh("xsetroot -solid '#203040'");
  sh("(TAVRO_SCENE_SINK=speakers " + std::string(TAVRO_X_SCENE) + " flash 320x240+100+100 11 > " + d +
     "/scene.log 2>&1 &) ; sleep 0.3");
  const std::string start = "{\"includeMic\":true,\"includeSystemAudio\":true,\"mode\":\"display\",\"outputPath\":\"" +
                            d + "/take.mp4\",\"target\":\"main\",\"type\":\"start\"}";
  sh("( echo '" + start + "'; sleep 10; echo '{\"type\":\"stop\"}' ) | " + TAVRO_CAPTURE_HELPER + " > " + d +
     "/events 2> " + d + "/log");
  const std::string out = sh(std::string(TAVRO_AV_OFFSETS) + " " + d + "/take.mp4 320:240:100:100");
  std::istringstream lines(out);
  int flashes = 0;
  double at = 0, offset = 0;
  while (lines >> at >> offset) {
    ++flashes;
    // The flash shows in the first frame grabbed after it (up to 33 ms later).
    EXPECT_LT(std::abs(offset), 100) << "the beep of the flash at " << at << " s is off by " << offset << " ms";
  }
  EXPECT_GE(flashes, 6) << out << sh("cat " + d + "/log");
}

}  // namespace
}  // namespace tavro::capture
