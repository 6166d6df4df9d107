/*
 * Wraps FFmpeg's frame allocation, release and error text for C++ callers.
 */
#include "helper/encode/ffmpeg.h"

extern "C" {
#include <libavutil/error.h>
#include <libavutil/frame.h>
}

namespace tavro::helper {

void FrameDeleter::operator()(AVFrame* f) const { av_frame_free(&f); }

FramePtr NewFrame(int fmt, int w, int h) {
  FramePtr f(av_frame_alloc());
  if (!f) return f;
  f->format = fmt;
  f->width = w;
  f->height = h;
  // Fields set above decide the buffer's size; on failure the frame is freed and null returned.
  if (av_frame_get_buffer(f.get(), 32) < 0) f.reset();
  return f;
}

std::string AvError(int code) {
  char buf[AV_ERROR_MAX_STRING_SIZE] = {};
  av_strerror(code, buf, sizeof buf);
  return buf;
}

}  // namespace tavro::helper
