// The recording clock: holds while paused, starts again at zero with a new generation on
// restart, stops for good when halted; and the frame rate a size gets.
#include <thread>

#include <gtest/gtest.h>

#include "helper/recorder/clock.h"
#include "helper/recorder/frame_rate.h"

namespace tavro::helper {
namespace {

using namespace std::chrono_literals;

// Waits until the clock shows more than `seconds` (it runs on the steady clock).
RecordingClock::Snapshot past(const RecordingClock& c, double seconds) {
  for (;;) {
    const RecordingClock::Snapshot s = c.Now();
    if (s.seconds > seconds || !s.running) return s;
    std::this_thread::sleep_for(1ms);
  }
}

TEST(RecordingClock, PauseHoldsRestartBeginsAgainAndHaltIsForGood) {
  RecordingClock c;
  RecordingClock::Snapshot s = past(c, 0.01);
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.gen, 0);

  c.Pause();
  const RecordingClock::Snapshot paused = c.Now();
  EXPECT_FALSE(paused.running);
  EXPECT_GE(paused.seconds, s.seconds);
  std::this_thread::sleep_for(5ms);
  EXPECT_EQ(c.Now().seconds, paused.seconds) << "no time passes while paused";
  c.Pause();  // twice: nothing changes
  EXPECT_EQ(c.Now().seconds, paused.seconds);

  c.Resume();
  s = past(c, paused.seconds);
  EXPECT_TRUE(s.running);
  EXPECT_EQ(s.gen, 0);

  c.Restart();
  s = c.Now();
  EXPECT_EQ(s.gen, 1);
  EXPECT_TRUE(s.running);
  EXPECT_LT(s.seconds, paused.seconds) << "a new take starts at zero";

  c.Pause();
  c.Restart();  // a restart while paused records at once
  EXPECT_TRUE(c.Now().running);
  EXPECT_EQ(c.Now().gen, 2);

  past(c, 0.005);
  c.Halt();
  const RecordingClock::Snapshot halted = c.Now();
  EXPECT_TRUE(halted.halted);
  EXPECT_FALSE(halted.running);
  EXPECT_GT(halted.seconds, 0.0) << "the time recorded is kept";
  for (auto step : {&RecordingClock::Resume, &RecordingClock::Restart, &RecordingClock::Pause}) {
    (c.*step)();
    EXPECT_EQ(c.Now().seconds, halted.seconds);
    EXPECT_EQ(c.Now().gen, 2);
    EXPECT_TRUE(c.Now().halted);
  }
}

TEST(FrameRate, FullRateWithinTheBudgetAndTheStepsBelowIt) {
  struct Row {
    int w, h;
    unsigned cores;
    int want;
  };
  const Row rows[] = {
      {1920, 1080, 2, 30}, {2560, 1440, 2, 30}, {2560, 1440, 1, 30}, {3840, 2160, 2, 12},
      {3840, 2160, 4, 25}, {3840, 2160, 8, 30}, {7680, 4320, 2, 10}, {640, 480, 0, 30},
  };
  for (const Row& r : rows) {
    EXPECT_EQ(FrameRateFor(r.w, r.h, r.cores), r.want) << r.w << "x" << r.h << " on " << r.cores;
  }
}

}  // namespace
}  // namespace tavro::helper
