// Small FFmpeg helpers the encoders, the converter and the muxer share.
#pragma once

#include <memory>
#include <string>

struct AVFrame;

namespace tavro::helper {

struct FrameDeleter {
  void operator()(AVFrame* f) const;
};
using FramePtr = std::unique_ptr<AVFrame, FrameDeleter>;

// A frame of the pixel or sample format `fmt` with its own buffer; null when out of memory.
FramePtr NewFrame(int fmt, int w, int h);

// FFmpeg's error text.
std::string AvError(int code);

}  // namespace tavro::helper
