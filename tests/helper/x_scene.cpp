// A scripted X client whose screen changes are known in advance, for the damage-driven capture
// tests and the still-screen benchmark.
//
//   x_scene script WxH+X+Y SECONDS   a window of flat colours where, every 400 ms, one thing
//                                    changes in one X request: a block appears (typing), a
//                                    child window moves, something changes under the pointer,
//                                    or the pointer moves
//   x_scene typing WxH+X+Y SECONDS   a block appears every 120 ms along lines of text, and a
//                                    cursor blinks twice a second
//   x_scene plain WxH+X+Y SECONDS    a window of one colour (#c08040) at any size: the
//                                    server paints it, also after a resize
//   x_scene flash WxH+X+Y SECONDS    a black window that turns white for 200 ms every
//                                    1.013 s from 1.5 s on, while a 1 kHz beep
//                                    starts at the same moment on the PulseAudio sink "rec"
//                                    (or TAVRO_SCENE_SINK; the playback latency taken into
//                                    account); each flash time is printed, in seconds since
//                                    the start
//
// The window is titled "x_scene". Each change is flushed and waited for, so a grab sees either
// the state before it or the state after it.
#include <pulse/simple.h>
#include <xcb/xcb.h>

#include <atomic>
#include <cmath>
#include <mutex>
#include <vector>

#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <thread>

namespace {

using Clock = std::chrono::steady_clock;

struct Geometry {
  int w = 640, h = 360, x = 0, y = 0;
};

void sync(xcb_connection_t* c) { std::free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr)); }

xcb_gcontext_t gcOf(xcb_connection_t* c, xcb_window_t w, std::uint32_t colour) {
  const xcb_gcontext_t gc = xcb_generate_id(c);
  xcb_create_gc(c, gc, w, XCB_GC_FOREGROUND, &colour);
  return gc;
}

void fill(xcb_connection_t* c, xcb_window_t w, xcb_gcontext_t gc, int x, int y, int width, int height) {
  const xcb_rectangle_t r{static_cast<std::int16_t>(x), static_cast<std::int16_t>(y),
                          static_cast<std::uint16_t>(width), static_cast<std::uint16_t>(height)};
  xcb_poly_fill_rectangle(c, w, gc, 1, &r);
}

