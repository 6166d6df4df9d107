// The H.264 encoder of the recordings: libx264, driven directly (not through libavcodec) so
// that its analysis can be made cheaper while it runs when the machine cannot keep up.
//
// The stream always suits the repeated-picture writer (H264Repeat): one reference
// frame, no B-frames (picture order type 2), no weighted prediction. Within that, a
// recording is encoded by quality under a bitrate ceiling (QuantiserControl chooses each
// picture's quantiser, x264 runs at a constant one), so that text stays sharp where little
// moves and a screen full of motion (a video playing) stays bounded in size without
// dropping frames; or, for tests that compare pictures, at one constant quantiser (0 is
// lossless).
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "helper/encode/quantiser_control.h"
#include "helper/frame/region.h"

struct AVFrame;
typedef struct x264_t x264_t;
typedef struct x264_param_t x264_param_t;

namespace tavro::helper {

struct EncoderSettings {
  // x264's preset the settings below start from.
  std::string preset = "superfast";
  // >= 0: a constant quantiser (0: lossless) and no ceiling; < 0: by quality (crf, on
  // x264's scale).
  int qp = -1;
  double crf = 30;
  // A key frame at least this often (seconds of the file). A key frame is a whole picture
  // (on a screen of text and photos a tenth of the bytes at one every 2 s), and a still
  // screen repeats without the encoder only between key frames; a player seeking decodes
  // from the key frame before the point, at most 10 s of mostly skipped pictures.
  int keySeconds = 10;
  // The ceiling: at most maxKbps on average over a buffer of bufferKbits. 0: none.
  int maxKbps = 5000;
  int bufferKbits = 10000;
  // More x264 options ("key=value:key=value"), applied last, for benchmarks; options that
  // would break the stream's constraints above are put back.
  std::string params;
  // From TAVRO_HELPER_X264_PRESET, TAVRO_HELPER_X264_QP (0..51), TAVRO_HELPER_X264_CRF,
  // TAVRO_HELPER_X264_MAXRATE (kbit/s; 0 for none) and TAVRO_HELPER_X264_PARAMS; the
  // defaults above where unset or invalid.
  static EncoderSettings FromEnvironment();
};

// Thread contract: one thread at a time (opened on the starting thread, then used by the
// encoder thread).
class H264Encoder {
 public:
  struct Packet {
    std::string data;  // Annex B
    std::int64_t pts = 0, dts = 0;
    bool key = false;
  };
  static Result<std::unique_ptr<H264Encoder>> Open(const EncoderSettings& s, int w, int h, int fps);
  ~H264Encoder();
  H264Encoder(const H264Encoder&) = delete;
  H264Encoder& operator=(const H264Encoder&) = delete;

  // The sequence and picture parameter sets (Annex B), for the container's header.
  const std::string& Headers() const { return headers_; }
  // A yuv420p frame at pts (in 1/fps s); key asks for an IDR picture. lag: how far the
  // frame's time lies behind the recording clock, in seconds. Frames that keep coming late,
  // or encoding that keeps taking most of a frame's time, step down to cheaper analysis for
  // a while (seconds at least, then back up once encoding has room again), instead of the
  // capture having to drop frames. The first step down is logged.
  // changed: where the frame differs from the one given before (null: anywhere, or not
  // known); every macroblock outside it is marked unchanged for x264, which then skips it
  // without analysing it and never spends bits refining what did not change. A frame where
  // at most 1/QuantiserControl::kSmallShare of the macroblocks changed, after one like it,
  // is encoded with cheap analysis and no deblocking (see Encode).
  Result<void> Encode(const AVFrame* f, std::int64_t pts, bool key, double lag, const Region* changed,
                      std::vector<Packet>& out);
  // The frames the encoder still holds.
  Result<void> Flush(std::vector<Packet>& out);
  // 0: the settings asked for; 1, 2: cheaper steps.
  int Level() const { return level_; }

 private:
  H264Encoder();
  void pace(double seconds, double lag, bool key);
  void setLevel(int level);
  // The settings of a picture besides the step down: ordinary, a small change, or the
  // first small picture after a larger change.
  enum class Kind { kOrdinary, kSmall, kSharpen };
  void settingsFor(x264_param_t& p, int level, Kind kind) const;
  Result<void> collect(int size, void* nals, int count, const void* picOut, std::vector<Packet>& out);

  x264_t* enc_ = nullptr;
  std::unique_ptr<x264_param_t> base_;  // the parameters it was opened with (level 0)
  std::string headers_;
  int fps_ = 30;
  int mbW_ = 0, mbH_ = 0;  // the picture in macroblocks
  std::unique_ptr<QuantiserControl> rate_;  // null: one constant quantiser
  int level_ = 0;
  int appliedLevel_ = 0;        // the settings given with the last picture
  Kind appliedKind_ = Kind::kOrdinary;
  bool afterSmall_ = false;  // the last frame given had a small change
  std::chrono::steady_clock::time_point levelSince_;
  double encodeAvg_ = 0;  // seconds per frame in x264 (key frames aside), a moving average
  int lateRun_ = 0;       // frames in a row that came two frames late or more
  bool reported_ = false;
  std::int64_t frames_ = 0, cheaperFrames_ = 0, smallFrames_ = 0;
};

}  // namespace tavro::helper
