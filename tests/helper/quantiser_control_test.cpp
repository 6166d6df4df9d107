// The rate control against a model encoder: pictures whose size follows the quantiser as
// x264's roughly do (content that costs `perMb` bits a macroblock at the fine quantiser,
// halving every `halving` steps coarser, with noise), handed back one picture late as x264
// hands them back. The model may be wrong against what the rate control assumes: the
// ceiling has to hold all the same.
#include "helper/encode/quantiser_control.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <optional>
#include <random>
#include <string>
#include <vector>

namespace tavro::helper {
namespace {

constexpr int kFps = 30, kMbs = 8160;  // 1920x1080

struct Model {
  double perMb = 150;   // bits per changed macroblock at the fine quantiser
  double halving = 6;   // quantiser steps that halve the size
  double noise = 0;     // +- this share, at random
  double keyTimes = 3;  // a key frame's macroblock costs this many times more
};

struct Picture {
  std::int64_t pts;
  int changed;
  bool key;
};

struct Take {
  std::vector<int> qp;
  std::vector<double> bits;
  std::vector<std::int64_t> pts;
};

Take Simulate(QuantiserControl& rc, const Model& m, const std::vector<Picture>& pictures) {
  Take run;
  std::mt19937 rng(7);
  std::uniform_real_distribution<double> jitter(-m.noise, m.noise);
  std::optional<std::size_t> held;  // x264 gives a picture out when the next one comes in
  auto out = [&](std::size_t i) { rc.Encoded(run.pts[i], static_cast<std::size_t>(run.bits[i] / 8)); };
  for (const Picture& p : pictures) {
    const int qp = rc.Choose(p.pts, p.changed, p.key, 0);
    const double perMb = m.perMb * (p.key ? m.keyTimes : 1);
    const double bits = std::max(1, p.key ? kMbs : p.changed) * perMb * std::exp2((rc.FineQp() - qp) / m.halving) *
                        (1 + jitter(rng));
    run.qp.push_back(qp);
    run.bits.push_back(std::max(64.0, bits));
    run.pts.push_back(p.pts);
    if (held) out(*held);
    held = run.qp.size() - 1;
  }
  if (held) out(*held);
  return run;
}

// The most bits over any stretch of time beyond what the ceiling lets through in it, as a
// share of the buffer: at most 1 where the ceiling holds.
double WorstOverflow(const Take& run, const QuantiserControl::Settings& s) {
  double fill = 0, worst = 0;
  for (std::size_t i = 0; i < run.bits.size(); ++i) {
    if (i > 0)
      fill = std::max(0.0, fill - s.maxKbps * 1000.0 * static_cast<double>(run.pts[i] - run.pts[i - 1]) / kFps);
    fill += run.bits[i];
    worst = std::max(worst, fill / (s.bufferKbits * 1000.0));
  }
  return worst;
}

QuantiserControl::Settings Defaults() {
  QuantiserControl::Settings s;
  s.crf = 30;
  s.maxKbps = 5000;
  s.bufferKbits = 10000;
  s.fps = kFps;
  s.macroblocks = kMbs;
  return s;
}

// 20 s of a screen changing everywhere every frame, a key frame every 10 s.
std::vector<Picture> FullMotion() {
  std::vector<Picture> v;
  for (int n = 0; n < 20 * kFps; ++n) v.push_back({n, kMbs, n % (10 * kFps) == 0});
  return v;
}

TEST(QuantiserControl, FullMotionStaysUnderTheCeilingHoweverTheContentCosts) {
  struct Case {
    std::string name;
    Model model;
  };
  const std::vector<Case> cases = {
      {"as assumed", {150, 6, 0, 3}},
      {"costly, noisy", {250, 6, 0.5, 3}},
      {"size falls slower than assumed", {100, 9, 0.3, 3}},
      {"size falls faster than assumed", {150, 4, 0.3, 3}},
      {"cheap content", {8, 6, 0.2, 3}},
      {"costly key frames", {150, 6, 0.2, 6}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const auto s = Defaults();
    QuantiserControl rc(s);
    const Take run = Simulate(rc, c.model, FullMotion());
    EXPECT_LE(WorstOverflow(run, s), 1.0);
    double total = 0;
    for (double b : run.bits) total += b;
    // On average no more than the ceiling plus the buffer filled once.
    EXPECT_LE(total, s.maxKbps * 1000.0 * 20 + s.bufferKbits * 1000.0);
    // Where the content is cheap, the ceiling costs it nothing: the quality's quantiser,
    // once the rate control has seen what the pictures cost.
    if (c.model.perMb < 20) {
      EXPECT_EQ(*std::max_element(run.qp.begin() + kFps, run.qp.end()), 27);
    }
  }
}

TEST(QuantiserControl, QuantiserFollowsTheShareChangedAndWhatItCosts) {
  struct Case {
    double perMb;  // bits a changed macroblock costs at the fine quantiser
    int changed;
    int qp;  // crf 30
  };
  // CRF's rule: 2.4 steps coarser for twice the complexity, never finer than the small
  // changes' quantiser (24) nor, by quality alone, coarser than 27.
  const std::vector<Case> cases = {
      {16, kMbs / 4, 25}, {8, kMbs / 2, 25}, {4, kMbs, 25}, {4, kMbs / 2, 24}, {16, kMbs, 27}, {64, kMbs / 4, 27},
  };
  for (const Case& c : cases) {
    auto s = Defaults();
    s.maxKbps = 0;  // the quality's quantiser alone
    QuantiserControl rc(s);
    // A second of such pictures, from which the rate control learns what they cost.
    std::vector<Picture> v{{0, kMbs, true}};
    for (int n = 1; n <= kFps; ++n) v.push_back({n, c.changed, false});
    const Take run = Simulate(rc, Model{c.perMb, 6, 0, 3}, v);
    EXPECT_EQ(run.qp[0], rc.FineQp());
    EXPECT_EQ(run.qp.back(), c.qp) << c.changed << " macroblocks changed at " << c.perMb << " bits each";
  }
}

TEST(QuantiserControl, SmallChangesKeepTheFineQuantiserAndAScrollIsSharpenedAfter) {
  const auto s = Defaults();
  QuantiserControl rc(s);
  std::vector<Picture> v;
  std::int64_t pts = 0;
  v.push_back({pts++, kMbs, true});
  for (int round = 0; round < 5; ++round) {
    for (int i = 0; i < 40; ++i) v.push_back({pts += 4, 2, false});  // keys typed
    for (int i = 0; i < 15; ++i) v.push_back({pts++, kMbs, false});  // a scroll
    v.push_back({pts += 30, 0, false});                              // the screen still, the picture held out
  }
  const Take run = Simulate(rc, Model{60, 6, 0.3, 3}, v);
  for (std::size_t i = 0; i < v.size(); ++i) {
    if (v[i].changed * QuantiserControl::kSmallShare <= kMbs) {
      // The first small picture after a scroll or a key frame codes again, finer, what
      // that left coarse; typed text after it keeps the fine quantiser.
      const bool first = i > 0 && v[i - 1].changed * QuantiserControl::kSmallShare > kMbs;
      EXPECT_EQ(run.qp[i], first ? rc.SharpQp() : rc.FineQp()) << "picture " << i;
    } else if (!v[i].key) {
      EXPECT_GT(run.qp[i], rc.FineQp()) << "picture " << i;
    }
  }
  EXPECT_LE(WorstOverflow(run, s), 1.0);
}

TEST(QuantiserControl, APatchOfVideoOverTheCeilingIsCodedCoarser) {
  // A 320x180 video (240 macroblocks) whose content is so costly that at the fine quantiser
  // it would take 6 Mbit/s.
  const auto s = Defaults();
  QuantiserControl rc(s);
  std::vector<Picture> v{{0, kMbs, true}};
  for (int n = 1; n < 20 * kFps; ++n) v.push_back({n, 240, false});
  const Take run = Simulate(rc, Model{6e6 / kFps / 240, 6, 0.2, 1}, v);
  EXPECT_LE(WorstOverflow(run, s), 1.0);
  EXPECT_GT(run.qp.back(), rc.FineQp());
}

TEST(QuantiserControl, NoCeilingLeavesTheQualitysQuantiser) {
  auto s = Defaults();
  s.maxKbps = 0;
  QuantiserControl rc(s);
  // Content that under the ceiling's 5 Mbit/s would need quantisers in the forties.
  const Take run = Simulate(rc, Model{200, 6, 0, 3}, FullMotion());
  for (std::size_t i = kFps; i < run.qp.size(); ++i) {
    if (i % (10 * kFps) != 0) {
      EXPECT_EQ(run.qp[i], 27) << "picture " << i;
    }
  }
}

}  // namespace
}  // namespace tavro::helper
