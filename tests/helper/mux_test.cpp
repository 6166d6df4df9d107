// The fragmented MP4 muxer with both encoders, as a recording that is cut off: wherever the
// file ends, it decodes up to its last whole fragment, video and sound, as it stands when the
// cut falls in a fragment's media, and once the program has closed it off (what it does to
// every video it did not see finished) when the cut falls in a fragment's header, which
// FFmpeg does not open.
#include <cmath>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include <gtest/gtest.h>

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
}

#include "helper/audio/audio_source.h"
#include "helper/encode/aac_encoder.h"
#include "helper/encode/converter.h"
#include "helper/encode/x264_video_encoder.h"
#include "helper/mux/fmp4_muxer.h"
#include "recordings/fmp4.h"
#include "support/test_env.h"

namespace tavro::helper {
namespace {

constexpr int kW = 64, kH = 48, kFps = 30;

// Decoded video frames and audio samples of a file; -1 when it does not open.
struct Decoded {
  int frames = -1;
  std::int64_t samples = 0;
};

Decoded decode(const std::string& path) {
  Decoded d;
  AVFormatContext* fmt = nullptr;
  if (avformat_open_input(&fmt, path.c_str(), nullptr, nullptr) < 0) return d;
  d.frames = 0;
  if (avformat_find_stream_info(fmt, nullptr) < 0 || fmt->nb_streams != 2) {
    avformat_close_input(&fmt);
    return d;
  }
  AVCodecContext* dec[2] = {};
  for (int i = 0; i < 2; ++i) {
    const AVCodec* codec = avcodec_find_decoder(fmt->streams[i]->codecpar->codec_id);
    dec[i] = avcodec_alloc_context3(codec);
    avcodec_parameters_to_context(dec[i], fmt->streams[i]->codecpar);
    avcodec_open2(dec[i], codec, nullptr);
  }
  AVPacket* pkt = av_packet_alloc();
  AVFrame* frame = av_frame_alloc();
  auto receive = [&](int i) {
    while (avcodec_receive_frame(dec[i], frame) == 0) {
      if (i == 0) ++d.frames;
      else d.samples += frame->nb_samples;
    }
  };
  while (av_read_frame(fmt, pkt) >= 0) {
    const int i = pkt->stream_index;
    if (i < 2 && avcodec_send_packet(dec[i], pkt) >= 0) receive(i);
    av_packet_unref(pkt);
  }
  for (int i = 0; i < 2; ++i) {
    avcodec_send_packet(dec[i], nullptr);
    receive(i);
    avcodec_free_context(&dec[i]);
  }
  av_frame_free(&frame);
  av_packet_free(&pkt);
  avformat_close_input(&fmt);
  return d;
}

// The top-level boxes of the file: (start, type).
std::vector<std::pair<std::size_t, std::string>> boxes(const std::string& bytes) {
  std::vector<std::pair<std::size_t, std::string>> out;
  for (std::size_t at = 0; at + 8 <= bytes.size();) {
    const auto b = [&](std::size_t i) { return static_cast<std::uint8_t>(bytes[at + i]); };
    const std::uint32_t size = (b(0) << 24) | (b(1) << 16) | (b(2) << 8) | b(3);
    out.emplace_back(at, bytes.substr(at + 4, 4));
    if (size < 8) break;
    at += size;
  }
  return out;
}

TEST(Fmp4Muxer, AFileCutAnywherePlaysUpToItsLastWholeFragment) {
  testing::TempDir dir;
  const std::string path = dir.path() + "/take.mp4";
  // Three seconds: a moving bar over grey, and a 440 Hz tone in stereo.
  {
    EncoderSettings s;
    s.keySeconds = 1;
    auto video = X264VideoEncoder::Open(s, kW, kH, kFps);
    ASSERT_TRUE(video) << video.error().Message();
    auto audio = AacEncoder::Open(kSampleRate, 2);
    ASSERT_TRUE(audio) << audio.error().Message();
    auto mux = Fmp4Muxer::Open(path, VideoTrack{kW, kH, kFps, (*video)->Headers()}, (*audio)->Track());
    ASSERT_TRUE(mux) << mux.error().Message();
    Converter conv(kW, kH, kW, kH);
    std::vector<std::uint8_t> px(static_cast<std::size_t>(kW) * kH * 4);
    std::vector<EncodedPacket> packets;
    std::int64_t samples = 0;
    for (int f = 0; f < 3 * kFps; ++f) {
      for (int y = 0; y < kH; ++y) {
        for (int x = 0; x < kW; ++x) {
          const std::uint8_t v = (x / 8 == f % 8) ? 230 : 90;
          for (int c = 0; c < 4; ++c) px[(static_cast<std::size_t>(y) * kW + x) * 4 + c] = v;
        }
      }
      Result<AVFrame*> yuv = conv.Convert(ImageView{px.data(), kW * 4, kW, kH});
      ASSERT_TRUE(yuv);
      ASSERT_TRUE((*video)->Encode(*yuv, f, 0, nullptr, packets));
      for (const EncodedPacket& p : packets) ASSERT_TRUE((*mux)->WriteVideo(p));
      packets.clear();
      std::vector<float> sound;
      for (const std::int64_t end = (f + 1) * kSampleRate / kFps; samples < end; ++samples) {
        const float v = 0.3f * static_cast<float>(std::sin(2 * 3.14159265358979 * 440 * samples / kSampleRate));
        sound.push_back(v);
        sound.push_back(v);
      }
      ASSERT_TRUE((*audio)->Encode(sound.data(), sound.size() / 2, packets));
      for (const EncodedPacket& p : packets) ASSERT_TRUE((*mux)->WriteAudio(p));
      packets.clear();
    }
    ASSERT_TRUE((*audio)->Flush(packets));
    for (const EncodedPacket& p : packets) ASSERT_TRUE((*mux)->WriteAudio(p));
    packets.clear();
    ASSERT_TRUE((*video)->Flush(packets));
    for (const EncodedPacket& p : packets) ASSERT_TRUE((*mux)->WriteVideo(p));
    ASSERT_TRUE((*mux)->Finish());
  }
  std::ifstream in(path, std::ios::binary);
  const std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  const Decoded whole = decode(path);
  EXPECT_EQ(whole.frames, 3 * kFps);
  EXPECT_GE(whole.samples, 3 * kSampleRate - 1024);

  const auto top = boxes(bytes);
  int fragments = 0;
  for (const auto& [at, type] : top) fragments += type == "moof";
  EXPECT_GE(fragments, 3) << "a fragment at least every second";
  // Cuts inside and at the end of every box, and at every 997th byte.
  std::vector<std::size_t> cuts;
  for (std::size_t i = 0; i < top.size(); ++i) {
    const std::size_t end = i + 1 < top.size() ? top[i + 1].first : bytes.size();
    for (std::size_t at : {top[i].first + 1, top[i].first + 8, (top[i].first + end) / 2, end - 1, end}) cuts.push_back(at);
  }
  for (std::size_t at = 997; at < bytes.size(); at += 997) cuts.push_back(at);
  const std::string cutPath = dir.path() + "/cut.mp4";
  for (std::size_t cut : cuts) {
    // What the fragments wholly before the cut hold: what must play.
    int wholeFragments = 0;
    for (std::size_t i = 0; i < top.size(); ++i) {
      const std::size_t end = i + 1 < top.size() ? top[i + 1].first : bytes.size();
      if (top[i].second == "mdat" && end <= cut) ++wholeFragments;
    }
    std::ofstream(cutPath, std::ios::binary | std::ios::trunc).write(bytes.data(), static_cast<std::streamsize>(cut));
    std::string in;  // the box the cut falls in
    for (const auto& [at, type] : top) {
      if (at < cut) in = type;
    }
    SCOPED_TRACE("cut at byte " + std::to_string(cut) + " of " + std::to_string(bytes.size()) + " in a " + in +
                 ", after " + std::to_string(wholeFragments) + " whole fragments");
    const Decoded asItStands = decode(cutPath);
    if (in == "mdat" && wholeFragments > 0) {
      EXPECT_GE(asItStands.frames, std::min(whole.frames, (wholeFragments - 1) * kFps + 1)) << "plays as it stands";
    }
    ASSERT_TRUE(recordings::CloseOffFmp4(cutPath));
    const Decoded d = decode(cutPath);
    if (wholeFragments == 0) continue;
    // Each whole fragment but the last holds a second's frames (the muxer cuts at the key
    // frames, one a second).
    EXPECT_GE(d.frames, std::min(whole.frames, (wholeFragments - 1) * kFps + 1));
    EXPECT_GT(d.samples, 0) << "the sound plays too";
  }
}

}  // namespace
}  // namespace tavro::helper
