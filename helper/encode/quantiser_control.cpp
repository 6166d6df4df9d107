#include "helper/encode/quantiser_control.h"

#include <algorithm>
#include <cmath>

namespace tavro::helper {

namespace {

constexpr int kMaxQp = 51;

// Bits fall by about half for every 6 steps of the quantiser.
double scale(int fromQp, int toQp) { return std::exp2((fromQp - toQp) / 6.0); }

int nearest(double qp) { return static_cast<int>(std::lround(qp)); }

}  // namespace

QuantiserControl::QuantiserControl(const Settings& s) : s_(s) {
  s_.macroblocks = std::max(1, s_.macroblocks);
  s_.fps = std::max(1, s_.fps);
  fine_ = std::clamp(nearest(s_.crf) - kFineBelowCrf, 0, kMaxQp);
  sharp_ = std::clamp(nearest(s_.crf) - kSharpBelowCrf, 0, fine_);
}

double QuantiserControl::predict(Kind k, int changed, int qp) const {
  return perMb_[k] * std::max(changed, 1) * scale(fine_, qp);
}

int QuantiserControl::Choose(std::int64_t pts, int changed, bool key, int cheaper) {
  const int n = s_.macroblocks;
  changed = key ? n : std::clamp(changed, 0, n);
  const double rate = s_.maxKbps * 1000.0;
  if (started_ && pts > lastPts_) fill_ = std::max(0.0, fill_ - rate * static_cast<double>(pts - lastPts_) / s_.fps);
  lastPts_ = pts;
  started_ = true;

  const Kind kind = key ? kKey : changed * kSmallShare <= n ? kSmall : kLarge;
  int qp = fine_;
  if (kind == kLarge) {
    // CRF's rule: a picture of twice the complexity gets a quantiser 2.4 steps coarser. The
    // complexity is the share of the picture changed times what a changed macroblock has
    // lately cost (x264's own measure, an analysis of the low-resolution picture, is what
    // is saved). Never finer than the small changes', which would have every macroblock
    // left unchanged analysed again in the picture after; never coarser by quality alone
    // than kLargeBelowCrf under the CRF value (text scrolled past is read too), coarser
    // only where the ceiling needs it.
    const double share = static_cast<double>(changed) / n;
    const double cost = std::max(perMb_[kLarge] / kOrdinaryBitsPerMb, 1.0 / 16);
    qp = std::clamp(nearest(s_.crf + 2.4 * std::log2(share * cost)), fine_, nearest(s_.crf) - kLargeBelowCrf);
    if (cheaper >= 2) qp += 2;
    qp = std::min(qp, kMaxQp);
  }
  // The first small picture after a larger one or a key frame codes again, finer still,
  // what that one left coarse. Its size says nothing of small changes, and it is predicted
  // as a large picture over half the screen.
  const bool sharpens = kind == kSmall && !settled_;
  settled_ = kind == kSmall;
  if (sharpens) qp = sharp_;
  const Kind as = sharpens ? kLarge : kind;
  const int units = sharpens ? n / 2 : changed;
  if (s_.maxKbps > 0) {
    const double buffer = s_.bufferKbits * 1000.0;
    const double perPicture = rate / s_.fps;
    // A quarter of the buffer is kept for key frames (a whole picture, many times an
    // ordinary one), and each picture may take a share of what is left, so that a long
    // run of large pictures settles at the ceiling's rate with the buffer three quarters
    // full rather than starving the ones after it.
    const double room = (key ? buffer : 0.75 * buffer) - fill_ - pendingBits_;
    const double allowed = std::max(perPicture / 8, room / (key ? 2 : 4));
    while (qp < kMaxQp && predict(as, units, qp) > allowed) ++qp;
  }
  const double predicted = predict(as, units, qp);
  pending_.push_back(Pending{pts, kind, changed, qp, predicted, !sharpens});
  pendingBits_ += predicted;
  return qp;
}

void QuantiserControl::Encoded(std::int64_t pts, std::size_t bytes) {
  const double bits = 8.0 * static_cast<double>(bytes);
  fill_ += bits;
  while (!pending_.empty() && pending_.front().pts < pts) {
    pendingBits_ -= pending_.front().predicted;
    pending_.pop_front();
  }
  if (pending_.empty() || pending_.front().pts != pts) {
    pendingBits_ = std::max(0.0, pendingBits_);
    return;
  }
  const Pending p = pending_.front();
  pending_.pop_front();
  pendingBits_ = pending_.empty() ? 0 : std::max(0.0, pendingBits_ - p.predicted);
  if (p.learn && p.changed > 0) {
    const double observed = bits / p.changed * scale(p.qp, fine_);
    perMb_[p.kind] = 0.6 * perMb_[p.kind] + 0.4 * observed;
  }
}

}  // namespace tavro::helper
