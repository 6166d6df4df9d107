// FFmpeg side of the helper: the H.264/AAC fragmented-MP4 writer, the BGRX-to-YUV converter
// and the PNG still encoder.
#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "base/error.h"
#include "helper/x11_capture.h"

struct AVFrame;
struct AVCodecContext;
struct AVFormatContext;
struct SwsContext;

namespace tavro::helper {

inline constexpr int kFps = 30;
inline constexpr int kSampleRate = 48000;

struct FrameDeleter {
  void operator()(AVFrame* f) const;
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// Converts grabbed BGRX images of any size to yuv420p frames of one fixed size (scaling
// when a followed window changed size). Owns its swscale context, which splits each image
// into slices converted on up to `threads` threads, and the frame it converts into.
// Thread contract: one thread at a time (set up and warmed on the starting thread, then the
// encoder thread's).
class Converter {
 public:
  Converter(int w, int h, int threads = 1) : w_(w), h_(h), threads_(threads) {}
  ~Converter();
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  // The converted image, in a frame of the converter's own that the next call overwrites
  // (a fresh one when someone still holds a reference to the last).
  Result<AVFrame*> Convert(const ImageView& img);

 private:
  int w_, h_, threads_;
  int srcW_ = 0, srcH_ = 0;  // the source size sws_ was made for
  SwsContext* sws_ = nullptr;
  FramePtr out_;
};

// Writes one recording: H.264 (libx264, yuv420p) and optionally mono AAC into a fragmented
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
    std::string preset = "ultrafast";
  };
  static Result<std::unique_ptr<Mp4Writer>> Open(const Options& o);
  ~Mp4Writer();
  Mp4Writer(const Mp4Writer&) = delete;
  Mp4Writer& operator=(const Mp4Writer&) = delete;

  // A yuv420p frame at pts (in 1/30 s); pts must grow.
  Result<void> WriteVideo(AVFrame* f, std::int64_t pts);
  // Mono float samples; they are cut into the AAC encoder's frames in order.
  Result<void> WriteAudio(const float* samples, std::size_t n);
  std::int64_t AudioSamplesWritten() const { return audioIn_; }
  bool HasAudio() const { return aenc_ != nullptr; }
  std::int64_t VideoFrames() const { return videoFrames_; }
  // Drains the encoders, writes the trailer and closes the file.
  Result<void> Finish();

 private:
  Mp4Writer() = default;
  Result<void> drain(AVCodecContext* enc, int streamIndex);
  Result<void> sendAudioFrame(int n);

  AVFormatContext* fmt_ = nullptr;
  AVCodecContext* venc_ = nullptr;
  AVCodecContext* aenc_ = nullptr;
  FramePtr afr_;
  int afrFill_ = 0;
  std::int64_t audioPts_ = 0;
  std::int64_t audioIn_ = 0;
  std::int64_t videoFrames_ = 0;
  bool headerWritten_ = false;
  bool finished_ = false;
};

// The BGRX image as a PNG file (RGB, 8 bits per channel).
Result<std::string> EncodePng(const std::uint8_t* bgrx, int stride, int w, int h);

// FFmpeg's error text.
std::string AvError(int code);

}  // namespace tavro::helper
