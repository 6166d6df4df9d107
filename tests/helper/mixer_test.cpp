// The mixer: two sources with known tones and capture stamps put on one time line, each by
// its own stamps, and what happens when a source jitters, jumps, overlaps, stalls or ends.
#include <algorithm>
#include <cmath>
#include <cstdint>
#include <vector>

#include <gtest/gtest.h>

#include "helper/audio/audio_source.h"
#include "helper/audio/mixer.h"

namespace tavro::helper {
namespace {

constexpr int kRate = 48000;
constexpr double kPi = 3.14159265358979323846;

// `frames` frames of a tone at hz (amplitude 0.25) in `channels` channels, from frame `from`
// of the tone on.
std::vector<float> tone(double hz, std::int64_t from, std::size_t frames, int channels) {
  std::vector<float> out;
  for (std::size_t i = 0; i < frames; ++i) {
    const float v = 0.25f * static_cast<float>(std::sin(2 * kPi * hz * static_cast<double>(from + static_cast<std::int64_t>(i)) / kRate));
    for (int c = 0; c < channels; ++c) out.push_back(c == 1 ? -v : v);  // the right channel inverted
  }
  return out;
}

// The tone's sample at frame n of the time line when it starts at frame `at` (0 before).
float toneAt(double hz, std::int64_t at, std::int64_t n) {
  return n < at ? 0.0f : 0.25f * static_cast<float>(std::sin(2 * kPi * hz * static_cast<double>(n - at) / kRate));
}

// Feeds a source in 1024-frame chunks stamped as the capture would: the last frame of each
// captured at (start + frames so far) / rate, plus a jitter per chunk.
void feed(Mixer& m, int source, double hz, int channels, std::int64_t start, std::size_t total,
          const std::vector<double>& jitterMs = {}) {
  for (std::size_t done = 0, k = 0; done < total; done += 1024, ++k) {
    const std::size_t n = std::min<std::size_t>(1024, total - done);
    const std::vector<float> chunk = tone(hz, static_cast<std::int64_t>(done), n, channels);
    const double jitter = jitterMs.empty() ? 0 : jitterMs[k % jitterMs.size()] / 1000;
    m.Add(source, chunk.data(), n, static_cast<double>(start + static_cast<std::int64_t>(done + n)) / kRate + jitter);
  }
}

TEST(Mixer, TwoTonesWithTheirOffsetsLandWhereTheyWereCapturedInStereo) {
  // The microphone (mono, 440 Hz) from time zero; the system sound (stereo, 1000 Hz, its
  // right channel inverted) from 250 ms on; after the first chunk of each, the stamps
  // jitter within the slack.
  Mixer m(2, {1, 2});
  const std::int64_t offset = kRate / 4;
  feed(m, 0, 440, 1, 0, kRate, {0, 3, -4, 8, -2});
  feed(m, 1, 1000, 2, offset, kRate - offset, {0, 5, -6, 9});
  std::vector<float> out;
  const std::size_t frames = m.TakeAll(out);
  ASSERT_EQ(frames, static_cast<std::size_t>(kRate));
  double worst = 0;
  for (std::int64_t n = 0; n < kRate; ++n) {
    const float mic = toneAt(440, 0, n), sys = toneAt(1000, offset, n);
    worst = std::max({worst, static_cast<double>(std::abs(out[2 * n] - (mic + sys))),
                      static_cast<double>(std::abs(out[2 * n + 1] - (mic - sys)))});
  }
  EXPECT_LT(worst, 1e-5) << "each sample is the sum of both sources at its own time";
}

TEST(Mixer, EachSourceIsCorrectedOnItsOwnStamps) {
  struct Row {
    const char* what;
    std::vector<std::pair<std::int64_t, std::size_t>> chunks;  // (first frame per its stamp, frames)
    std::vector<float> want;  // the source's track: 1 where a chunk's sample lands, 0 for silence
  };
  auto ones = [](std::size_t n) { return std::vector<float>(n, 1.0f); };
  auto cat = [](std::vector<float> a, const std::vector<float>& b) {
    a.insert(a.end(), b.begin(), b.end());
    return a;
  };
  const std::int64_t slack = Mixer::kSlack;
  const Row rows[] = {
      {"chunks that follow on", {{0, 2000}, {2000, 2000}}, ones(4000)},
      {"a stamp late within the slack follows on", {{0, 2000}, {2000 + slack, 2000}}, ones(4000)},
      {"a stamp early within the slack follows on", {{0, 2000}, {2000 - slack, 2000}}, ones(4000)},
      {"a gap beyond the slack is silence", {{0, 2000}, {2000 + slack + 50, 2000}},
       cat(cat(ones(2000), std::vector<float>(static_cast<std::size_t>(slack) + 50, 0.0f)), ones(2000))},
      {"an overlap beyond the slack is cut", {{0, 2000}, {2000 - slack - 30, 2000}},
       ones(static_cast<std::size_t>(4000 - slack - 30))},
      {"what lies before time zero is cut", {{-60, 100}}, ones(40)},
      {"a chunk wholly before what was given is dropped", {{0, 8000}, {100, 2000}}, ones(8000)},
  };
  for (const Row& r : rows) {
    SCOPED_TRACE(r.what);
    Mixer m(1, {1});
    for (auto [first, n] : r.chunks) {
      const std::vector<float> chunk = ones(n);
      m.Add(0, chunk.data(), n, static_cast<double>(first + static_cast<std::int64_t>(n)) / kRate);
    }
    std::vector<float> out;
    m.TakeAll(out);
    EXPECT_EQ(out, r.want);
  }
}

TEST(Mixer, ASourceThatStallsHoldsTheMixBackNoLongerThanItsLimitAndOneThatEndsNotAtAll) {
  Mixer m(1, {1, 1});
  std::vector<float> out;
  const std::vector<float> chunk(1000, 0.5f);
  // Source 1 gives its first chunk, then stalls; source 0 goes on for 1.25 s.
  m.Add(1, chunk.data(), 1000, 1000.0 / kRate);
  std::int64_t given = 0;
  for (int i = 0; i < 60; ++i) {
    given += 1000;
    m.Add(0, chunk.data(), 1000, static_cast<double>(given) / kRate);
    m.Take(out);
  }
  // Out: as far as the stalled source is more than the limit behind the one ahead.
  const std::int64_t back = given - Mixer::kMaxWait;
  EXPECT_EQ(m.FramesOut(), back);
  // Where both gave: the sum; past source 1's end: source 0 alone.
  EXPECT_FLOAT_EQ(out[999], 1.0f);
  EXPECT_FLOAT_EQ(out[1000], 0.5f);
  // The stalled source comes back with a chunk half in what went out already: that half is
  // cut, the rest goes where the mix stands.
  const std::vector<float> late(3000, 0.5f);
  m.Add(1, late.data(), 3000, static_cast<double>(back + 1500) / kRate);
  // Ended: the mix no longer waits for it at all.
  m.Drop(1);
  m.Take(out);
  EXPECT_EQ(m.FramesOut(), given);
  ASSERT_EQ(out.size(), static_cast<std::size_t>(given));
  EXPECT_FLOAT_EQ(out[static_cast<std::size_t>(back) + 1499], 1.0f);
  EXPECT_FLOAT_EQ(out[static_cast<std::size_t>(back) + 1500], 0.5f);
}

TEST(Mixer, ALoudSumIsClippedAndAStereoSourceIntoAMonoMixIsAveraged) {
  Mixer m(1, {2, 1});
  const std::vector<float> stereo = {0.9f, 0.1f, 0.9f, 0.1f};
  const std::vector<float> mono = {0.8f, -0.2f};
  m.Add(0, stereo.data(), 2, 2.0 / kRate);
  m.Add(1, mono.data(), 2, 2.0 / kRate);
  std::vector<float> out;
  ASSERT_EQ(m.Take(out), 2u);
  EXPECT_FLOAT_EQ(out[0], 1.0f);  // 0.5 + 0.8, clipped
  EXPECT_FLOAT_EQ(out[1], 0.3f);
}

TEST(MeterLevel, MapsSixtyDecibelsOntoZeroToOne) {
  EXPECT_EQ(MeterLevel({}), 0);
  EXPECT_EQ(MeterLevel(std::vector<float>(100, 0.0f)), 0);
  EXPECT_NEAR(MeterLevel(std::vector<float>(100, 1.0f)), 1.0, 1e-9);
  EXPECT_NEAR(MeterLevel(std::vector<float>(100, 0.1f)), 2.0 / 3, 1e-6);    // -20 dB
  EXPECT_NEAR(MeterLevel(std::vector<float>(100, 0.0001f)), 0.0, 1e-9);  // -80 dB: below the scale
}

}  // namespace
}  // namespace tavro::helper
