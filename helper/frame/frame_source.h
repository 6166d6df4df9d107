// Where frames come from. A frame source grabs its target's current image together with the
// pointer as it was at that moment; everything that happens to a frame afterwards (the
// 30 fps frame clock, the pointer overlay, conversion, the encoder and the muxer) knows
// nothing of X11. The X11 grab (x11_capture.h) is one source; a portal (PipeWire) stream
// (portal_source.h) is another implementation of the same interface.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "helper/frame/region.h"

namespace tavro::helper {

// The target is gone for good (the window was closed, the display's server went away): the
// take ends.
inline constexpr ErrorKind kTargetGone{"target gone"};
// The desktop ended the share (its sharing indicator, or the compositor closed the stream):
// the recording is finished as on "stop".
inline constexpr ErrorKind kShareEnded{"screen share ended"};
// The target cannot be seen for now (a window off the screen or unmapped, a display that is
// not on the screen): the recording holds its last frame and the source is asked again.
inline constexpr ErrorKind kTargetHidden{"target hidden"};

// A grabbed image in BGRX (32 bits per pixel, little-endian 0xXXRRGGBB). The pixels belong to
// the source's slot; whoever holds the slot may draw the frame's pointer on them (and nothing
// else: a source that updates slots in place puts those pixels back on the slot's next grab).
struct ImageView {
  std::uint8_t* data = nullptr;
  int stride = 0;
  int w = 0, h = 0;
};

// A pointer image: premultiplied ARGB (0xAARRGGBB), row after row, as XFixes and the
// portal's cursor metadata both deliver it.
struct CursorImage {
  int w = 0, h = 0;
  int hotX = 0, hotY = 0;  // the hot spot inside the image
  std::vector<std::uint32_t> argb;
};

// A mouse button press, shown on the frames that follow it as a ring that widens and fades:
// where the pointer was (the frame's pixels) and how long before the frame it came.
struct Click {
  int x = 0, y = 0;
  double age = 0;  // seconds, 0 up to kClickRingSeconds
};
inline constexpr double kClickRingSeconds = 0.4;
// The ring's outer radius at its widest, in pixels.
inline constexpr int kClickRingRadius = 22;

// The square a click's ring may cover at any age (the overlay draws inside it).
inline Rect ClickRingBounds(const Click& c) {
  const int r = kClickRingRadius + 1;
  return Rect{c.x - r, c.y - r, 2 * r + 1, 2 * r + 1};
}

// The pointer on one frame. No image: nothing to draw (hidden, blank, or on another screen).
// Clicks: the presses of the last kClickRingSeconds, oldest first, when the source reports
// them and the start command asked for them; drawn with the pointer, under it.
struct PointerState {
  std::shared_ptr<const CursorImage> image;
  int x = 0, y = 0;  // the hot spot, in the frame's pixels (may lie outside the frame)
  std::vector<Click> clicks;
};

// Where the pointer and its click rings are drawn on a w x h frame: what the overlay changes.
inline Region OverlayArea(const PointerState& p, int w, int h) {
  Region out;
  if (p.image) out.Add(Clip(Rect{p.x - p.image->hotX, p.y - p.image->hotY, p.image->w, p.image->h}, w, h));
  for (const Click& c : p.clicks) {
    if (Rect r = Clip(ClickRingBounds(c), w, h); !r.empty()) out.Add(r);
  }
  return out;
}

struct SourceFrame {
  ImageView image;  // always the whole current image
  PointerState pointer;
  // Where the image differs from the one the previous Grab gave (in whatever slot), the
  // pointer aside. Nullopt: anywhere (the first grab, a new size, a periodic refresh, or a
  // source that does not know).
  std::optional<Region> damage;
};

// Thread contract: Grab and Slots on one thread (the capture thread) after construction; an
// image may be read and drawn on by any one thread until its slot is grabbed into again.
class FrameSource {
 public:
  virtual ~FrameSource() = default;
  // How many images can be held at once.
  virtual int Slots() const = 0;
  // The target's current image into `slot` (0..Slots()-1). Errors of kind kTargetGone end
  // the take; kTargetHidden is passing trouble; any other error is reported and ends it too.
  virtual Result<SourceFrame> Grab(int slot) = 0;
};

}  // namespace tavro::helper
