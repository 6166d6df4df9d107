// The H.264 encoder through a real decoder (libavcodec): a screen of text where a few keys
// are typed between whole-screen scrolls, so that the encoder keeps changing between the
// settings for small changes and its ordinary ones.
#include "helper/encode/h264_encoder.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstring>
#include <map>
#include <memory>
#include <vector>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/frame.h>
}

namespace tavro::helper {
namespace {

constexpr int kW = 640, kH = 360, kFps = 30;

struct FrameFree {
  void operator()(AVFrame* f) const { av_frame_free(&f); }
};
using Frame = std::unique_ptr<AVFrame, FrameFree>;

Frame NewFrame() {
  Frame f(av_frame_alloc());
  f->format = AV_PIX_FMT_YUV420P;
  f->width = kW;
  f->height = kH;
  EXPECT_EQ(av_frame_get_buffer(f.get(), 64), 0);
  return f;
}

// Lines of "text" on white, scrolled up by `offset` rows.
void DrawPage(AVFrame* f, int offset) {
  for (int y = 0; y < kH; ++y) {
    const int row = y + offset;
    for (int x = 0; x < kW; ++x) {
      const bool ink = row % 18 < 11 && ((x / 6 + row / 18) % 9 != 0) && (((x * 7 + row / 18 * 5) >> 2) & 1);
      f->data[0][y * f->linesize[0] + x] = ink ? 30 : 235;
    }
  }
  for (int p = 1; p < 3; ++p) {
    for (int y = 0; y < kH / 2; ++y) std::memset(f->data[p] + y * f->linesize[p], 128, kW / 2);
  }
}

void Fill(AVFrame* f, const Rect& r, std::uint8_t luma) {
  for (int y = r.y; y < r.y + r.h; ++y) std::memset(f->data[0] + y * f->linesize[0] + r.x, luma, r.w);
}

double PsnrY(const AVFrame* a, const AVFrame* b) {
  double sse = 0;
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      const double d = a->data[0][y * a->linesize[0] + x] - b->data[0][y * b->linesize[0] + x];
      sse += d * d;
    }
  }
  return sse == 0 ? 99 : 10 * std::log10(255.0 * 255.0 * kW * kH / sse);
}

bool SameY(const AVFrame* a, const AVFrame* b, const Rect& outside) {
  for (int y = 0; y < kH; ++y) {
    for (int x = 0; x < kW; ++x) {
      const bool in = x >= outside.x && x < outside.x + outside.w && y >= outside.y && y < outside.y + outside.h;
      if (!in && a->data[0][y * a->linesize[0] + x] != b->data[0][y * b->linesize[0] + x]) return false;
    }
  }
  return true;
}

struct Step {
  Frame input;       // what was given to the encoder
  bool small = false;
  Rect changed;      // where, for a small change
};

// 60 frames: a key frame, then runs of typed keys (an 8x14 block each, one macroblock or
// two) between scrolls of the whole page; each frame encoded, every picture decoded.
struct Recording {
  std::vector<Step> steps;
  std::vector<Frame> decoded;
};

