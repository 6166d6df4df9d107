// FFmpeg side of the helper: the H.264/AAC fragmented-MP4 writer, the BGRX-to-YUV converter
// and the still-image encoder.
#pragma once

#include <cstdint>
#include <deque>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "helper/frame_source.h"
#include "helper/h264_encoder.h"

struct AVFrame;
struct AVCodecContext;
struct AVFormatContext;
struct SwsContext;

namespace tavro::helper {
class H264Repeat;
}

namespace tavro::helper {

inline constexpr int kFps = 30;
inline constexpr int kSampleRate = 48000;

// The frame rate for a w x h recording on a machine with `cores` cores: kFps while the pixels
// a second stay within budget, else the highest of 25, 20, 15 and 12 fps that does (10 below
// that). The budget per two cores is 2560x1440 at 30 fps: 1920x1080 at 30 fps took about a
// third of a core on a quiet machine (bench/helper/RESULTS.md), and these machines are shared,
// so the budget keeps well clear of the cores' whole capacity. 3840x2160 gets 12 fps on two
// cores; the helper says so in a status event.
int FrameRateFor(int w, int h, unsigned cores);

struct FrameDeleter {
  void operator()(AVFrame* f) const;
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// Converts grabbed BGRX images to yuv420p frames of one fixed (even) size. An image that fits
// the frame is converted pixel for pixel, never rescaled: at the top left when it is the size
// the video was made for (an odd width or height gets its last column or row repeated into
// the padding), centred on black otherwise; given what changed since the last image, only
// that is converted (rounded out to whole chroma blocks). A larger image (a window that grew)
// is scaled down to fit, its aspect kept, by a swscale context that splits each image into
// slices converted on up to `threads` threads. Owns that context and the frame it converts
// into.
// Thread contract: one thread at a time (set up and warmed on the starting thread, then the
// encoder thread's).
class Converter {
 public:
  // w, h: the video size (even); natW, natH: the size of the image the video was made for.
  Converter(int w, int h, int natW, int natH, int threads = 1)
      : w_(w), h_(h), natW_(natW), natH_(natH), threads_(threads) {}
  ~Converter();
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  // The converted image, in a frame of the converter's own that the next call overwrites
  // (a fresh one when someone still holds a reference to the last).
  // damage: where img differs from the image converted last (null: anywhere).
  Result<AVFrame*> Convert(const ImageView& img, const Region* damage = nullptr);
  // The last converted frame (to hold it while the source shows nothing), or null.
  AVFrame* Last() const { return out_.get(); }
  // The last Convert was told that nothing changed: the frame is the one before it.
  bool Unchanged() const { return unchanged_; }
  // Where the last Convert changed the frame (whole chroma blocks, in the frame's
  // coordinates), or null when it converted the whole image.
  const Region* Changed() const { return changedKnown_ ? &changed_ : nullptr; }

 private:
  void clear();
  void padEdges();
  bool scaled() const { return dstW_ != srcW_ || dstH_ != srcH_; }
  Result<void> place(int w, int h);
  void convertRect(const ImageView& img, const Rect& r);
  Result<void> scale(const ImageView& img);
  int w_, h_, natW_, natH_, threads_;
  int srcW_ = 0, srcH_ = 0;  // the source size sws_ and the placement below were made for
  int dstX_ = 0, dstY_ = 0, dstW_ = 0, dstH_ = 0;  // where the image lands in the frame
  bool cleared_ = false;  // the frame's area outside the image is black
  bool kept_ = false;     // the frame holds the last image converted, at the current placement
  bool unchanged_ = false;
  bool changedKnown_ = false;
  Region changed_;
  SwsContext* sws_ = nullptr;
  FramePtr out_;
};

// Writes one recording: H.264 (H264Encoder, yuv420p) and optionally mono AAC into a fragmented
// MP4, so that a file cut off at any moment plays up to its last fragment (about a second).
// Owns the codec contexts and the output context; a writer that is destroyed without
// Finish closes the file as it stands.
// Thread contract: opened on one thread, then used by one thread at a time (the encoder).
class Mp4Writer {
 public:
  struct Options {
    std::string path;
    int w = 0, h = 0;
    bool audio = false;
    int fps = kFps;
    EncoderSettings video;
  };
  static Result<std::unique_ptr<Mp4Writer>> Open(const Options& o);
  ~Mp4Writer();
  Mp4Writer(const Mp4Writer&) = delete;
  Mp4Writer& operator=(const Mp4Writer&) = delete;

