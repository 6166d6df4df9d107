// The audio encoder stage: interleaved float samples in, compressed frames out.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "helper/encode/packet.h"

namespace tavro::helper {

// What the muxer needs to describe the encoder's track.
struct AudioTrack {
  int sampleRate = 0;
  int channels = 0;
  int frameSize = 0;       // samples per channel in one compressed frame
  int initialPadding = 0;  // priming samples before the first one given
  std::int64_t bitRate = 0;
  std::string headers;     // the decoder's configuration (AAC: AudioSpecificConfig)
};

// Thread contract: one thread at a time (opened on the starting thread, then used by the
// encoder thread).
class AudioEncoder {
 public:
  virtual ~AudioEncoder() = default;
  virtual const AudioTrack& Track() const = 0;
  // `frames` frames of Track().channels interleaved samples; they are cut into the
  // encoder's frames in order, and what is ready is appended to out.
  virtual Result<void> Encode(const float* samples, std::size_t frames, std::vector<EncodedPacket>& out) = 0;
  // The samples still held (a last short frame) and the encoder's delay.
  virtual Result<void> Flush(std::vector<EncodedPacket>& out) = 0;
  // Frames taken so far.
  virtual std::int64_t FramesIn() const = 0;
};

}  // namespace tavro::helper
