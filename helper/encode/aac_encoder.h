// The AAC audio encoder stage: FFmpeg's native AAC encoder, mono or stereo at 48 kHz.
#pragma once

#include <memory>

#include "helper/encode/audio_encoder.h"
#include "helper/encode/ffmpeg.h"

struct AVCodecContext;

namespace tavro::helper {

// Thread contract: AudioEncoder's.
class AacEncoder final : public AudioEncoder {
 public:
  // channels: 1 or 2.
  static Result<std::unique_ptr<AacEncoder>> Open(int sampleRate, int channels);
  ~AacEncoder() override;
  AacEncoder(const AacEncoder&) = delete;
  AacEncoder& operator=(const AacEncoder&) = delete;

  const AudioTrack& Track() const override { return track_; }
  Result<void> Encode(const float* samples, std::size_t frames, std::vector<EncodedPacket>& out) override;
  Result<void> Flush(std::vector<EncodedPacket>& out) override;
  std::int64_t FramesIn() const override { return in_; }

 private:
  AacEncoder() = default;
  Result<void> send(int n, std::vector<EncodedPacket>& out);
  Result<void> drain(std::vector<EncodedPacket>& out);

  AVCodecContext* ctx_ = nullptr;
  AudioTrack track_;
  FramePtr frame_;   // planar, filled up to fill_ before it goes to the encoder
  int fill_ = 0;
  std::int64_t pts_ = 0, in_ = 0;
  bool flushed_ = false;
};

}  // namespace tavro::helper