  // A yuv420p frame at pts (in 1/fps s); pts must grow. lag: how far the frame lies behind
  // the recording clock, in seconds (the encoder takes cheaper settings when it falls
  // behind; see H264Encoder).
  // changed: where the frame differs from the one written before, in the frame's own
  // coordinates (null: anywhere).
  Result<void> WriteVideo(AVFrame* f, std::int64_t pts, double lag = 0, const Region* changed = nullptr);
  // The last frame again at pts, without the encoder (see H264Repeat). False when that is
  // not possible now (no frame yet, a key frame is due, or the stream does not allow it):
  // then the caller gives the frame to WriteVideo.
  Result<bool> WriteRepeat(std::int64_t pts);
  // Mono float samples; they are cut into the AAC encoder's frames in order.
  Result<void> WriteAudio(const float* samples, std::size_t n);
  std::int64_t AudioSamplesWritten() const { return audioIn_; }
  bool HasAudio() const { return aenc_ != nullptr; }
  std::int64_t VideoFrames() const { return videoFrames_; }
  // Of those, the frames repeated without the encoder.
  std::int64_t RepeatedFrames() const { return repeated_; }
  // Drains the encoders, writes the trailer and closes the file.
  Result<void> Finish();

 private:
  Mp4Writer() = default;
  Result<void> drain(AVCodecContext* enc, int streamIndex);
  Result<void> writePictures(std::vector<H264Encoder::Packet>& pictures);
  Result<void> sendAudioFrame(int n);
  Result<void> writeRepeats();

  AVFormatContext* fmt_ = nullptr;
  std::unique_ptr<H264Encoder> venc_;
  std::vector<H264Encoder::Packet> pictures_;  // the encoder's output, reused
  int fps_ = kFps;
  std::int64_t keyEvery_ = 2 * kFps;  // frames between forced key frames
  AVCodecContext* aenc_ = nullptr;
  FramePtr afr_;
  int afrFill_ = 0;
  std::int64_t audioPts_ = 0;
  std::int64_t audioIn_ = 0;
  std::int64_t videoFrames_ = 0;
  // Repeated pictures: each goes after the encoder's picture number `after` (counted from 0
  // in the order given), once the encoder has given that one out.
  struct Repeat {
    std::int64_t after = 0;
    std::int64_t pts = 0;
  };
  std::unique_ptr<H264Repeat> repeat_;
  std::deque<Repeat> repeats_;
  std::int64_t sent_ = 0, encoded_ = 0, repeated_ = 0;
  std::int64_t lastKey_ = std::numeric_limits<std::int64_t>::min() / 2;
  bool headerWritten_ = false;
  bool finished_ = false;
};

// A still image of the screen for a "screenshotData" line.
struct Still {
  std::string bytes;        // the file
  const char* format = "";  // "png" or "jpeg"
  int w = 0, h = 0;         // its size (smaller than the screen's when it had to be scaled)
};

// The BGRX image as a file of at most maxBytes: a PNG (RGB, lossless) when it fits, else a
// JPEG, and when even that is too large, a JPEG of the image scaled down until it fits.
Result<Still> EncodeStill(const std::uint8_t* bgrx, int stride, int w, int h, std::size_t maxBytes);

// FFmpeg's error text.
std::string AvError(int code);

}  // namespace tavro::helper
