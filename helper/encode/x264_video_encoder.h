// The H.264 video encoder stage: libx264 (H264Encoder) with the repeated-picture writer
// (H264Repeat) in front of it, so that a frame equal to the one before costs a few bytes
// and no encoding, and the key frame schedule that counts both.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <vector>

#include "helper/encode/h264_encoder.h"
#include "helper/encode/video_encoder.h"

namespace tavro::helper {

class H264Repeat;

// Thread contract: VideoEncoder's.
class X264VideoEncoder final : public VideoEncoder {
 public:
  static Result<std::unique_ptr<X264VideoEncoder>> Open(const EncoderSettings& s, int w, int h, int fps);
  ~X264VideoEncoder() override;
  X264VideoEncoder(const X264VideoEncoder&) = delete;
  X264VideoEncoder& operator=(const X264VideoEncoder&) = delete;

  const std::string& Headers() const override { return enc_->Headers(); }
  // A key frame at least every keySeconds of the file, repeats counted.
  Result<void> Encode(const AVFrame* f, std::int64_t pts, double lag, const Region* changed,
                      std::vector<EncodedPacket>& out) override;
  // False when there is no picture yet, a key frame is due, the stream does not allow
  // repeats, or the encoder has held its last picture for a second.
  Result<bool> Repeat(std::int64_t pts, std::vector<EncodedPacket>& out) override;
  Result<void> Flush(std::vector<EncodedPacket>& out) override;
  std::int64_t Frames() const override { return frames_; }
  std::int64_t RepeatedFrames() const override { return repeated_; }
  // The encoder's step down to cheaper settings (H264Encoder::Level).
  int Level() const { return enc_->Level(); }

 private:
  X264VideoEncoder() = default;
  void takePictures(std::vector<EncodedPacket>& out);
  void takeRepeats(std::vector<EncodedPacket>& out);

  std::unique_ptr<H264Encoder> enc_;
  std::vector<H264Encoder::Packet> pictures_;  // the encoder's output, reused
  int fps_ = 0;
  std::int64_t keyEvery_ = 0;                  // frames between forced key frames
  // Repeated pictures: each goes after the encoder's picture number `after` (counted from 0
  // in the order given), once the encoder has given that one out.
  struct Pending {
    std::int64_t after = 0;
    std::int64_t pts = 0;
  };
  std::unique_ptr<H264Repeat> repeat_;
  std::deque<Pending> repeats_;
  std::int64_t sent_ = 0, encoded_ = 0, repeated_ = 0, frames_ = 0;
  std::int64_t lastKey_ = std::numeric_limits<std::int64_t>::min() / 2;
};

}  // namespace tavro::helper
