// The recording clock.
#pragma once

#include <chrono>
#include <mutex>

namespace tavro::helper {

// Recorded time: runs while recording, holds while paused, restarts at zero with a new
// generation on restart, and stops for good when halted (the target vanished). Audio and
// video are both stamped from it, so they share one time line without the paused stretches.
// Thread contract: internally locked; any thread.
class RecordingClock {
 public:
  struct Snapshot {
    double seconds = 0;
    int gen = 0;
    bool running = false;
    bool halted = false;
  };
  RecordingClock();
  Snapshot Now() const;
  void Pause();
  void Resume();
  void Restart();
  void Halt();

 private:
  using Clock = std::chrono::steady_clock;
  mutable std::mutex mu_;  // guards every field below
  double base_ = 0;        // seconds recorded before since_
  Clock::time_point since_;
  bool running_ = true;
  bool halted_ = false;
  int gen_ = 0;
};

}  // namespace tavro::helper
