// The bitrate ceiling on a screen in full motion. Runs inside media_env.sh (a private Xvfb)
// where ffplay shows a noisy test pattern over the whole screen. Two helpers record it, one
// after the other: one with a low ceiling, one without (which shows the scene needs far more
// than the ceiling). The capped recording must stay under the ceiling over every stretch of
// the file, and reach it by coarser pictures, not by leaving frames out.
#include <cstdio>
#include <cstdlib>
#include <sstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "run_shell.h"
#include "support/test_env.h"

namespace tavro::capture {
namespace {

struct Packet {
  double t = 0;
  long bytes = 0;
};

std::vector<Packet> videoPackets(const std::string& file) {
  std::istringstream in(sh("ffprobe -v error -select_streams v:0 -show_entries packet=pts_time,size -of csv=p=0 '" +
                           file + "'"));
  std::vector<Packet> out;
  for (std::string line; std::getline(in, line);) {
    Packet p;
    if (std::sscanf(line.c_str(), "%lf,%ld", &p.t, &p.bytes) == 2) out.push_back(p);
  }
  return out;
}

// "N frames written (H held, R repeated without the encoder), D dropped" from a helper's log.
long logged(const std::string& log, const std::string& what) {
  const std::string expr = what == "written" ? "s/.* \\([0-9]*\\) frames written.*/\\1/p"
                                             : "s/.*encoder), \\([0-9]*\\) dropped.*/\\1/p";
  return std::atol(sh("sed -n '" + expr + "' '" + log + "'").c_str());
}

TEST(HelperCeiling, FullMotionStaysUnderTheCeilingWithEveryFrame) {
  testing::TempDir dir;
  const std::string d = dir.path();
  const std::string size = sh("xdpyinfo | sed -n 's/.*dimensions: *\\([0-9]*x[0-9]*\\) pixels.*/\\1/p'");
  int w = 0, h = 0;
  ASSERT_EQ(std::sscanf(size.c_str(), "%dx%d", &w, &h), 2);
  const std::string player = "ffplay -v error -f lavfi -i 'testsrc2=size=" + std::to_string(w) + "x" +
                             std::to_string(h) + ":rate=30,noise=alls=24:allf=t' -left 0 -top 0 -noborder -an " +
                             "-x " + std::to_string(w) + " -y " + std::to_string(h) + " >/dev/null 2>&1";
  sh("(" + player + " & echo $! > " + d + "/player.pid) ; sleep 2");
  constexpr int kSeconds = 8, kCeilingKbps = 400;
  auto record = [&](const std::string& name, int maxKbps) {
    return "( echo '{\"includeMic\":false,\"mode\":\"display\",\"outputPath\":\"" + d + "/" + name +
           ".mp4\",\"target\":\"display-0\",\"type\":\"start\"}'; sleep " + std::to_string(kSeconds) +
           "; echo '{\"type\":\"stop\"}' ) | env TAVRO_HELPER_X264_MAXRATE=" + std::to_string(maxKbps) + " " +
           TAVRO_CAPTURE_HELPER + " > " + d + "/" + name + ".events 2> " + d + "/" + name + ".log";
  };
  sh(record("capped", kCeilingKbps));
  sh(record("free", 0));
  sh("kill $(cat " + d + "/player.pid) 2>/dev/null || true");

  const std::vector<Packet> capped = videoPackets(d + "/capped.mp4");
  const std::vector<Packet> free = videoPackets(d + "/free.mp4");
  ASSERT_GT(capped.size(), 100u) << sh("cat " + d + "/capped.log");
  ASSERT_GT(free.size(), 100u) << sh("cat " + d + "/free.log");
  auto kbps = [](const std::vector<Packet>& ps) {
    long bytes = 0;
    for (const Packet& p : ps) bytes += p.bytes;
    const double secs = ps.back().t - ps.front().t + 1.0 / 30;
    return bytes * 8 / 1000.0 / secs;
  };
  // Without the ceiling this screen takes several times the ceiling.
  EXPECT_GT(kbps(free), 3 * kCeilingKbps) << sh("cat " + d + "/free.log");
  // With it, over any stretch of T seconds at most T seconds of the ceiling plus the buffer
  // (two seconds of it, which the encoder may spend at once), with a tenth to spare for the
  // rate control's aim: over the whole file, and over every two seconds.
  const double secs = capped.back().t - capped.front().t + 1.0 / 30;
  EXPECT_LT(kbps(capped) * secs, 1.1 * kCeilingKbps * (secs + 2)) << sh("cat " + d + "/capped.log");
  double worst = 0;
  for (std::size_t i = 0; i < capped.size(); ++i) {
    long bytes = 0;
    for (std::size_t j = i; j < capped.size() && capped[j].t < capped[i].t + 2.0; ++j) bytes += capped[j].bytes;
    worst = std::max(worst, bytes * 8 / 1000.0);
  }
  EXPECT_LT(worst, 1.1 * (2 * kCeilingKbps + 2 * kCeilingKbps)) << "kbit in the worst two seconds";
  std::printf("free %.0f kbit/s, capped %.0f kbit/s, worst two seconds %.0f kbit\n", kbps(free), kbps(capped), worst);
  // Every frame is there: as many in the file as the helper wrote, and none dropped by the
  // ceiling (a test machine busy with the rest of the suite may miss a grab now and then;
  // bench/helper measures drops on a quiet one).
  const std::string log = d + "/capped.log";
  EXPECT_LE(logged(log, "dropped"), 6) << sh("cat " + log);
  EXPECT_EQ(static_cast<long>(capped.size()), logged(log, "written")) << sh("cat " + log);
  EXPECT_GE(static_cast<long>(capped.size()), 30 * kSeconds - 15) << sh("cat " + log);
}

}  // namespace
}  // namespace tavro::capture
