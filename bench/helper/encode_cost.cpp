// encode_cost: the encoder's CPU time per frame on made-up 1080p scenes, without X, the
// capture or the file, so that settings can be compared on a loaded machine (CPU time of the
// whole process, all of x264's threads, not wall time). Each scene keeps the picture the
// helper would hand over and the area that changed in it; frames where nothing changed are
// not encoded (the helper repeats them without the encoder).
//
//   encode_cost [scene ...]   scenes: still, typing, patch, scroll, motion (default: all)
//
// TAVRO_HELPER_X264_* in the environment change the settings as they do in the helper.
#include <sys/resource.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <random>
#include <string>
#include <vector>

extern "C" {
#include <libavutil/frame.h>
}

#include "helper/encode/h264_encoder.h"
#include "helper/frame/region.h"

namespace {

using tavro::helper::EncoderSettings;
using tavro::helper::H264Encoder;
using tavro::helper::Rect;
using tavro::helper::Region;

constexpr int kW = 1920, kH = 1080, kFps = 30, kFrames = 600;

double cpuSeconds() {
  rusage u{};
  getrusage(RUSAGE_SELF, &u);
  return static_cast<double>(u.ru_utime.tv_sec + u.ru_stime.tv_sec) +
         static_cast<double>(u.ru_utime.tv_usec + u.ru_stime.tv_usec) / 1e6;
}

struct Picture {
  AVFrame* f;
  void fill(const Rect& r, std::uint8_t y, std::uint8_t u, std::uint8_t v) {
    for (int j = r.y; j < r.y + r.h; ++j) std::memset(f->data[0] + j * f->linesize[0] + r.x, y, static_cast<std::size_t>(r.w));
    for (int j = r.y / 2; j < (r.y + r.h) / 2; ++j) {
      std::memset(f->data[1] + j * f->linesize[1] + r.x / 2, u, static_cast<std::size_t>(r.w / 2));
      std::memset(f->data[2] + j * f->linesize[2] + r.x / 2, v, static_cast<std::size_t>(r.w / 2));
    }
  }
  // A moving colour pattern with a little grain, like ffplay's testsrc2.
  void pattern(const Rect& r, int t, std::mt19937& rng) {
    for (int j = 0; j < r.h; ++j) {
      std::uint8_t* row = f->data[0] + (r.y + j) * f->linesize[0] + r.x;
      for (int i = 0; i < r.w; ++i) {
        const int bar = ((i + 3 * t) / 20) % 8;
        row[i] = static_cast<std::uint8_t>(40 + bar * 25 + ((i * j + t * 7) & 15) + static_cast<int>(rng() % 5));
      }
    }
    for (int j = 0; j < r.h / 2; ++j) {
      for (int i = 0; i < r.w / 2; ++i) {
        f->data[1][(r.y / 2 + j) * f->linesize[1] + r.x / 2 + i] = static_cast<std::uint8_t>(128 + ((i + t) % 64) - 32);
        f->data[2][(r.y / 2 + j) * f->linesize[2] + r.x / 2 + i] = static_cast<std::uint8_t>(128 + ((j + 2 * t) % 64) - 32);
      }
    }
  }
};

// One frame of a scene: draws into p what changes at frame n and says where; false when
// nothing changed.
using Step = bool (*)(Picture& p, int n, Region& changed, std::mt19937& rng);

bool still(Picture& p, int n, Region& changed, std::mt19937&) {
  // The pointer moves every 5 s.
  if (n % 150 != 0) return false;
  const int x = (n * 37) % 1800, y = (n * 23) % 1000;
  p.fill(Rect{x, y, 16, 24}, 235, 128, 128);
  changed.Add(Rect{x, y, 16, 24});
  return true;
}

bool typing(Picture& p, int n, Region& changed, std::mt19937&) {
  // A block every 120 ms along lines of text, a cursor blinking twice a second.
  static int x = 316, y = 166;
  bool any = false;
  if (n * 1000 / kFps / 120 != (n - 1) * 1000 / kFps / 120) {
    p.fill(Rect{x, y, 8, 14}, static_cast<std::uint8_t>(30 + (n % 5) * 40), 120, 136);
    changed.Add(Rect{x, y, 8, 14});
    x += 10;
    if (x + 8 > 300 + 600) {
      x = 316;
      y += 18;
      if (y + 14 > 150 + 700 - 16) y = 166;
    }
    any = true;
  }
  if (n % 15 == 0) {
    p.fill(Rect{x, y, 2, 14}, (n / 15) % 2 != 0 ? 30 : 128, 128, 128);
    changed.Add(Rect{x, y, 2, 14});
    any = true;
  }
  return any;
}

bool patch(Picture& p, int n, Region& changed, std::mt19937& rng) {
  p.pattern(Rect{800, 500, 160, 90}, n, rng);
  changed.Add(Rect{800, 500, 160, 90});
  return true;
}

bool motion(Picture& p, int n, Region&, std::mt19937& rng) {
  p.pattern(Rect{0, 0, kW, kH}, n, rng);
  return true;
}

// A page of text lines scrolling in bursts: half a second moving, a second still.
bool scroll(Picture& p, int n, Region&, std::mt19937&) {
  if (n % 45 >= 15 && n != 0) return false;
  for (int j = 0; j < kH; ++j) {
    std::uint8_t* row = p.f->data[0] + j * p.f->linesize[0];
    const int line = (j + n * 12) / 20;
    const bool ink = (j + n * 12) % 20 < 12;
    for (int i = 0; i < kW; ++i) {
      const bool glyph = ink && ((i / 7 + line * 3) % 11 != 0) && (((i * 13 + line * 7) >> 2) & 1);
      row[i] = glyph ? 40 : 235;
    }
  }
  return true;
}

struct Scene {
  const char* name;
  Step step;
};
const Scene kScenes[] = {{"still", still}, {"typing", typing}, {"patch", patch}, {"scroll", scroll}, {"motion", motion}};

int run(const Scene& s) {
  auto enc = H264Encoder::Open(EncoderSettings::FromEnvironment(), kW, kH, kFps);
  if (!enc) {
    std::fprintf(stderr, "%s\n", enc.error().Message().c_str());
    return 1;
  }
  AVFrame* f = av_frame_alloc();
  f->format = 0;  // AV_PIX_FMT_YUV420P
  f->width = kW;
  f->height = kH;
  av_frame_get_buffer(f, 64);
  Picture p{f};
  p.fill(Rect{0, 0, kW, kH}, 128, 128, 128);
  std::mt19937 rng(1);
  std::vector<H264Encoder::Packet> out;
  std::size_t bytes = 0;
  int encoded = 0;
  double cpu = 0;
  for (int n = 0; n < kFrames; ++n) {
    Region changed;
    const bool any = s.step(p, n, changed, rng) || n == 0;
    if (!any) continue;
    if (std::getenv("XNOENC") != nullptr) continue;
    const double t0 = cpuSeconds();
    auto r = (*enc)->Encode(f, n, n == 0, 0, n == 0 || changed.Empty() ? nullptr : &changed, out);
    if (n > 0) cpu += cpuSeconds() - t0;  // the first picture is a key frame of the whole screen
    if (!r) {
      std::fprintf(stderr, "%s\n", r.error().Message().c_str());
      return 1;
    }
    ++encoded;
    for (const auto& pk : out) bytes += pk.data.size();
    out.clear();
  }
  std::printf("%-7s %4d pictures  %6.2f ms CPU each  %8.1f KiB  %6.2f s CPU for %d frames\n", s.name, encoded - 1,
              encoded > 1 ? cpu * 1000 / (encoded - 1) : 0.0, static_cast<double>(bytes) / 1024, cpu, kFrames);
  av_frame_free(&f);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  int rc = 0;
  for (const Scene& s : kScenes) {
    bool want = argc < 2;
    for (int i = 1; i < argc; ++i) want = want || std::strcmp(argv[i], s.name) == 0;
    if (want) rc |= run(s);
  }
  return rc;
}
