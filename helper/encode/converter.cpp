#include "helper/media.h"

#include "base/task.h"
#include "helper/h264_repeat.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <libyuv/convert.h>
#include <libyuv/convert_from_argb.h>

#include <algorithm>
#include <cmath>
#include <cstring>
#include <functional>

namespace tavro::helper {

std::string AvError(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

int FrameRateFor(int w, int h, unsigned cores) {
  // Pixels a second the encoder and the conversion keep up with per two cores.
  constexpr double kPerTwoCores = 2560.0 * 1440 * 30;
  const double budget = kPerTwoCores * std::max(1u, cores / 2);
  const double pixels = static_cast<double>(w) * h;
  for (int fps : {kFps, 25, 20, 15, 12}) {
    if (pixels * fps <= budget) return fps;
  }
  return 10;
}

void FrameDeleter::operator()(AVFrame* f) const { av_frame_free(&f); }

namespace {

FramePtr newFrame(int fmt, int w, int h) {
  FramePtr f(av_frame_alloc());
  if (!f) return f;
  f->format = fmt;
  f->width = w;
  f->height = h;
  if (av_frame_get_buffer(f.get(), 32) < 0) f.reset();
  return f;
}

}  // namespace

// ---- Converter -------------------------------------------------------------------------

Converter::~Converter() { sws_freeContext(sws_); }

void Converter::clear() {
  // Black in the limited range swscale writes: Y 16, U and V 128.
  AVFrame* f = out_.get();
  for (int y = 0; y < h_; ++y) std::memset(f->data[0] + static_cast<std::ptrdiff_t>(y) * f->linesize[0], 16, w_);
  for (int p = 1; p <= 2; ++p) {
    for (int y = 0; y < h_ / 2; ++y) {
      std::memset(f->data[p] + static_cast<std::ptrdiff_t>(y) * f->linesize[p], 128, w_ / 2);
    }
  }
  cleared_ = true;
}

// An image of odd width or height shares its last chroma samples with the padding column or
// row; that column or row of luma repeats the image's edge, so the padding looks like the
// edge rather than a dark seam.
void Converter::padEdges() {
  AVFrame* f = out_.get();
  std::uint8_t* y0 = f->data[0];
  const int ls = f->linesize[0];
  if ((dstW_ & 1) != 0 && dstX_ + dstW_ < w_) {
    for (int y = dstY_; y < dstY_ + dstH_; ++y) {
      std::uint8_t* row = y0 + static_cast<std::ptrdiff_t>(y) * ls;
      row[dstX_ + dstW_] = row[dstX_ + dstW_ - 1];
    }
  }
  if ((dstH_ & 1) != 0 && dstY_ + dstH_ < h_) {
    std::memcpy(y0 + static_cast<std::ptrdiff_t>(dstY_ + dstH_) * ls + dstX_,
                y0 + static_cast<std::ptrdiff_t>(dstY_ + dstH_ - 1) * ls + dstX_,
                static_cast<std::size_t>(dstW_ + ((dstW_ & 1) != 0 && dstX_ + dstW_ < w_ ? 1 : 0)));
  }
}

// An image converted pixel for pixel goes through libyuv, which converts any rectangle in
// place (so that only what changed is converted) and is faster than swscale for this; only a
// scaled image goes through swscale.
Result<AVFrame*> Converter::Convert(const ImageView& img, const Region* damage) {
  if (img.w != srcW_ || img.h != srcH_ || (!scaled() && sws_ != nullptr) || (scaled() && sws_ == nullptr)) {
    TRY(place(img.w, img.h));
  }
  // One frame, reused: the encoder copies what it is given, so the same buffer serves every
  // frame (no 3 MB allocation, and its page faults, per frame at 1080p), and it keeps the
  // last picture, so that only what changed needs converting.
  if (!out_ || av_frame_is_writable(out_.get()) == 0) {
    out_ = newFrame(AV_PIX_FMT_YUV420P, w_, h_);
    if (!out_) return Errorf("encoder: out of memory for a frame");
    cleared_ = false;
    kept_ = false;
  }
  if (!cleared_ && (dstW_ < w_ || dstH_ < h_)) clear();
  unchanged_ = false;
  changedKnown_ = false;
  changed_.Clear();
  if (scaled()) {
    TRY(scale(img));
  } else if (damage != nullptr && kept_) {
    unchanged_ = damage->Empty();
    changedKnown_ = true;
    for (const Rect& r : damage->Rects()) {
      const Rect c = ToChromaBlocks(r, img.w, img.h);
      convertRect(img, c);
      // The padding column or row repeats the image's edge: it changes with it.
      changed_.Add(Rect{dstX_ + c.x, dstY_ + c.y, c.w + 1, c.h + 1});
    }
  } else {
    convertRect(img, Rect{0, 0, img.w, img.h});
  }
  kept_ = true;
  if (((dstW_ | dstH_) & 1) != 0) padEdges();
  return out_.get();
}

Result<void> Converter::place(int w, int h) {
  sws_freeContext(sws_);
  sws_ = nullptr;
  kept_ = false;
  cleared_ = false;
  srcW_ = w;
  srcH_ = h;
  // Placement: pixel for pixel whenever the image fits; scaled down, aspect kept, when not.
  dstW_ = w;
  dstH_ = h;
  if (w > w_ || h > h_) {
    const double s = std::min(static_cast<double>(w_) / w, static_cast<double>(h_) / h);
    dstW_ = std::clamp(static_cast<int>(w * s), 2, w_);
    dstH_ = std::clamp(static_cast<int>(h * s), 2, h_);
  }
  const bool natural = w == natW_ && h == natH_;
  // Offsets stay even so that the chroma planes line up with the luma.
  dstX_ = natural ? 0 : ((w_ - dstW_) / 2) & ~1;
  dstY_ = natural ? 0 : ((h_ - dstH_) / 2) & ~1;
  if (!scaled()) return Ok();
  // The options API, because sws_getContext has no way to ask for slice threads.
  sws_ = sws_alloc_context();
  if (sws_ == nullptr) return Errorf("encoder: out of memory for a converter");
  av_opt_set_int(sws_, "srcw", w, 0);
  av_opt_set_int(sws_, "srch", h, 0);
  av_opt_set_int(sws_, "src_format", AV_PIX_FMT_BGR0, 0);
  av_opt_set_int(sws_, "dstw", dstW_, 0);
  av_opt_set_int(sws_, "dsth", dstH_, 0);
  av_opt_set_int(sws_, "dst_format", AV_PIX_FMT_YUV420P, 0);
  // Down, with area averaging, which keeps text legible.
  av_opt_set_int(sws_, "sws_flags", SWS_AREA, 0);
  av_opt_set_int(sws_, "threads", std::max(1, threads_), 0);
  if (sws_init_context(sws_, nullptr, nullptr) < 0) {
    sws_freeContext(sws_);
    sws_ = nullptr;
    return Errorf("encoder: no converter for {}x{}", w, h);
  }
  return Ok();
}

// The rectangle r of the image (even x and y) into its place in the frame.
void Converter::convertRect(const ImageView& img, const Rect& r) {
  if (r.empty()) return;
  AVFrame* f = out_.get();
  const int x = dstX_ + r.x, y = dstY_ + r.y;
  libyuv::ARGBToI420(img.data + static_cast<std::ptrdiff_t>(r.y) * img.stride + static_cast<std::ptrdiff_t>(r.x) * 4,
                     img.stride, f->data[0] + static_cast<std::ptrdiff_t>(y) * f->linesize[0] + x, f->linesize[0],
                     f->data[1] + static_cast<std::ptrdiff_t>(y / 2) * f->linesize[1] + x / 2, f->linesize[1],
                     f->data[2] + static_cast<std::ptrdiff_t>(y / 2) * f->linesize[2] + x / 2, f->linesize[2], r.w,
                     r.h);
}

Result<void> Converter::scale(const ImageView& img) {
  // The grabbed image as a source frame. It gets a buffer that frees nothing, so that
  // swscale references the image where it is instead of copying it into a buffer of its own.
  FramePtr src(av_frame_alloc());
  if (!src) return Errorf("encoder: out of memory for a frame");
  src->format = AV_PIX_FMT_BGR0;
  src->width = img.w;
  src->height = img.h;
  src->data[0] = img.data;
  src->linesize[0] = img.stride;
  src->buf[0] = av_buffer_create(src->data[0], static_cast<std::size_t>(img.stride) * img.h,
                                 [](void*, std::uint8_t*) {}, nullptr, AV_BUFFER_FLAG_READONLY);
  if (src->buf[0] == nullptr) return Errorf("encoder: out of memory for a frame");
  // The image's place in the frame, as a frame of its own that shares the buffer.
  FramePtr dst(av_frame_alloc());
  if (!dst || av_frame_ref(dst.get(), out_.get()) < 0) return Errorf("encoder: out of memory for a frame");
  dst->width = dstW_;
  dst->height = dstH_;
  dst->data[0] += static_cast<std::ptrdiff_t>(dstY_) * dst->linesize[0] + dstX_;
  for (int p = 1; p <= 2; ++p) dst->data[p] += static_cast<std::ptrdiff_t>(dstY_ / 2) * dst->linesize[p] + dstX_ / 2;
  const int rc = sws_scale_frame(sws_, dst.get(), src.get());
  if (rc < 0) return Errorf("encoder: convert: {}", AvError(rc));
  return Ok();
}

// ---- Mp4Writer -------------------------------------------------------------------------

Result<std::unique_ptr<Mp4Writer>> Mp4Writer::Open(const Options& o) {
  std::unique_ptr<Mp4Writer> m(new Mp4Writer());
  int rc = avformat_alloc_output_context2(&m->fmt_, nullptr, "mp4", o.path.c_str());
  if (rc < 0 || m->fmt_ == nullptr) return Errorf("encoder: mp4 muxer: {}", AvError(rc));
  // Video waits at most 0.3 s for audio in the interleaver, so fragments leave promptly.
  m->fmt_->max_interleave_delta = 300000;
  // Every finished fragment goes to the file at once, not when the I/O buffer fills.
  m->fmt_->flags |= AVFMT_FLAG_FLUSH_PACKETS;

  m->fps_ = o.fps;
  m->keyEvery_ = std::max(1, o.video.keySeconds) * o.fps;
  m->venc_ = TRY(H264Encoder::Open(o.video, o.w, o.h, o.fps));
  if (auto rep = std::make_unique<H264Repeat>(m->venc_->Headers()); rep->Usable()) {
    m->repeat_ = std::move(rep);
  } else {
    StdLogf("helper: the encoder's stream does not allow repeated pictures: every frame is encoded");
  }
  AVStream* vs = avformat_new_stream(m->fmt_, nullptr);
  if (vs == nullptr) return Errorf("encoder: no video stream");
  vs->time_base = AVRational{1, o.fps};
  vs->avg_frame_rate = AVRational{o.fps, 1};
  AVCodecParameters* par = vs->codecpar;
  par->codec_type = AVMEDIA_TYPE_VIDEO;
  par->codec_id = AV_CODEC_ID_H264;
  par->width = o.w;
  par->height = o.h;
  par->format = AV_PIX_FMT_YUV420P;
  const std::string& headers = m->venc_->Headers();
  par->extradata = static_cast<std::uint8_t*>(av_mallocz(headers.size() + AV_INPUT_BUFFER_PADDING_SIZE));
  if (par->extradata == nullptr) return Errorf("encoder: out of memory");
  std::memcpy(par->extradata, headers.data(), headers.size());
  par->extradata_size = static_cast<int>(headers.size());

  if (o.audio) {
    const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (aac == nullptr) return Errorf("encoder: no AAC encoder");
    m->aenc_ = avcodec_alloc_context3(aac);
    AVCodecContext* a = m->aenc_;
    a->sample_fmt = AV_SAMPLE_FMT_FLTP;
    a->sample_rate = kSampleRate;
    av_channel_layout_default(&a->ch_layout, 1);
    a->bit_rate = 96000;
    a->time_base = AVRational{1, kSampleRate};
    if ((m->fmt_->oformat->flags & AVFMT_GLOBALHEADER) != 0) a->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if ((rc = avcodec_open2(a, aac, nullptr)) < 0) return Errorf("encoder: open aac: {}", AvError(rc));
    AVStream* as = avformat_new_stream(m->fmt_, nullptr);
    if (as == nullptr) return Errorf("encoder: no audio stream");
    as->time_base = a->time_base;
    avcodec_parameters_from_context(as->codecpar, a);
    m->afr_.reset(av_frame_alloc());
    m->afr_->format = AV_SAMPLE_FMT_FLTP;
    m->afr_->nb_samples = a->frame_size;
    av_channel_layout_copy(&m->afr_->ch_layout, &a->ch_layout);
    m->afr_->sample_rate = kSampleRate;
    if (av_frame_get_buffer(m->afr_.get(), 0) < 0) return Errorf("encoder: out of memory");
  }

  if ((rc = avio_open(&m->fmt_->pb, o.path.c_str(), AVIO_FLAG_WRITE)) < 0) {
    return Errorf("output: cannot open \"{}\": {}", o.path, AvError(rc));
  }
  AVDictionary* opts = nullptr;
  // A fragment at every key frame and at least every second: a file cut off by a kill
  // still plays up to its last fragment.
  av_dict_set(&opts, "movflags", "frag_keyframe+empty_moov+default_base_moof", 0);
  av_dict_set(&opts, "frag_duration", "1000000", 0);
  rc = avformat_write_header(m->fmt_, &opts);
  av_dict_free(&opts);
  if (rc < 0) return Errorf("output: write header: {}", AvError(rc));
  avio_flush(m->fmt_->pb);
  if (m->fmt_->pb->error < 0) return Errorf("output: write header: {}", AvError(m->fmt_->pb->error));
  m->headerWritten_ = true;
  return m;
}

Mp4Writer::~Mp4Writer() {
  avcodec_free_context(&aenc_);
  if (fmt_ != nullptr) {
    if (fmt_->pb != nullptr) avio_closep(&fmt_->pb);
    avformat_free_context(fmt_);
  }
}

// The audio encoder's packets into the file.
Result<void> Mp4Writer::drain(AVCodecContext* enc, int streamIndex) {
  AVPacket* pkt = av_packet_alloc();
  if (pkt == nullptr) return Errorf("encoder: out of memory");
  Result<void> out = Ok();
  for (;;) {
    int rc = avcodec_receive_packet(enc, pkt);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
    if (rc < 0) {
      out = Errorf("encoder: {}", AvError(rc));
      break;
    }
    av_packet_rescale_ts(pkt, enc->time_base, fmt_->streams[streamIndex]->time_base);
    pkt->stream_index = streamIndex;
    rc = av_interleaved_write_frame(fmt_, pkt);
    if (rc < 0) {
      out = Errorf("output: write: {}", AvError(rc));
      break;
    }
  }
  av_packet_free(&pkt);
  return out;
}

// The encoder's pictures into the file, each followed by the repeats that go after it.
Result<void> Mp4Writer::writePictures(std::vector<H264Encoder::Packet>& pictures) {
  for (H264Encoder::Packet& p : pictures) {
    // The encoder's picture, its frame numbers following the repeats written before it.
    if (repeat_ && !repeat_->Rewrite(p.data)) {
      // Not a stream repeats can go into after all: from here on every frame is encoded.
      // (Nothing was inserted yet unless an earlier picture was rewritten, and pictures
      // of one stream all look alike.)
      StdLogf("helper: an encoded picture the repeated-picture writer cannot follow: every frame is encoded");
      repeat_.reset();
    }
    AVPacket* pkt = av_packet_alloc();
    if (pkt == nullptr || av_new_packet(pkt, static_cast<int>(p.data.size())) < 0) {
      av_packet_free(&pkt);
      return Errorf("encoder: out of memory");
    }
    std::memcpy(pkt->data, p.data.data(), p.data.size());
    pkt->pts = p.pts;
    pkt->dts = p.dts;
    pkt->duration = 1;
    if (p.key) pkt->flags |= AV_PKT_FLAG_KEY;
    av_packet_rescale_ts(pkt, AVRational{1, fps_}, fmt_->streams[0]->time_base);
    pkt->stream_index = 0;
    const int rc = av_interleaved_write_frame(fmt_, pkt);
    av_packet_free(&pkt);
    if (rc < 0) return Errorf("output: write: {}", AvError(rc));
    ++encoded_;
    TRY(writeRepeats());
  }
  pictures.clear();
  return Ok();
}

// Repeats go right after the encoder's picture they repeat, which the encoder may still hold.
Result<void> Mp4Writer::writeRepeats() {
  while (!repeats_.empty() && repeats_.front().after < encoded_ && repeat_) {
    const std::string nal = repeat_->Repeat();
    AVPacket* pkt = av_packet_alloc();
    if (pkt == nullptr || av_new_packet(pkt, static_cast<int>(nal.size())) < 0) {
      av_packet_free(&pkt);
      return Errorf("encoder: out of memory");
    }
    std::memcpy(pkt->data, nal.data(), nal.size());
    pkt->pts = pkt->dts = repeats_.front().pts;
    pkt->duration = 1;
    repeats_.pop_front();
    av_packet_rescale_ts(pkt, AVRational{1, fps_}, fmt_->streams[0]->time_base);
    pkt->stream_index = 0;
    const int rc = av_interleaved_write_frame(fmt_, pkt);
    av_packet_free(&pkt);
    if (rc < 0) return Errorf("output: write: {}", AvError(rc));
  }
  return Ok();
}

Result<void> Mp4Writer::WriteVideo(AVFrame* f, std::int64_t pts, double lag, const Region* changed) {
  // A key frame at least every keySeconds of the file, repeats counted: the encoder counts
  // only the frames it is given.
  const bool key = pts - lastKey_ >= keyEvery_;
  if (key) lastKey_ = pts;
  TRY(venc_->Encode(f, pts, key, lag, changed, pictures_));
  ++sent_;
  ++videoFrames_;
  return writePictures(pictures_);
}

Result<bool> Mp4Writer::WriteRepeat(std::int64_t pts) {
  if (!repeat_ || sent_ == 0 || pts - lastKey_ >= keyEvery_) return false;
  repeats_.push_back(Repeat{sent_ - 1, pts});
  ++videoFrames_;
  ++repeated_;
  TRY(writeRepeats());
  return true;
}

Result<void> Mp4Writer::sendAudioFrame(int n) {
  afr_->nb_samples = n;
  afr_->pts = audioPts_;
  audioPts_ += n;
  int rc = avcodec_send_frame(aenc_, afr_.get());
  if (rc < 0) return Errorf("encoder: audio: {}", AvError(rc));
  TRY(drain(aenc_, 1));
  afrFill_ = 0;
  return Ok();
}

Result<void> Mp4Writer::WriteAudio(const float* samples, std::size_t n) {
  if (aenc_ == nullptr) return Ok();
  audioIn_ += static_cast<std::int64_t>(n);
  while (n > 0) {
    if (av_frame_make_writable(afr_.get()) < 0) return Errorf("encoder: out of memory");
    const int room = aenc_->frame_size - afrFill_;
    const int take = static_cast<int>(std::min<std::size_t>(n, static_cast<std::size_t>(room)));
    std::memcpy(reinterpret_cast<float*>(afr_->data[0]) + afrFill_, samples, sizeof(float) * take);
    afrFill_ += take;
    samples += take;
    n -= static_cast<std::size_t>(take);
    if (afrFill_ == aenc_->frame_size) TRY(sendAudioFrame(afrFill_));
  }
  return Ok();
}

Result<void> Mp4Writer::Finish() {
  if (finished_) return Ok();
  finished_ = true;
  Result<void> out = Ok();
  auto keep = [&](Result<void> r) {
    if (!r && out) out = r;
  };
  if (aenc_ != nullptr && afrFill_ > 0 && av_frame_make_writable(afr_.get()) >= 0) keep(sendAudioFrame(afrFill_));
  if (Result<void> r = venc_->Flush(pictures_); r) {
    keep(writePictures(pictures_));
  } else {
    keep(r);
  }
  if (aenc_ != nullptr && avcodec_send_frame(aenc_, nullptr) >= 0) keep(drain(aenc_, 1));
  int rc = av_write_trailer(fmt_);
  if (rc < 0) keep(Errorf("output: write trailer: {}", AvError(rc)));
  rc = avio_closep(&fmt_->pb);
  if (rc < 0) keep(Errorf("output: close: {}", AvError(rc)));
  return out;
}

// ---- Stills ----------------------------------------------------------------------------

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
  FramePtr f = newFrame(fmt, w, h);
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
