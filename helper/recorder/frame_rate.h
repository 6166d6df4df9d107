// The recording's frame rate.
#pragma once

namespace tavro::helper {

inline constexpr int kFps = 30;

// The frame rate for a w x h recording on a machine with `cores` cores: kFps while the pixels
// a second stay within budget, else the highest of 25, 20, 15 and 12 fps that does (10 below
// that). The budget per two cores is 2560x1440 at 30 fps: 1920x1080 at 30 fps took about a
// third of a core on a quiet machine (bench/helper/RESULTS.md), and these machines are shared,
// so the budget keeps well clear of the cores' whole capacity. 3840x2160 gets 12 fps on two
// cores; the helper says so in a status event.
int FrameRateFor(int w, int h, unsigned cores);

}  // namespace tavro::helper
