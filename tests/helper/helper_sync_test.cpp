// Sound in step with the picture. Runs inside media_env.sh (a private Xvfb and a PulseAudio
// null sink "rec" whose monitor is the microphone): x_scene flashes a window and starts a
// beep on the sink at the same moments, the helper records the display with the microphone,
// with a pause and a resume in the middle, and av_offsets.sh measures each beep against its
// flash in the file.
#include <chrono>
#include <cmath>
#include <cstdio>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "run_shell.h"
#include "support/test_env.h"

namespace tavro::capture {
namespace {

using namespace std::chrono_literals;

TEST(HelperSync, BeepsStayWithTheirFlashesThroughAPause) {
  testing::TempDir dir;
  const std::string d = dir.path();
  sh("xsetroot -solid '#203040'");
  sh("(" + std::string(TAVRO_X_SCENE) + " flash 320x240+100+100 16 > " + d + "/scene.log 2>&1 &) ; sleep 0.3");
  const std::string start = "{\"includeMic\":true,\"mode\":\"display\",\"outputPath\":\"" + d +
                            "/take.mp4\",\"target\":\"main\",\"type\":\"start\"}";
  sh("( echo '" + start + "'; sleep 5.4; echo '{\"type\":\"pause\"}'; sleep 1.5; echo '{\"type\":\"resume\"}'; "
     "sleep 5.5; echo '{\"type\":\"stop\"}' ) | " + TAVRO_CAPTURE_HELPER + " > " + d + "/events 2> " + d + "/log");
  const std::string out = sh(std::string(TAVRO_AV_OFFSETS) + " " + d + "/take.mp4 320:240:100:100");
  std::istringstream lines(out);
  int flashes = 0, afterPause = 0;
  double at = 0, offset = 0;
  while (lines >> at >> offset) {
    ++flashes;
    if (at > 5.4) ++afterPause;
    // The flash shows in the first frame grabbed after it (up to 33 ms later), so a perfect
    // recording measures between -33 and 0 ms.
    EXPECT_LT(std::abs(offset), 100) << "the beep of the flash at " << at << " s is off by " << offset << " ms";
  }
  EXPECT_GE(flashes, 8) << out << sh("cat " + d + "/log");
  EXPECT_GE(afterPause, 4) << out;
}

}  // namespace
}  // namespace tavro::capture
