#include "helper/recorder/frame_rate.h"

#include <algorithm>

namespace tavro::helper {

int FrameRateFor(int w, int h, unsigned cores) {
  // Pixels a second the encoder and the conversion keep up with per two cores.
  constexpr double kPerTwoCores = 2560.0 * 1440 * 30;
  const double budget = kPerTwoCores * std::max(1u, cores / 2);
  const double pixels = static_cast<double>(w) * h;
  for (int fps : {kFps, 25, 20, 15, 12}) {
    if (pixels * fps <= budget) return fps;
  }
  return 10;
}

}  // namespace tavro::helper
