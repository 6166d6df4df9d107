#include "helper/encode/converter.h"

extern "C" {
#include <libavutil/frame.h>
#include <libavutil/opt.h>
#include <libswscale/swscale.h>
}

#include <libyuv/convert.h>
#include <libyuv/convert_from_argb.h>

#include <algorithm>
#include <cstring>

namespace tavro::helper {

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
    out_ = NewFrame(AV_PIX_FMT_YUV420P, w_, h_);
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

}  // namespace tavro::helper
