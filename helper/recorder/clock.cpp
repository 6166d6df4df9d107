/*
 * Keeps recorded time as a banked total, base_, plus the stretch since since_ while running. Pause
 * and Halt bank that stretch; Resume opens a new one.
 */
#include "helper/recorder/clock.h"

namespace tavro::helper {

RecordingClock::RecordingClock() : since_(Clock::now()) {}

RecordingClock::Snapshot RecordingClock::Now() const {
  std::lock_guard lock(mu_);
  double s = base_;
  if (running_ && !halted_) s += std::chrono::duration<double>(Clock::now() - since_).count();
  return {s, gen_, running_ && !halted_, halted_};
}

void RecordingClock::Pause() {
  std::lock_guard lock(mu_);
  if (!running_ || halted_) return;
  base_ += std::chrono::duration<double>(Clock::now() - since_).count();
  running_ = false;
}

void RecordingClock::Resume() {
  std::lock_guard lock(mu_);
  // Resuming a running clock would move since_ and lose the unbanked stretch.
  if (running_ || halted_) return;
  since_ = Clock::now();
  running_ = true;
}

void RecordingClock::Restart() {
  std::lock_guard lock(mu_);
  if (halted_) return;
  base_ = 0;
  since_ = Clock::now();
  running_ = true;
  ++gen_;
}

void RecordingClock::Halt() {
  std::lock_guard lock(mu_);
  // A paused clock has banked its stretch already; adding again would count the pause.
  if (running_ && !halted_) base_ += std::chrono::duration<double>(Clock::now() - since_).count();
  halted_ = true;
}

}  // namespace tavro::helper
