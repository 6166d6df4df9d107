// The still-image encoder of the screenshots: PNG, or JPEG when that does not fit.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>

#include "base/error.h"

namespace tavro::helper {

// A still image of the screen for a "screenshotData" line.
struct Still {
  std::string bytes;        // the file
  const char* format = "";  // "png" or "jpeg"
  int w = 0, h = 0;         // its size (smaller than the screen's when it had to be scaled)
};

// The BGRX image as a file of at most maxBytes: a PNG (RGB, lossless) when it fits, else a
// JPEG, and when even that is too large, a JPEG of the image scaled down until it fits.
Result<Still> EncodeStill(const std::uint8_t* bgrx, int stride, int w, int h, std::size_t maxBytes);

}  // namespace tavro::helper