Recording EncodeAndDecode(const EncoderSettings& s) {
  Recording run;
  auto enc = H264Encoder::Open(s, kW, kH, kFps);
  EXPECT_TRUE(enc) << (enc ? "" : enc.error().Message());
  if (!enc) return run;
  std::vector<H264Encoder::Packet> packets;
  Frame f = NewFrame();
  int offset = 0, key = 0;
  for (int n = 0; n < 60; ++n) {
    Step st;
    Region changed;
    if (n == 0) {
      DrawPage(f.get(), offset);
    } else if (n % 15 < 3) {  // a scroll burst
      offset += 6;
      DrawPage(f.get(), offset);
    } else {                  // a key typed
      st.small = true;
      st.changed = Rect{16 + (key % 30) * 10, 200 + (key / 30) * 18, 8, 14};
      ++key;
      Fill(f.get(), st.changed, static_cast<std::uint8_t>(40 + key * 13 % 150));
      changed.Add(st.changed);
    }
    auto r = (*enc)->Encode(f.get(), n, n == 0, 0, st.small ? &changed : nullptr, packets);
    EXPECT_TRUE(r) << (r ? "" : r.error().Message());
    st.input = NewFrame();
    av_frame_copy(st.input.get(), f.get());
    run.steps.push_back(std::move(st));
  }
  EXPECT_TRUE((*enc)->Flush(packets));

  const AVCodec* codec = avcodec_find_decoder(AV_CODEC_ID_H264);
  EXPECT_NE(codec, nullptr);
  AVCodecContext* dec = avcodec_alloc_context3(codec);
  dec->thread_count = 1;
  EXPECT_EQ(avcodec_open2(dec, codec, nullptr), 0);
  std::map<std::int64_t, Frame> byPts;
  AVPacket* pkt = av_packet_alloc();
  auto receive = [&] {
    for (;;) {
      Frame out(av_frame_alloc());
      if (avcodec_receive_frame(dec, out.get()) != 0) break;
      byPts[out->pts] = std::move(out);
    }
  };
  for (std::size_t i = 0; i < packets.size(); ++i) {
    std::string data = i == 0 ? (*enc)->Headers() + packets[i].data : packets[i].data;
    EXPECT_EQ(av_new_packet(pkt, static_cast<int>(data.size())), 0);
    std::memcpy(pkt->data, data.data(), data.size());
    pkt->pts = packets[i].pts;
    EXPECT_EQ(avcodec_send_packet(dec, pkt), 0);
    av_packet_unref(pkt);
    receive();
  }
  avcodec_send_packet(dec, nullptr);
  receive();
  av_packet_free(&pkt);
  avcodec_free_context(&dec);
  for (int n = 0; n < 60; ++n) {
    auto it = byPts.find(n);
    run.decoded.push_back(it == byPts.end() ? nullptr : std::move(it->second));
  }
  return run;
}

TEST(H264Encoder, SmallChangesBetweenScrollsDecodeWithoutDriftAndLeaveTheRestAlone) {
  Recording run = EncodeAndDecode(EncoderSettings{});
  ASSERT_EQ(run.decoded.size(), 60u);
  // Settled small changes whose surroundings were coded again. x264 does that now and then
  // on its own (in about one run in twenty under load, to one picture), which costs bytes,
  // not picture, so a few are let pass.
  std::vector<std::size_t> recoded;
  int settled = 0;
  for (std::size_t n = 0; n < run.steps.size(); ++n) {
    ASSERT_NE(run.decoded[n], nullptr) << "frame " << n << " was not decoded";
    // Every picture stays close to what was given, after any number of switches between
    // the two kinds of settings (a reference the encoder and the decoder saw differently
    // would show here, growing from frame to frame).
    EXPECT_GT(PsnrY(run.decoded[n].get(), run.steps[n].input.get()), 30.0) << "frame " << n;
    if (run.steps[n].small) {
      // The key typed is there; and once the page has been brought to the small changes'
      // quantiser (over the first few after a scroll, which x264 codes again where it can
      // do better), nothing around a key is coded again.
      const Rect c = run.steps[n].changed;
      const Rect mbs{c.x / 16 * 16, c.y / 16 * 16, (c.x + c.w + 15) / 16 * 16 - c.x / 16 * 16,
                     (c.y + c.h + 15) / 16 * 16 - c.y / 16 * 16};
      if (n % 15 >= 10) {
        ++settled;
        if (!SameY(run.decoded[n].get(), run.decoded[n - 1].get(), mbs)) recoded.push_back(n);
      }
      const int want = run.steps[n].input->data[0][(c.y + 7) * run.steps[n].input->linesize[0] + c.x + 4];
      const int got = run.decoded[n]->data[0][(c.y + 7) * run.decoded[n]->linesize[0] + c.x + 4];
      EXPECT_NEAR(got, want, 24) << "frame " << n;
    }
  }
  EXPECT_GT(settled, 10);
  EXPECT_LE(recoded.size(), 2u) << "of " << settled << " settled small changes, these were coded around the key: "
                                << testing::PrintToString(recoded);
}

TEST(H264Encoder, TheLosslessKnobStaysLosslessForSmallChanges) {
  EncoderSettings s;
  s.qp = 0;
  Recording run = EncodeAndDecode(s);
  ASSERT_EQ(run.decoded.size(), 60u);
  for (std::size_t n = 0; n < run.steps.size(); ++n) {
    ASSERT_NE(run.decoded[n], nullptr) << "frame " << n << " was not decoded";
    EXPECT_EQ(PsnrY(run.decoded[n].get(), run.steps[n].input.get()), 99) << "frame " << n;
  }
}

}  // namespace
}  // namespace tavro::helper
