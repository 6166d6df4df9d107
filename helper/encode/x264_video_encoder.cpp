#include "helper/encode/x264_video_encoder.h"

#include <algorithm>

#include "base/task.h"
#include "helper/encode/h264_repeat.h"

namespace tavro::helper {

Result<std::unique_ptr<X264VideoEncoder>> X264VideoEncoder::Open(const EncoderSettings& s, int w, int h, int fps) {
  std::unique_ptr<X264VideoEncoder> e(new X264VideoEncoder());
  e->fps_ = fps;
  e->keyEvery_ = static_cast<std::int64_t>(std::max(1, s.keySeconds)) * fps;
  e->enc_ = TRY(H264Encoder::Open(s, w, h, fps));
  if (auto rep = std::make_unique<H264Repeat>(e->enc_->Headers()); rep->Usable()) {
    e->repeat_ = std::move(rep);
  } else {
    StdLogf("helper: the encoder's stream does not allow repeated pictures: every frame is encoded");
  }
  return e;
}

X264VideoEncoder::~X264VideoEncoder() = default;

// The encoder's pictures, each followed by the repeats that go after it.
void X264VideoEncoder::takePictures(std::vector<EncodedPacket>& out) {
  for (H264Encoder::Packet& p : pictures_) {
    // The encoder's picture, its frame numbers following the repeats written before it.
    if (repeat_ && !repeat_->Rewrite(p.data)) {
      // Not a stream repeats can go into after all: from here on every frame is encoded.
      // (Nothing was inserted yet unless an earlier picture was rewritten, and pictures
      // of one stream all look alike.)
      StdLogf("helper: an encoded picture the repeated-picture writer cannot follow: every frame is encoded");
      repeat_.reset();
    }
    out.push_back(EncodedPacket{std::move(p.data), p.pts, p.dts, 1, p.key});
    ++encoded_;
    takeRepeats(out);
  }
  pictures_.clear();
}

// Repeats go right after the encoder's picture they repeat, which the encoder may still hold.
void X264VideoEncoder::takeRepeats(std::vector<EncodedPacket>& out) {
  while (!repeats_.empty() && repeats_.front().after < encoded_ && repeat_) {
    const std::int64_t pts = repeats_.front().pts;
    repeats_.pop_front();
    out.push_back(EncodedPacket{repeat_->Repeat(), pts, pts, 1, false});
  }
}

Result<void> X264VideoEncoder::Encode(const AVFrame* f, std::int64_t pts, double lag, const Region* changed,
                                      std::vector<EncodedPacket>& out) {
  // The encoder counts only the frames it is given; the schedule counts the repeats too.
  const bool key = pts - lastKey_ >= keyEvery_;
  if (key) lastKey_ = pts;
  TRY(enc_->Encode(f, pts, key, lag, changed, pictures_));
  ++sent_;
  ++frames_;
  takePictures(out);
  return Ok();
}

Result<bool> X264VideoEncoder::Repeat(std::int64_t pts, std::vector<EncodedPacket>& out) {
  if (!repeat_ || sent_ == 0 || pts - lastKey_ >= keyEvery_) return false;
  // An encoder that holds its last picture (settings that give it a delay) holds the repeats
  // behind it too: on a still screen they would stay in memory until the next key frame,
  // lost if the helper dies. After a second of waiting this frame goes to the encoder
  // instead (all of it unchanged, so nearly free), which lets them out.
  if (!repeats_.empty() && encoded_ < sent_ && pts - repeats_.front().pts >= fps_) return false;
  repeats_.push_back(Pending{sent_ - 1, pts});
  ++frames_;
  ++repeated_;
  takeRepeats(out);
  return true;
}

Result<void> X264VideoEncoder::Flush(std::vector<EncodedPacket>& out) {
  TRY(enc_->Flush(pictures_));
  takePictures(out);
  return Ok();
}

}  // namespace tavro::helper
