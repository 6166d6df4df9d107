// The converter, the x264 encoder stage and the MP4 muxer together, as the recorder drives
// them, decoded back: at
// quantiser 0 every decoded picture must be exactly the converted image of its time. The
// encoder is told which macroblocks are unchanged (they are then skipped unexamined), so a
// changed area that missed a change, or an encoder reference that is not the picture the
// converter changed from (after a repeat written without the encoder, a held frame, a key
// frame, or a step to cheaper settings), shows as a stale block.
#include <chrono>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "helper/encode/converter.h"
#include "helper/encode/x264_video_encoder.h"
#include "helper/mux/fmp4_muxer.h"
#include "helper/recorder/frame_rate.h"
#include "support/test_env.h"

namespace tavro::helper {
namespace {

// An odd-sized BGRX image (the converter pads it by a column and a row) of noise, so that any
// change leaves the encoder a residual to code.
class Scene {
 public:
  static constexpr int kW = 95, kH = 63;
  Scene() : px_(static_cast<std::size_t>(kW) * kH * 4) { Noise(Rect{0, 0, kW, kH}); }
  void Noise(const Rect& r) {
    for (int y = r.y; y < r.y + r.h; ++y) {
      for (int x = r.x; x < r.x + r.w; ++x) {
        for (int c = 0; c < 4; ++c) px_[(static_cast<std::size_t>(y) * kW + x) * 4 + c] = static_cast<std::uint8_t>(rng_());
      }
    }
  }
  Rect Any() {
    const int x = static_cast<int>(rng_() % (kW - 1)), y = static_cast<int>(rng_() % (kH - 1));
    const int w = 1 + static_cast<int>(rng_() % 24), h = 1 + static_cast<int>(rng_() % 24);
    return Rect{x, y, std::min(w, kW - x), std::min(h, kH - y)};
  }
  ImageView View() { return ImageView{px_.data(), kW * 4, kW, kH}; }

 private:
  std::vector<std::uint8_t> px_;
  std::mt19937 rng_{20261219};
};

constexpr int kVW = 96, kVH = 64;  // the video: the scene padded to even

// The three planes of a yuv420p frame, packed.
std::string planes(const AVFrame* f) {
  std::string out;
  for (int p = 0; p < 3; ++p) {
    const int w = p == 0 ? kVW : kVW / 2, h = p == 0 ? kVH : kVH / 2;
    for (int y = 0; y < h; ++y) out.append(reinterpret_cast<const char*>(f->data[p] + y * f->linesize[p]), w);
  }
  return out;
}

// The scene converted whole by a converter of its own: what every picture must decode to.
std::string whole(Scene& s) {
  Converter c(kVW, kVH, Scene::kW, Scene::kH);
  Result<AVFrame*> f = c.Convert(s.View());
  return f ? planes(*f) : std::string();
}

std::vector<std::string> decode(const std::string& path) {
  std::vector<std::string> out;
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return out;
  avformat_find_stream_info(fmt, nullptr);
  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  AVCodecContext* dec = avcodec_alloc_context3(codec);
  avcodec_parameters_to_context(dec, fmt->streams[0]->codecpar);
  avcodec_open2(dec, codec, nullptr);
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto receive = [&] {
    while (avcodec_receive_frame(dec, frame) == 0) out.push_back(planes(frame));
  };
  while (av_read_frame(fmt, pkt) >= 0) {
    if (pkt->stream_index == 0 && avcodec_send_packet(dec, pkt) >= 0) receive();
    av_packet_unref(pkt);
  }
  avcodec_send_packet(dec, nullptr);
  receive();
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avcodec_free_context(&dec);
  avformat_close_input(&fmt);
  return out;
}

// The recorder's use of the three: a converted frame that did not change is repeated without
// the encoder where the encoder stage can; a held frame is the converter's last frame again.
class Take {
 public:
  explicit Take(const std::string& path, int keySeconds = 1) : conv_(kVW, kVH, Scene::kW, Scene::kH) {
    EncoderSettings s;
    s.qp = 0;
    s.keySeconds = keySeconds;
    auto enc = X264VideoEncoder::Open(s, kVW, kVH, kFps);
    if (!enc) return;
    auto mux = Fmp4Muxer::Open(path, VideoTrack{kVW, kVH, kFps, (*enc)->Headers()}, std::nullopt);
    if (!mux) return;
    enc_ = std::move(*enc);
    mux_ = std::move(*mux);
  }
  bool Ok() const { return enc_ && mux_; }
  X264VideoEncoder& Encoder() { return *enc_; }
  // Frames given so far, and pictures that reached the file.
  std::int64_t Given() const { return pts_; }
  std::int64_t Muxed() const { return muxed_; }
  // The scene as the capture gives it, with where it changed (null: not known).
  void Frame(Scene& s, const Region* damage, double lag = 0) {
    Result<AVFrame*> f = conv_.Convert(s.View(), damage);
    ASSERT_TRUE(f) << f.error().Message();
    write(*f, conv_.Unchanged(), lag, conv_.Changed());
  }
  void Hold() { write(conv_.Last(), true, 0, nullptr); }
  void Finish() {
    ASSERT_TRUE(enc_->Flush(out_));
    mux();
    ASSERT_TRUE(mux_->Finish());
  }