// Flashes and beeps that start together. A thread keeps the playback stream fed in 5 ms
// blocks; a block written now is heard after the stream's latency, so each beep is placed in
// the block that will be playing at the flash's moment.
template <class End>
int flash(xcb_connection_t* c, xcb_window_t win, const Geometry& g, End end, Clock::time_point start) {
  constexpr int kRate = 48000;
  pa_sample_spec ss{PA_SAMPLE_S16LE, kRate, 1};
  pa_buffer_attr attr{};
  attr.maxlength = static_cast<std::uint32_t>(-1);
  attr.tlength = kRate / 50 * 2;  // 20 ms
  attr.prebuf = static_cast<std::uint32_t>(-1);
  attr.minreq = static_cast<std::uint32_t>(-1);
  attr.fragsize = static_cast<std::uint32_t>(-1);
  int err = 0;
  const char* sink = std::getenv("TAVRO_SCENE_SINK");
  pa_simple* out = pa_simple_new(nullptr, "x_scene", PA_STREAM_PLAYBACK, sink != nullptr && *sink != '\0' ? sink : "rec",
                                 "beep", &ss, nullptr, &attr, &err);
  if (out == nullptr) {
    std::fprintf(stderr, "x_scene: no playback stream\n");
    return 1;
  }
  const xcb_gcontext_t white = gcOf(c, win, 0xffffff), black = gcOf(c, win, 0x000000);
  fill(c, win, black, 0, 0, g.w, g.h);
  sync(c);
  // One second apart plus 13 ms, so that over a few flashes they fall at every phase of a
  // 30 fps frame grid.
  auto flashAt = [&](int k) { return start + std::chrono::milliseconds(1500 + 1013 * k); };
  std::atomic<bool> done{false};
  std::thread audio([&] {
    std::vector<std::int16_t> block(kRate / 200);  // 5 ms
    while (!done) {
      const pa_usec_t latency = pa_simple_get_latency(out, &err);
      const auto playsAt = Clock::now() + std::chrono::microseconds(latency);
      for (std::size_t i = 0; i < block.size(); ++i) {
        const auto t = playsAt + std::chrono::microseconds(static_cast<long>(i * 1'000'000 / kRate));
        const double since = std::chrono::duration<double>(t - start).count() - 1.5;
        const double into = since - 1.013 * std::floor(since / 1.013);  // seconds into the beep period
        const bool beep = since >= 0 && into < 0.1;
        block[i] = beep ? static_cast<std::int16_t>(12000 * std::sin(2 * M_PI * 1000 * into)) : 0;
      }
      if (pa_simple_write(out, block.data(), block.size() * sizeof(std::int16_t), &err) < 0) break;
    }
  });
  for (int k = 0; flashAt(k) < end; ++k) {
    std::this_thread::sleep_until(flashAt(k));
    fill(c, win, white, 0, 0, g.w, g.h);
    sync(c);
    std::printf("flash %.3f\n", std::chrono::duration<double>(Clock::now() - start).count());
    std::fflush(stdout);
    std::this_thread::sleep_until(flashAt(k) + std::chrono::milliseconds(200));
    fill(c, win, black, 0, 0, g.w, g.h);
    sync(c);
  }
  done = true;
  audio.join();
  pa_simple_free(out);
  xcb_disconnect(c);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc != 4) {
    std::fprintf(stderr, "usage: x_scene script|typing|flash|plain WxH+X+Y SECONDS\n");
    return 2;
  }
  const std::string mode = argv[1];
  Geometry g;
  if (std::sscanf(argv[2], "%dx%d+%d+%d", &g.w, &g.h, &g.x, &g.y) != 4) return 2;
  const double seconds = std::atof(argv[3]);

  xcb_connection_t* c = xcb_connect(nullptr, nullptr);
  if (xcb_connection_has_error(c) != 0) return 1;
  xcb_screen_t* s = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
  const xcb_window_t win = xcb_generate_id(c);
  const std::uint32_t values[] = {mode == "plain" ? 0xc08040u : 0x808080u};  // background
  xcb_create_window(c, XCB_COPY_FROM_PARENT, win, s->root, static_cast<std::int16_t>(g.x),
                    static_cast<std::int16_t>(g.y), static_cast<std::uint16_t>(g.w), static_cast<std::uint16_t>(g.h),
                    0, XCB_WINDOW_CLASS_INPUT_OUTPUT, s->root_visual, XCB_CW_BACK_PIXEL, values);
  xcb_change_property(c, XCB_PROP_MODE_REPLACE, win, XCB_ATOM_WM_NAME, XCB_ATOM_STRING, 8, 7, "x_scene");
  const xcb_window_t child = xcb_generate_id(c);
  const std::uint32_t childBg = 0xc03030;
  xcb_create_window(c, XCB_COPY_FROM_PARENT, child, win, 40, 200, 60, 40, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT,
                    s->root_visual, XCB_CW_BACK_PIXEL, &childBg);
  xcb_map_window(c, win);
  if (mode == "script") xcb_map_window(c, child);
  sync(c);
  // The window shows only its background until something is drawn; the tests start
  // recording after this line.
  std::printf("ready\n");
  std::fflush(stdout);

  const std::uint32_t palette[] = {0x202020, 0x2060c0, 0x20a040, 0xe0c020, 0xffffff, 0x8020a0};
  xcb_gcontext_t gcs[6];
  for (int i = 0; i < 6; ++i) gcs[i] = gcOf(c, win, palette[i]);
  const xcb_gcontext_t background = gcOf(c, win, 0x808080);

  const auto start = Clock::now();
  const auto end = start + std::chrono::duration<double>(seconds);
  int textX = 16, textY = 16;
  auto nextBlock = [&](int w, int h, int step) {
    fill(c, win, gcs[step % 6 == 4 ? 0 : step % 6], textX, textY, w, h);
    textX += w + 2;
    if (textX + w > g.w / 2) {
      textX = 16;
      textY += h + 4;
      if (textY + h > g.h - 16) textY = 16;
    }
  };
  if (mode == "flash") return flash(c, win, g, end, start);
  if (mode == "plain") {
    std::this_thread::sleep_until(end);
    xcb_disconnect(c);
    return 0;
  }
  if (mode == "script") {
    const int pointerX = g.x + g.w * 3 / 4, pointerY = g.y + g.h / 2;
    xcb_warp_pointer(c, XCB_NONE, s->root, 0, 0, 0, 0, static_cast<std::int16_t>(pointerX),
                     static_cast<std::int16_t>(pointerY));
    int childX = 40, childY = 200;
    for (int step = 0; Clock::now() < end; ++step) {
      std::this_thread::sleep_until(start + std::chrono::milliseconds(400) * (step + 1));
      switch (step % 4) {
        case 0:
          nextBlock(16, 14, step / 4);
          break;
        case 1: {
          childX = (childX + 37) % (g.w - 60);
          childY = 120 + (childY + 23) % (g.h - 160);
          const std::uint32_t pos[] = {static_cast<std::uint32_t>(childX), static_cast<std::uint32_t>(childY)};
          xcb_configure_window(c, child, XCB_CONFIG_WINDOW_X | XCB_CONFIG_WINDOW_Y, pos);
          break;
        }
        case 2:
          // Under the pointer's hot spot and around it.
          fill(c, win, gcs[(step / 4) % 6], g.w * 3 / 4 - 12 + (step / 4) % 3 * 4, g.h / 2 - 10, 30, 24);
          break;
        default:
          xcb_warp_pointer(c, XCB_NONE, s->root, 0, 0, 0, 0,
                           static_cast<std::int16_t>(pointerX + ((step / 4) % 2 == 0 ? 19 : 0)),
                           static_cast<std::int16_t>(pointerY));
          break;
      }
      sync(c);
    }
  } else {
    bool cursor = false;
    auto nextType = start, nextBlink = start;
    while (Clock::now() < end) {
      const auto now = Clock::now();
      if (now >= nextType) {
        nextBlock(8, 14, static_cast<int>((now - start) / std::chrono::milliseconds(120)));
        nextType += std::chrono::milliseconds(120);
      }
      if (now >= nextBlink) {
        cursor = !cursor;
        fill(c, win, cursor ? gcs[0] : background, textX, textY, 2, 14);
        nextBlink += std::chrono::milliseconds(500);
      }
      sync(c);
      std::this_thread::sleep_until(std::min(nextType, nextBlink));
    }
  }
  xcb_disconnect(c);
  return 0;
}
