// Picture quality of a recording against a lossless capture of the same screen made at the
// same time (bench/helper/scroll.sh). The two recorders started at different moments and
// each may have missed frames, so each sampled frame of the recording is matched to the
// reference frame near its time that it resembles best: first a wide search over a few
// frames spread through the recording finds the offset between the two time lines (their
// median), then every sampled frame is compared with the reference frames within a few
// frames of that offset. Prints the median, mean and lowest PSNR of the luma.
//
// The reference is read as BGRA and turned into luma with libyuv, the conversion the helper
// itself uses, so that a lossless recording by the helper matches it exactly.
//
//   frame_match W H REFERENCE.bgra [NAME=]RECORDING.yuv...
//   (raw frames: the reference W*H*4 bytes each, a recording yuv420p W*H*3/2 bytes each,
//    all at 30 frames a second; a path may be a pipe; every 10th frame of a recording is
//    sampled)
// TAVRO_BENCH_EACH=1 prints each sampled frame's PSNR too.
#include <libyuv/convert_from_argb.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <vector>

namespace {

double psnr(const std::uint8_t* a, const std::uint8_t* b, std::size_t n) {
  std::uint64_t sse = 0;
  for (std::size_t i = 0; i < n; ++i) {
    const int d = static_cast<int>(a[i]) - static_cast<int>(b[i]);
    sse += static_cast<std::uint64_t>(d * d);
  }
  if (sse == 0) return 99.0;  // identical: shown as 99 dB
  const double mse = static_cast<double>(sse) / static_cast<double>(n);
  return std::min(99.0, 10.0 * std::log10(255.0 * 255.0 / mse));
}

}  // namespace

int main(int argc, char** argv) {
  if (argc < 5) {
    std::fprintf(stderr, "usage: frame_match W H REFERENCE.bgra RECORDING.yuv...\n");
    return 2;
  }
  const int w = std::atoi(argv[1]), h = std::atoi(argv[2]);
  constexpr int every = 10;
  const std::size_t luma = static_cast<std::size_t>(w) * h;
  FILE* ref = std::fopen(argv[3], "rb");
  if (w <= 0 || h <= 0 || ref == nullptr) {
    std::fprintf(stderr, "frame_match: cannot read the reference\n");
    return 2;
  }
  std::vector<std::vector<std::uint8_t>> refY;
  std::vector<std::uint8_t> bgra(luma * 4);
  while (std::fread(bgra.data(), 1, bgra.size(), ref) == bgra.size()) {
    std::vector<std::uint8_t> y(luma);
    libyuv::ARGBToI400(bgra.data(), w * 4, y.data(), w, w, h);
    refY.push_back(std::move(y));
  }
  int status = 0;
  const char* eachEnv = std::getenv("TAVRO_BENCH_EACH");
  const bool each = eachEnv != nullptr && eachEnv[0] == '1';
  for (int r = 4; r < argc; ++r) {
    // NAME=PATH, or a path that names itself.
    const std::string arg = argv[r];
    const std::size_t eq = arg.find('=');
    const std::string name = eq == std::string::npos ? arg : arg.substr(0, eq);
    FILE* rec = std::fopen(eq == std::string::npos ? arg.c_str() : arg.c_str() + eq + 1, "rb");
    if (rec == nullptr) {
      std::printf("%s: cannot read\n", name.c_str());
      status = 1;
      continue;
    }
    std::vector<std::pair<int, std::vector<std::uint8_t>>> samples;  // frame index, luma
    std::vector<std::uint8_t> frame(luma * 3 / 2);
    for (int i = 0; std::fread(frame.data(), 1, frame.size(), rec) == frame.size(); ++i) {
      if (i % every == 0) samples.emplace_back(i, std::vector<std::uint8_t>(frame.begin(), frame.begin() + luma));
    }
    std::fclose(rec);
    if (refY.empty() || samples.empty()) {
      std::printf("%s: no frames (reference %zu, recording %zu)\n", name.c_str(), refY.size(), samples.size());
      status = 1;
      continue;
    }
    const int n = static_cast<int>(refY.size());
    // Best reference frame for a sampled frame within [from, to] of the reference.
    auto best = [&](const std::vector<std::uint8_t>& y, int from, int to, int* at) {
      double top = -1;
      for (int j = std::max(0, from); j <= std::min(n - 1, to); ++j) {
        const double p = psnr(y.data(), refY[static_cast<std::size_t>(j)].data(), luma);
        if (p > top) {
          top = p;
          *at = j;
        }
      }
      return top;
    };
    // The offset: a search over +-3 s for eight sampled frames spread through the recording.
    constexpr int kWide = 90, kNear = 4;
    std::vector<int> offsets;
    for (std::size_t k = 0; k < 8 && k < samples.size(); ++k) {
      const auto& [i, y] = samples[k * samples.size() / std::min<std::size_t>(8, samples.size())];
      int at = i;
      best(y, i - kWide, i + kWide, &at);
      offsets.push_back(at - i);
    }
    std::nth_element(offsets.begin(), offsets.begin() + static_cast<long>(offsets.size() / 2), offsets.end());
    const int offset = offsets[offsets.size() / 2];
    std::vector<double> ps;
    for (const auto& [i, y] : samples) {
      int at = 0;
      const double p = best(y, i + offset - kNear, i + offset + kNear, &at);
      if (p >= 0) ps.push_back(p);
      if (each && p >= 0) std::printf("%s: frame %d %.2f dB\n", name.c_str(), i, p);
    }
    if (ps.empty()) {
      std::printf("%s: does not overlap the reference\n", name.c_str());
      status = 1;
      continue;
    }
    std::vector<double> sorted = ps;
    std::sort(sorted.begin(), sorted.end());
    double sum = 0;
    for (double p : ps) sum += p;
    std::printf("%s: PSNR-Y median %.2f dB, mean %.2f dB, lowest %.2f dB over %zu frames (offset %+d frames)\n",
                name.c_str(), sorted[sorted.size() / 2], sum / static_cast<double>(ps.size()), sorted.front(), ps.size(), offset);
  }
  return status;
}
