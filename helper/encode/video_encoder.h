// The video encoder stage: yuv420p frames in, compressed pictures out in decoding order.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "base/error.h"
#include "helper/encode/packet.h"
#include "helper/frame/region.h"

struct AVFrame;

namespace tavro::helper {

// Thread contract: one thread at a time (opened on the starting thread, then used by the
// encoder thread).
class VideoEncoder {
 public:
  virtual ~VideoEncoder() = default;
  // The stream's parameter sets, for the container's header.
  virtual const std::string& Headers() const = 0;
  // A yuv420p frame at pts (in 1/fps s); pts must grow. lag: how far the frame lies behind
  // the recording clock, in seconds (an encoder may take cheaper settings when it falls
  // behind). changed: where the frame differs from the one given before, in the frame's
  // own coordinates (null: anywhere). Pictures that are ready are appended to out.
  virtual Result<void> Encode(const AVFrame* f, std::int64_t pts, double lag, const Region* changed,
                              std::vector<EncodedPacket>& out) = 0;
  // The last frame again at pts, cheaper than encoding it. False when that is not possible
  // now: the caller then gives the frame to Encode.
  virtual Result<bool> Repeat(std::int64_t pts, std::vector<EncodedPacket>& out) = 0;
  // The pictures the encoder still holds.
  virtual Result<void> Flush(std::vector<EncodedPacket>& out) = 0;
  // Frames taken so far, and of those the ones repeated without encoding.
  virtual std::int64_t Frames() const = 0;
  virtual std::int64_t RepeatedFrames() const = 0;
};

}  // namespace tavro::helper
