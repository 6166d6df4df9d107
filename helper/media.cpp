/*
 * Turns BGRX images and mono float samples into a fragmented MP4 through FFmpeg, and a single
 * image into PNG bytes. A picture passes through Convert, whose yuv420p frame is the format
 * WriteVideo sends to libx264, while samples gather in one reused AAC frame until it is full. Both
 * encoders are emptied by drain, which moves packets to the muxer's time base and hands them to
 * one shared interleaver. Open has to set up encoders and streams before it writes the header, and
 * Finish has to flush the encoders before the trailer.
 */
#include "helper/media.h"

extern "C" {
#include <libavcodec/avcodec.h>
#include <libavformat/avformat.h>
#include <libavutil/imgutils.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <algorithm>
#include <cstring>

namespace tavro::helper {

std::string AvError(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

void FrameDeleter::operator()(AVFrame* f) const { av_frame_free(&f); }

namespace {

// Format and size must be set before av_frame_get_buffer, which derives the planes from them.
// Either failing allocation gives a null pointer, so callers have one case to check. Rows may be
// padded for alignment: use linesize, not the width, to step through them.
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

Result<AVFrame*> Converter::Convert(const ImageView& img) {
  // The context is tied to one source size, so a resized source rebuilds it. A failed rebuild
  // leaves sws_ null, which makes the next call try again even though srcW_ and srcH_ already hold
  // the new size.
  if (sws_ == nullptr || img.w != srcW_ || img.h != srcH_) {
    sws_freeContext(sws_);
    srcW_ = img.w;
    srcH_ = img.h;
    // The options API, because sws_getContext has no way to ask for slice threads.
    sws_ = sws_alloc_context();
    if (sws_ == nullptr) return Errorf("encoder: out of memory for a converter");
    av_opt_set_int(sws_, "srcw", img.w, 0);
    av_opt_set_int(sws_, "srch", img.h, 0);
    av_opt_set_int(sws_, "src_format", AV_PIX_FMT_BGR0, 0);
    av_opt_set_int(sws_, "dstw", w_, 0);
    av_opt_set_int(sws_, "dsth", h_, 0);
    av_opt_set_int(sws_, "dst_format", AV_PIX_FMT_YUV420P, 0);
    av_opt_set_int(sws_, "sws_flags", SWS_BILINEAR, 0);
    // At least 1, because swscale takes 0 as a request to choose the thread count itself.
    av_opt_set_int(sws_, "threads", std::max(1, threads_), 0);
    if (sws_init_context(sws_, nullptr, nullptr) < 0) {
      sws_freeContext(sws_);
      sws_ = nullptr;
      return Errorf("encoder: no converter for {}x{}", img.w, img.h);
    }
  }
  // One frame, reused: the encoder copies what it is given, so the same buffer serves every
  // frame (no 3 MB allocation, and its page faults, per frame at 1080p).
  if (!out_ || av_frame_is_writable(out_.get()) == 0) {
    // This drops only the converter's own reference; whoever still holds the old buffer keeps its
    // pixels unchanged.
    out_ = newFrame(AV_PIX_FMT_YUV420P, w_, h_);
    if (!out_) return Errorf("encoder: out of memory for a frame");
  }
  // The grabbed image as a source frame. It gets a buffer that frees nothing, so that
  // swscale references the image where it is instead of copying it into a buffer of its own.
  FramePtr src(av_frame_alloc());
  if (!src) return Errorf("encoder: out of memory for a frame");
  src->format = AV_PIX_FMT_BGR0;
  src->width = img.w;
  src->height = img.h;
  src->data[0] = const_cast<std::uint8_t*>(img.data);
  src->linesize[0] = img.stride;
  // The size counts whole rows with their padding: a stride of 7680 and 1080 rows make 8294400
  // bytes. The cast comes first so that the product is computed in size_t, not int. The pixels
  // stay the caller's and have to remain valid until the conversion returns.
  src->buf[0] = av_buffer_create(src->data[0], static_cast<std::size_t>(img.stride) * img.h,
                                 [](void*, std::uint8_t*) {}, nullptr, AV_BUFFER_FLAG_READONLY);
  if (src->buf[0] == nullptr) return Errorf("encoder: out of memory for a frame");
  const int rc = sws_scale_frame(sws_, out_.get(), src.get());
  if (rc < 0) return Errorf("encoder: convert: {}", AvError(rc));
  return out_.get();
}

// ---- Mp4Writer -------------------------------------------------------------------------

Result<std::unique_ptr<Mp4Writer>> Mp4Writer::Open(const Options& o) {
  // Owned from the start, so each early return below lets the destructor release whatever has been
  // set up so far.
  std::unique_ptr<Mp4Writer> m(new Mp4Writer());
  int rc = avformat_alloc_output_context2(&m->fmt_, nullptr, "mp4", o.path.c_str());
  if (rc < 0 || m->fmt_ == nullptr) return Errorf("encoder: mp4 muxer: {}", AvError(rc));
  // Video waits at most 0.3 s for audio in the interleaver, so fragments leave promptly.
  m->fmt_->max_interleave_delta = 300000;
  // Every finished fragment goes to the file at once, not when the I/O buffer fills.
  m->fmt_->flags |= AVFMT_FLAG_FLUSH_PACKETS;

  const AVCodec* x264 = avcodec_find_encoder_by_name("libx264");
  if (x264 == nullptr) return Errorf("encoder: libx264 is not available");
  m->venc_ = avcodec_alloc_context3(x264);
  AVCodecContext* v = m->venc_;
  v->width = o.w;
  v->height = o.h;
  // One tick is one frame, which is why WriteVideo's pts counts in 1/30 s.
  v->time_base = AVRational{1, kFps};
  v->framerate = AVRational{kFps, 1};
  v->pix_fmt = AV_PIX_FMT_YUV420P;
  // A key frame at least every 60 frames, which is 2 s at 30 fps.
  v->gop_size = 2 * kFps;
  // The parameter sets then go into the context's extradata instead of the stream. The flag must
  // be set before avcodec_open2, and the parameters copied to the stream after it, or the MP4
  // header would lack them.
  if ((m->fmt_->oformat->flags & AVFMT_GLOBALHEADER) != 0) v->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  av_opt_set(v->priv_data, "preset", o.preset.c_str(), 0);
  av_opt_set(v->priv_data, "crf", "23", 0);
  if ((rc = avcodec_open2(v, x264, nullptr)) < 0) return Errorf("encoder: open libx264: {}", AvError(rc));
  // The video stream is created first and so has index 0, the sound index 1; WriteVideo,
  // sendAudioFrame and Finish pass these numbers to drain as constants.
  AVStream* vs = avformat_new_stream(m->fmt_, nullptr);
  if (vs == nullptr) return Errorf("encoder: no video stream");
  vs->time_base = v->time_base;
  avcodec_parameters_from_context(vs->codecpar, v);

  if (o.audio) {
    const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
    if (aac == nullptr) return Errorf("encoder: no AAC encoder");
    m->aenc_ = avcodec_alloc_context3(aac);
    AVCodecContext* a = m->aenc_;
    a->sample_fmt = AV_SAMPLE_FMT_FLTP;
    a->sample_rate = kSampleRate;
    av_channel_layout_default(&a->ch_layout, 1);
    a->bit_rate = 96000;
    // One tick is one sample, so audio timestamps are plain sample counts.
    a->time_base = AVRational{1, kSampleRate};
    if ((m->fmt_->oformat->flags & AVFMT_GLOBALHEADER) != 0) a->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
    if ((rc = avcodec_open2(a, aac, nullptr)) < 0) return Errorf("encoder: open aac: {}", AvError(rc));
    AVStream* as = avformat_new_stream(m->fmt_, nullptr);
    if (as == nullptr) return Errorf("encoder: no audio stream");
    as->time_base = a->time_base;
    avcodec_parameters_from_context(as->codecpar, a);
    m->afr_.reset(av_frame_alloc());
    m->afr_->format = AV_SAMPLE_FMT_FLTP;
    // frame_size is known only once the encoder is open. The buffer allocated below holds exactly
    // one full encoder frame.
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
  // In microseconds. Key frames can be 2 s apart, so this limit is what cuts fragments between
  // them.
  av_dict_set(&opts, "frag_duration", "1000000", 0);
  rc = avformat_write_header(m->fmt_, &opts);
  av_dict_free(&opts);
  if (rc < 0) return Errorf("output: write header: {}", AvError(rc));
  // The header may still sit in the I/O buffer. Flushing it and looking at the stored error makes
  // a full disk fail here, before any recording starts.
  avio_flush(m->fmt_->pb);
  if (m->fmt_->pb->error < 0) return Errorf("output: write header: {}", AvError(m->fmt_->pb->error));
  m->headerWritten_ = true;
  return m;
}

// After Finish pb is already null, so the file is not closed twice. Without Finish no trailer is
// written and packets still queued in the interleaver are dropped. avformat_free_context does not
// close pb, hence the separate step before it.
Mp4Writer::~Mp4Writer() {
  avcodec_free_context(&venc_);
  avcodec_free_context(&aenc_);
  if (fmt_ != nullptr) {
    if (fmt_->pb != nullptr) avio_closep(&fmt_->pb);
    avformat_free_context(fmt_);
  }
}

// Takes packets until the encoder wants more input (EAGAIN) or, after a flush, has no more (EOF);
// both are normal ends. An encoder may hold frames back, so one call can write no packet or
// several.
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
    // Writing the header may have replaced the stream's time base. If it became 1/15360, pts 3 in
    // 1/30 s turns into 3 * 512 = 1536.
    av_packet_rescale_ts(pkt, enc->time_base, fmt_->streams[streamIndex]->time_base);
    pkt->stream_index = streamIndex;
    // This takes over the packet's data and leaves pkt blank, so the loop can reuse it.
    rc = av_interleaved_write_frame(fmt_, pkt);
    if (rc < 0) {
      out = Errorf("output: write: {}", AvError(rc));
      break;
    }
  }
  av_packet_free(&pkt);
  return out;
}

Result<void> Mp4Writer::WriteVideo(AVFrame* f, std::int64_t pts) {
  f->pts = pts;
  int rc = avcodec_send_frame(venc_, f);
  if (rc < 0) return Errorf("encoder: video: {}", AvError(rc));
  // Counts frames the encoder accepted, not packets that reached the file.
  ++videoFrames_;
  return drain(venc_, 0);
}

Result<void> Mp4Writer::sendAudioFrame(int n) {
  afr_->nb_samples = n;
  // The pts is the number of samples sent before this frame: with 1024 per frame it runs 0, 1024,
  // 2048.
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
  // Includes samples still waiting in afr_, so this can be ahead of audioPts_ by part of a frame.
  audioIn_ += static_cast<std::int64_t>(n);
  while (n > 0) {
    // The encoder may still reference the last buffer. In that case this moves the frame to a new
    // one and copies the content, so samples already gathered survive.
    if (av_frame_make_writable(afr_.get()) < 0) return Errorf("encoder: out of memory");
    // With a frame size of 1024 and 700 samples waiting, 1000 new ones are split: 324 complete the
    // frame, which is sent, and 676 start the next.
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

// Every step runs even when an earlier one failed, so the file still gets closed; the first error
// is the one returned. A second call does nothing and returns Ok.
Result<void> Mp4Writer::Finish() {
  if (finished_) return Ok();
  finished_ = true;
  Result<void> out = Ok();
  auto keep = [&](Result<void> r) {
    if (!r && out) out = r;
  };
  // The last, partly filled frame must go in before the null frame below, after which the encoder
  // accepts no more input.
  if (aenc_ != nullptr && afrFill_ > 0 && av_frame_make_writable(afr_.get()) >= 0) keep(sendAudioFrame(afrFill_));
  if (avcodec_send_frame(venc_, nullptr) >= 0) keep(drain(venc_, 0));
  if (aenc_ != nullptr && avcodec_send_frame(aenc_, nullptr) >= 0) keep(drain(aenc_, 1));
  // Also writes out packets the interleaver still holds, so both encoders have to be drained by
  // now.
  int rc = av_write_trailer(fmt_);
  if (rc < 0) keep(Errorf("output: write trailer: {}", AvError(rc)));
  rc = avio_closep(&fmt_->pb);
  if (rc < 0) keep(Errorf("output: close: {}", AvError(rc)));
  return out;
}

// ---- PNG -------------------------------------------------------------------------------

Result<std::string> EncodePng(const std::uint8_t* bgrx, int stride, int w, int h) {
  // Source and target have the same size, so nothing is scaled: the channels are reordered and the
  // unused fourth byte is dropped.
  SwsContext* sws = sws_getContext(w, h, AV_PIX_FMT_BGR0, w, h, AV_PIX_FMT_RGB24, SWS_POINT, nullptr, nullptr, nullptr);
  if (sws == nullptr) return Errorf("screenshot: no converter");
  FramePtr rgb = newFrame(AV_PIX_FMT_RGB24, w, h);
  if (!rgb) {
    sws_freeContext(sws);
    return Errorf("screenshot: out of memory");
  }
  const std::uint8_t* src[1] = {bgrx};
  const int srcStride[1] = {stride};
  sws_scale(sws, src, srcStride, 0, h, rgb->data, rgb->linesize);
  sws_freeContext(sws);

  const AVCodec* png = avcodec_find_encoder(AV_CODEC_ID_PNG);
  if (png == nullptr) return Errorf("screenshot: no PNG encoder");
  AVCodecContext* ctx = avcodec_alloc_context3(png);
  ctx->width = w;
  ctx->height = h;
  ctx->pix_fmt = AV_PIX_FMT_RGB24;
  ctx->time_base = AVRational{1, 1};
  ctx->compression_level = 3;  // fast; stills of screens compress well anyway
  std::string out;
  int rc = avcodec_open2(ctx, png, nullptr);
  if (rc >= 0) rc = avcodec_send_frame(ctx, rgb.get());
  // The null frame ends the input, so the loop below finishes with EOF instead of EAGAIN, which
  // would count as an error.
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
  if (rc < 0 && rc != AVERROR_EOF) return Errorf("screenshot: png: {}", AvError(rc));
  // Also catches a failed packet allocation, where the loop never ran and rc is not negative.
  if (out.empty()) return Errorf("screenshot: png: no image");
  return out;
}

}  // namespace tavro::helper
