/*
 * Mixes the tracks on one time line counted in frames. Each track's buffer begins at out_, so its
 * length alone tells how far that source has come. Add only appends at a track's end, while Take
 * and TakeAll choose a limit and leave the summing to takeUpTo, which shortens the buffers and
 * advances out_ together.
 */
#include "helper/audio/mixer.h"

#include <algorithm>
#include <cmath>

#include "helper/audio/audio_source.h"

namespace tavro::helper {

Mixer::Mixer(int channels, std::vector<int> sourceChannels, int sampleRate) : channels_(channels), rate_(sampleRate) {
  for (int c : sourceChannels) tracks_.push_back(Track{c, true, {}});
}

std::int64_t Mixer::end(const Track& t) const {
  return out_ + static_cast<std::int64_t>(t.buf.size()) / channels_;
}

void Mixer::Add(int source, const float* samples, std::size_t frames, double endSeconds) {
  Track& t = tracks_.at(static_cast<std::size_t>(source));
  const auto n = static_cast<std::int64_t>(frames);
  const std::int64_t start = std::llround(endSeconds * rate_) - n;
  const std::int64_t at = end(t);
  std::int64_t skip = 0;
  if (start < at - kSlack || start < 0) {
    // With the track at 4800, 2048 frames ending at 5280 start at 3232: 1568 are cut and 480 kept.
    // A start at 6000 instead inserts 1200 silent frames.
    skip = std::min(n, at - start);
  } else if (start > at + kSlack) {
    t.buf.resize(t.buf.size() + static_cast<std::size_t>((start - at) * channels_), 0.0f);
  }
  if (skip >= n) return;
  const int sc = t.channels;
  for (std::int64_t i = skip; i < n; ++i) {
    const float* f = samples + i * sc;
    if (sc == channels_) {
      t.buf.insert(t.buf.end(), f, f + sc);
    } else if (sc == 1) {
      t.buf.insert(t.buf.end(), static_cast<std::size_t>(channels_), f[0]);
    } else {
      t.buf.push_back((f[0] + f[1]) / 2);
    }
  }
}

// What the source already gave stays buffered and is still mixed.
void Mixer::Drop(int source) { tracks_.at(static_cast<std::size_t>(source)).active = false; }

std::size_t Mixer::takeUpTo(std::int64_t upTo, std::vector<float>& out) {
  if (upTo <= out_) return 0;
  const auto frames = static_cast<std::size_t>(upTo - out_);
  const std::size_t values = frames * static_cast<std::size_t>(channels_);
  const std::size_t base = out.size();
  out.resize(base + values, 0.0f);
  for (Track& t : tracks_) {
    const std::size_t have = std::min(values, t.buf.size());
    for (std::size_t i = 0; i < have; ++i) out[base + i] += t.buf[i];
    // A track that fell short ends up empty, so its end moves to the new out_ and Add cuts sound
    // arriving too late for it.
    t.buf.erase(t.buf.begin(), t.buf.begin() + static_cast<std::ptrdiff_t>(have));
  }
  if (tracks_.size() > 1) {
    for (std::size_t i = base; i < out.size(); ++i) out[i] = std::clamp(out[i], -1.0f, 1.0f);
  }
  out_ = upTo;
  return frames;
}

std::size_t Mixer::Take(std::vector<float>& out) {
  std::int64_t lo = INT64_MAX, hi = out_;
  for (const Track& t : tracks_) {
    hi = std::max(hi, end(t));
    if (t.active) lo = std::min(lo, end(t));
  }
  if (lo == INT64_MAX) lo = hi;  // nothing to wait for
  // With ends at 1000 and 30000, output goes up to 6000, not 1000.
  return takeUpTo(std::max(lo, hi - kMaxWait), out);
}

std::size_t Mixer::TakeAll(std::vector<float>& out) {
  std::int64_t hi = out_;
  for (const Track& t : tracks_) hi = std::max(hi, end(t));
  return takeUpTo(hi, out);
}

double MeterLevel(const std::vector<float>& samples) {
  if (samples.empty()) return 0;
  double sum = 0;
  for (float s : samples) sum += static_cast<double>(s) * s;
  const double rms = std::sqrt(sum / static_cast<double>(samples.size()));
  // Avoids the logarithm of zero; an RMS of 0.1 is -20 dB and gives about 0.67.
  if (rms <= 1e-6) return 0;
  return std::clamp((20 * std::log10(rms) + 60) / 60, 0.0, 1.0);
}

}  // namespace tavro::helper
