#include "helper/encode/still.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>
#include <vector>

#include "helper/encode/ffmpeg.h"

namespace tavro::helper {

namespace {

// One image through one of FFmpeg's still encoders.
Result<std::string> encodeImage(AVCodecID id, const AVFrame* frame, const std::function<void(AVCodecContext*)>& tune) {
  const AVCodec* codec = avcodec_find_encoder(id);
  if (codec == nullptr) return Errorf("screenshot: no {} encoder", avcodec_get_name(id));
  AVCodecContext* ctx = avcodec_alloc_context3(codec);
  if (ctx == nullptr) return Errorf("screenshot: out of memory");
  ctx->width = frame->width;
  ctx->height = frame->height;
  ctx->pix_fmt = static_cast<AVPixelFormat>(frame->format);
  ctx->time_base = AVRational{1, 1};
  tune(ctx);
  std::string out;
  int rc = avcodec_open2(ctx, codec, nullptr);
  if (rc >= 0) rc = avcodec_send_frame(ctx, frame);
  if (rc >= 0) rc = avcodec_send_frame(ctx, nullptr);
  AVPacket* pkt = av_packet_alloc();
  while (rc >= 0 && pkt != nullptr) {
    rc = avcodec_receive_packet(ctx, pkt);
    if (rc < 0) break;
    out.append(reinterpret_cast<const char*>(pkt->data), static_cast<std::size_t>(pkt->size));
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  avcodec_free_context(&ctx);
  if (rc < 0 && rc != AVERROR_EOF) return Errorf("screenshot: {}: {}", avcodec_get_name(id), AvError(rc));
  if (out.empty()) return Errorf("screenshot: {}: no image", avcodec_get_name(id));
  return out;
}

// The BGRX image converted (and scaled, when w, h differ from its size) to fmt.
Result<FramePtr> convertStill(const std::uint8_t* bgrx, int stride, int srcW, int srcH, AVPixelFormat fmt, int w,
                              int h) {
  SwsContext* sws = sws_getContext(srcW, srcH, AV_PIX_FMT_BGR0, w, h, fmt, w == srcW && h == srcH ? SWS_POINT : SWS_AREA,
                                   nullptr, nullptr, nullptr);
  if (sws == nullptr) return Errorf("screenshot: no converter");
  FramePtr f = NewFrame(fmt, w, h);
  if (!f) {
    sws_freeContext(sws);
    return Errorf("screenshot: out of memory");
  }
  const std::uint8_t* src[1] = {bgrx};
  const int srcStride[1] = {stride};
  sws_scale(sws, src, srcStride, 0, srcH, f->data, f->linesize);
  sws_freeContext(sws);
  return f;
}

Result<std::string> jpeg(const std::uint8_t* bgrx, int stride, int srcW, int srcH, int w, int h) {
  FramePtr f = TRY(convertStill(bgrx, stride, srcW, srcH, AV_PIX_FMT_YUVJ444P, w, h));
  return encodeImage(AV_CODEC_ID_MJPEG, f.get(), [](AVCodecContext* c) {
    // Fixed quality 3 on FFmpeg's 1..31 scale: text stays sharp.
    c->flags |= AV_CODEC_FLAG_QSCALE;
    c->global_quality = FF_QP2LAMBDA * 3;
  });
}

}  // namespace

Result<Still> EncodeStill(const std::uint8_t* bgrx, int stride, int w, int h, std::size_t maxBytes) {
  Still s;
  s.w = w;
  s.h = h;
  // Eight bands of rows (an eighth of the image) encoded first tell what the whole image
  // comes to: a screen of photos or noise skips the PNG, and its JPEG is scaled at once.
  const int bandH = std::max(1, h / 64), bands = h >= 64 ? 8 : 0;
  std::vector<std::uint8_t> sample;
  if (bands > 0) {
    sample.resize(static_cast<std::size_t>(w) * 4 * bands * bandH);
    for (int b = 0; b < bands; ++b) {
      for (int y = 0; y < bandH; ++y) {
        std::memcpy(sample.data() + static_cast<std::ptrdiff_t>(b * bandH + y) * w * 4,
                    bgrx + static_cast<std::ptrdiff_t>(b * (h / bands) + y) * stride, static_cast<std::size_t>(w) * 4);
      }
    }
  }
  const double toWhole = bands > 0 ? static_cast<double>(h) / (bands * bandH) : 1;
  // Paeth prediction: screens (flat areas, text) come out several times smaller than
  // unpredicted rows, at about the same speed.
  auto png = [](const std::uint8_t* px, int pxStride, int pw, int ph) -> Result<std::string> {
    FramePtr rgb = TRY(convertStill(px, pxStride, pw, ph, AV_PIX_FMT_RGB24, pw, ph));
    return encodeImage(AV_CODEC_ID_PNG, rgb.get(), [](AVCodecContext* c) {
      c->compression_level = 6;
      av_opt_set(c->priv_data, "pred", "paeth", 0);
    });
  };
  bool tryPng = true;
  if (bands > 0) {
    const std::string part = TRY(png(sample.data(), w * 4, w, bands * bandH));
    tryPng = static_cast<double>(part.size()) * toWhole < 1.25 * static_cast<double>(maxBytes);
  }
  if (tryPng) {
    s.bytes = TRY(png(bgrx, stride, w, h));
    s.format = "png";
    if (s.bytes.size() <= maxBytes) return s;
  }
  s.format = "jpeg";
  double estimate = 0;
  if (bands > 0) {
    estimate = static_cast<double>(TRY(jpeg(sample.data(), w * 4, w, bands * bandH, w, bands * bandH)).size()) * toWhole;
  } else {
    s.bytes = TRY(jpeg(bgrx, stride, w, h, w, h));
    estimate = static_cast<double>(s.bytes.size());
  }
  // Scaled down by the square root of the overshoot (the size goes with the area), and a
  // little more, until it fits.
  double f = estimate <= static_cast<double>(maxBytes) ? 1 : std::sqrt(maxBytes / estimate) * 0.95;
  for (int round = 0;; ++round) {
    if (round > 0 || bands > 0 || f < 1) {
      if (round == 8) return Errorf("screenshot: the image does not fit in a line");
      s.w = f < 1 ? std::max(16, static_cast<int>(w * f)) & ~1 : w;
      s.h = f < 1 ? std::max(16, static_cast<int>(h * f)) & ~1 : h;
      s.bytes = TRY(jpeg(bgrx, stride, w, h, s.w, s.h));
    }
    if (s.bytes.size() <= maxBytes) return s;
    f = std::min(f, 1.0) * std::sqrt(static_cast<double>(maxBytes) / static_cast<double>(s.bytes.size())) * 0.95;
  }
}

}  // namespace tavro::helper
