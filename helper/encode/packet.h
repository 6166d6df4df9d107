// What the encoders hand the muxer: one compressed picture or audio frame.
#pragma once

#include <cstdint>
#include <string>

namespace tavro::helper {

struct EncodedPacket {
  std::string data;  // video: Annex B; audio: one raw AAC frame
  // In the stream's time base: 1/fps for video, 1/sample rate for audio.
  std::int64_t pts = 0, dts = 0;
  std::int64_t duration = 0;
  bool key = false;
};

}  // namespace tavro::helper