 private:
  void write(AVFrame* f, bool unchanged, double lag, const Region* changed) {
    const std::int64_t pts = pts_++;
    bool repeated = false;
    if (unchanged) {
      Result<bool> r = enc_->Repeat(pts, out_);
      ASSERT_TRUE(r) << r.error().Message();
      repeated = *r;
    }
    if (!repeated) {
      Result<void> r = enc_->Encode(f, pts, lag, changed, out_);
      ASSERT_TRUE(r) << r.error().Message();
    }
    mux();
  }
  void mux() {
    for (const EncodedPacket& p : out_) ASSERT_TRUE(mux_->WriteVideo(p));
    muxed_ += static_cast<std::int64_t>(out_.size());
    out_.clear();
  }
  Converter conv_;
  std::unique_ptr<X264VideoEncoder> enc_;
  std::unique_ptr<Fmp4Muxer> mux_;
  std::vector<EncodedPacket> out_;
  std::int64_t pts_ = 0, muxed_ = 0;
};

TEST(Encode, EveryPictureDecodesToItsImage) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/take.mp4";
  Scene scene;
  Take take(path);
  ASSERT_TRUE(take.Ok());
  std::vector<std::string> want;
  // One step of the take: kind 0..5 in turn, so that each follows each of the others.
  auto step = [&](int kind, double lag) {
    Region damage;
    switch (kind) {
      case 0:  // one change, told exactly
      case 3: {  // two changes, one across macroblock edges
        const int n = kind == 0 ? 1 : 2;
        for (int i = 0; i < n; ++i) {
          const Rect r = scene.Any();
          scene.Noise(r);
          damage.Add(r);
        }
        take.Frame(scene, &damage, lag);
        break;
      }
      case 1:  // nothing changed: repeated without the encoder, or encoded all unchanged
      case 4:
        take.Frame(scene, &damage, lag);
        break;
      case 2:  // the source showed nothing: the last frame held
        take.Hold();
        break;
      default: {  // changed where the source cannot say
        scene.Noise(scene.Any());
        take.Frame(scene, nullptr, lag);
        break;
      }
    }
    want.push_back(whole(scene));
  };
  int k = 0;
  // Key frames every 30 frames; 80 frames at the settings asked for.
  for (; k < 80; ++k) step(k % 6, 0);
  // Then frames that keep coming late until the encoder steps down to cheaper settings (not
  // in its first two seconds; paced so that the take stays short), and 80 more at that step.
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(30);
  while (take.Encoder().Level() == 0 && std::chrono::steady_clock::now() < until) {
    step(k++ % 6, 0.5);
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_GT(take.Encoder().Level(), 0) << "the encoder never stepped down";
  for (const int end = k + 80; k < end; ++k) step(k % 6, 0.5);
  ASSERT_FALSE(HasFatalFailure());
  take.Finish();
  const std::vector<std::string> got = decode(path);
  ASSERT_EQ(got.size(), want.size());
  int wrong = 0;
  for (std::size_t i = 0; i < got.size(); ++i) {
    if (got[i] != want[i] && wrong++ < 5) ADD_FAILURE() << "picture " << i << " is not its image";
  }
  EXPECT_EQ(wrong, 0);
  EXPECT_GT(take.Encoder().RepeatedFrames(), 0);
}

// On a still screen the encoder's last picture and the repeats behind it reach the file
// within about a second, not at the next key frame (a helper killed meanwhile loses them).
TEST(Encode, AStillScreenReachesTheFileWithinASecond) {
  testing::TempDir dir;
  Scene scene;
  Take take(dir.path() + "/still.mp4", 10);
  ASSERT_TRUE(take.Ok());
  Region damage;
  const Rect r = scene.Any();
  scene.Noise(r);
  damage.Add(r);
  take.Frame(scene, &damage);
  std::int64_t late = 0;
  for (int i = 0; i < 4 * kFps; ++i) {  // within the key frame interval of 10 s
    Region none;
    take.Frame(scene, &none);
    ASSERT_FALSE(HasFatalFailure());
    late = std::max(late, take.Given() - take.Muxed());
  }
  EXPECT_LE(late, kFps + 2) << "frames waited in the encoder";
  EXPECT_GT(take.Encoder().RepeatedFrames(), 3 * kFps);
}

}  // namespace
}  // namespace tavro::helper
