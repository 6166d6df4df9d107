// The rate control of the recordings: each picture's quantiser, chosen before x264 sees the
// picture (x264 runs at a constant quantiser, which spares it the low-resolution analysis
// of every picture that its own rate control needs: a fifth of the cost of a picture in
// which little changed).
//
// By quality, as a screen needs it: the fewer macroblocks changed, the finer the quantiser
// (typed text, a small animation stay sharp, at one quantiser, so that x264 can skip all
// that did not change without looking at it); a scroll or a video over the whole screen is
// coded coarser, as the eye follows it less, and the first small picture after it is coded
// fine again, which sharpens what the large change left coarse. Under that, a ceiling on
// the bitrate: a bucket of the encoded sizes that drains at the ceiling's rate, and a
// picture that would overfill it is given a coarser quantiser, predicted from the sizes of
// the pictures before it of its kind.
#pragma once

#include <cstddef>
#include <cstdint>
#include <deque>

namespace tavro::helper {

// Thread contract: one thread at a time (the encoder's).
class QuantiserControl {
 public:
  struct Settings {
    double crf = 30;          // the quality asked for, on x264's CRF scale
    int maxKbps = 5000;       // the ceiling: on average at most this (0: none)
    int bufferKbits = 10000;  // over a buffer of this many kbit
    int fps = 30;             // the time base of the pts given
    int macroblocks = 8160;   // in a picture
  };
  explicit QuantiserControl(const Settings& s);

  // A small change: at most 1/kSmallShare of the macroblocks.
  static constexpr int kSmallShare = 20;
  // Small changes and key frames this far under the CRF value.
  static constexpr int kFineBelowCrf = 6;
  // The picture that sharpens after a larger change, this far under it.
  static constexpr int kSharpBelowCrf = 9;
  // A large change at most this far under it (the ceiling aside), and at the CRF value if
  // it is over the whole screen and its macroblocks cost about kOrdinaryBitsPerMb bits each
  // at the fine quantiser (a scrolled page of text); finer for less.
  static constexpr int kLargeBelowCrf = 3;
  static constexpr double kOrdinaryBitsPerMb = 16;

  // The quantiser of the picture at pts (in 1/fps s, increasing), with `changed` macroblocks
  // changed (all for a key frame or where not known). cheaper: the encoder's step down on
  // lag (0, 1, 2), which at 2 codes large changes a little coarser too.
  int Choose(std::int64_t pts, int changed, bool key, int cheaper);
  // The size of the picture at pts, once x264 gives it out (in the order given).
  void Encoded(std::int64_t pts, std::size_t bytes);

  int FineQp() const { return fine_; }
  int SharpQp() const { return sharp_; }
  // The bucket's fill in bits at the last picture's time, pictures not yet out counted as
  // predicted.
  double Fill() const { return fill_ + pendingBits_; }

 private:
  enum Kind { kKey, kLarge, kSmall, kKinds };
  struct Pending {
    std::int64_t pts;
    Kind kind;
    int changed, qp;
    double predicted;
    bool learn;  // its size tells of its kind
  };
  double predict(Kind k, int changed, int qp) const;

  Settings s_;
  int fine_ = 24, sharp_ = 21;
  double fill_ = 0;         // bits in the bucket
  double pendingBits_ = 0;  // predicted bits of the pictures not yet out
  std::int64_t lastPts_ = 0;
  bool started_ = false;
  bool settled_ = false;  // the last picture was a small change
  // Bits per changed macroblock at the fine quantiser, by kind (a moving average).
  double perMb_[kKinds] = {400, 60, 60};
  std::deque<Pending> pending_;
};

}  // namespace tavro::helper
