// Converts grabbed BGRX images into the yuv420p frames the video encoder takes.
#pragma once

#include "base/error.h"
#include "helper/encode/ffmpeg.h"
#include "helper/frame/frame_source.h"

struct SwsContext;

namespace tavro::helper {

// Converts grabbed BGRX images to yuv420p frames of one fixed (even) size. An image that fits
// the frame is converted pixel for pixel, never rescaled: at the top left when it is the size
// the video was made for (an odd width or height gets its last column or row repeated into
// the padding), centred on black otherwise; given what changed since the last image, only
// that is converted (rounded out to whole chroma blocks). A larger image (a window that grew)
// is scaled down to fit, its aspect kept, by a swscale context that splits each image into
// slices converted on up to `threads` threads. Owns that context and the frame it converts
// into.
// Thread contract: one thread at a time (set up and warmed on the starting thread, then the
// encoder thread's).
class Converter {
 public:
  // w, h: the video size (even); natW, natH: the size of the image the video was made for.
  Converter(int w, int h, int natW, int natH, int threads = 1)
      : w_(w), h_(h), natW_(natW), natH_(natH), threads_(threads) {}
  ~Converter();
  Converter(const Converter&) = delete;
  Converter& operator=(const Converter&) = delete;
  // The converted image, in a frame of the converter's own that the next call overwrites
  // (a fresh one when someone still holds a reference to the last).
  // damage: where img differs from the image converted last (null: anywhere).
  Result<AVFrame*> Convert(const ImageView& img, const Region* damage = nullptr);
  // The last converted frame (to hold it while the source shows nothing), or null.
  AVFrame* Last() const { return out_.get(); }
  // The last Convert was told that nothing changed: the frame is the one before it.
  bool Unchanged() const { return unchanged_; }
  // Where the last Convert changed the frame (whole chroma blocks, in the frame's
  // coordinates), or null when it converted the whole image.
  const Region* Changed() const { return changedKnown_ ? &changed_ : nullptr; }

 private:
  void clear();
  void padEdges();
  bool scaled() const { return dstW_ != srcW_ || dstH_ != srcH_; }
  Result<void> place(int w, int h);
  void convertRect(const ImageView& img, const Rect& r);
  Result<void> scale(const ImageView& img);
  int w_, h_, natW_, natH_, threads_;
  int srcW_ = 0, srcH_ = 0;  // the source size sws_ and the placement below were made for
  int dstX_ = 0, dstY_ = 0, dstW_ = 0, dstH_ = 0;  // where the image lands in the frame
  bool cleared_ = false;  // the frame's area outside the image is black
  bool kept_ = false;     // the frame holds the last image converted, at the current placement
  bool unchanged_ = false;
  bool changedKnown_ = false;
  Region changed_;
  SwsContext* sws_ = nullptr;
  FramePtr out_;
};

}  // namespace tavro::helper
