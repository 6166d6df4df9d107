/*
 * Turns interleaved float samples into AAC packets through libavcodec. Encode gathers samples in
 * one reused planar frame; each time that is full, send stamps it and hands it to the encoder, and
 * drain collects whatever packets are ready. Flush sends the short remainder and then ends the
 * stream, so it must come last.
 */
#include "helper/encode/aac_encoder.h"

extern "C" {
#include <libavcodec/avcodec.h>
}

#include <algorithm>

namespace tavro::helper {

Result<std::unique_ptr<AacEncoder>> AacEncoder::Open(int sampleRate, int channels) {
  std::unique_ptr<AacEncoder> e(new AacEncoder());
  const AVCodec* aac = avcodec_find_encoder(AV_CODEC_ID_AAC);
  if (aac == nullptr) return Errorf("encoder: no AAC encoder");
  e->ctx_ = avcodec_alloc_context3(aac);
  if (e->ctx_ == nullptr) return Errorf("encoder: out of memory");
  AVCodecContext* a = e->ctx_;
  a->sample_fmt = AV_SAMPLE_FMT_FLTP;
  a->sample_rate = sampleRate;
  av_channel_layout_default(&a->ch_layout, channels);
  a->bit_rate = channels > 1 ? 128000 : 96000;
  // One tick is one sample, which lets send count timestamps in samples.
  a->time_base = AVRational{1, sampleRate};
  // The configuration goes into the container's header (MP4 wants it there, not in-band).
  a->flags |= AV_CODEC_FLAG_GLOBAL_HEADER;
  if (const int rc = avcodec_open2(a, aac, nullptr); rc < 0) return Errorf("encoder: open aac: {}", AvError(rc));
  e->track_.sampleRate = sampleRate;
  e->track_.channels = channels;
  e->track_.frameSize = a->frame_size;
  e->track_.initialPadding = a->initial_padding;
  e->track_.bitRate = a->bit_rate;
  if (a->extradata != nullptr) {
    e->track_.headers.assign(reinterpret_cast<const char*>(a->extradata), static_cast<std::size_t>(a->extradata_size));
  }
  e->frame_.reset(av_frame_alloc());
  if (!e->frame_) return Errorf("encoder: out of memory");
  e->frame_->format = AV_SAMPLE_FMT_FLTP;
  e->frame_->nb_samples = a->frame_size;
  av_channel_layout_copy(&e->frame_->ch_layout, &a->ch_layout);
  e->frame_->sample_rate = sampleRate;
  if (av_frame_get_buffer(e->frame_.get(), 0) < 0) return Errorf("encoder: out of memory");
  return e;
}

AacEncoder::~AacEncoder() { avcodec_free_context(&ctx_); }

// Takes packets until the encoder wants more input (EAGAIN) or has ended (EOF); neither is an
// error, and out may gain nothing. Packets taken before a failure stay in out.
Result<void> AacEncoder::drain(std::vector<EncodedPacket>& out) {
  AVPacket* pkt = av_packet_alloc();
  if (pkt == nullptr) return Errorf("encoder: out of memory");
  Result<void> r = Ok();
  for (;;) {
    const int rc = avcodec_receive_packet(ctx_, pkt);
    if (rc == AVERROR(EAGAIN) || rc == AVERROR_EOF) break;
    if (rc < 0) {
      r = Errorf("encoder: {}", AvError(rc));
      break;
    }
    out.push_back(EncodedPacket{std::string(reinterpret_cast<const char*>(pkt->data), static_cast<std::size_t>(pkt->size)),
                                pkt->pts, pkt->dts, pkt->duration, (pkt->flags & AV_PKT_FLAG_KEY) != 0});
    av_packet_unref(pkt);
  }
  av_packet_free(&pkt);
  return r;
}

Result<void> AacEncoder::send(int n, std::vector<EncodedPacket>& out) {
  frame_->nb_samples = n;
  frame_->pts = pts_;
  // Advances by the samples sent, so a short last frame keeps the timeline exact.
  pts_ += n;
  if (const int rc = avcodec_send_frame(ctx_, frame_.get()); rc < 0) return Errorf("encoder: audio: {}", AvError(rc));
  fill_ = 0;
  return drain(out);
}

// Input need not match the frame size. With a frame size of 1024 and fill_ at 1000, 100 new frames
// split into 24, which complete and send the frame, and 76, which wait at its start.
Result<void> AacEncoder::Encode(const float* samples, std::size_t frames, std::vector<EncodedPacket>& out) {
  const int ch = track_.channels;
  in_ += static_cast<std::int64_t>(frames);
  while (frames > 0) {
    // The encoder may still hold a reference to the buffer sent last; writing needs a buffer of
    // our own, and samples already gathered are copied along.
    if (av_frame_make_writable(frame_.get()) < 0) return Errorf("encoder: out of memory");
    const int room = ctx_->frame_size - fill_;
    const int take = static_cast<int>(std::min<std::size_t>(frames, static_cast<std::size_t>(room)));
    // Interleaved in, one plane per channel out.
    for (int c = 0; c < ch; ++c) {
      auto* plane = reinterpret_cast<float*>(frame_->data[c]) + fill_;
      for (int i = 0; i < take; ++i) plane[i] = samples[static_cast<std::ptrdiff_t>(i) * ch + c];
    }
    fill_ += take;
    samples += static_cast<std::ptrdiff_t>(take) * ch;
    frames -= static_cast<std::size_t>(take);
    if (fill_ == ctx_->frame_size) {
      if (Result<void> r = send(fill_, out); !r) return r;
    }
  }
  return Ok();
}

// A second call does nothing. The end of stream is signalled even if the short frame failed, and
// the first error is the one returned.
Result<void> AacEncoder::Flush(std::vector<EncodedPacket>& out) {
  if (flushed_) return Ok();
  flushed_ = true;
  Result<void> r = Ok();
  if (fill_ > 0 && av_frame_make_writable(frame_.get()) >= 0) r = send(fill_, out);
  // A null frame puts the encoder into draining: it gives out its delayed packets and takes no
  // more input.
  if (avcodec_send_frame(ctx_, nullptr) >= 0) {
    if (Result<void> d = drain(out); !d && r) r = d;
  }
  return r;
}

}  // namespace tavro::helper
