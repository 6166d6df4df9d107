// The pointer overlay: draws the pointer a frame source reported onto that source's image,
// and under it a ring for each recent mouse button press. Works on any source's frames (it
// sees only pixels, a position and the presses).
#pragma once

#include "helper/frame/frame_source.h"

namespace tavro::helper {

// Draws the click rings, then blends the pointer image (premultiplied ARGB) over the BGRX
// image, all clipped to it. Nothing is drawn for a pointer without an image or wholly
// outside the image; the rings are drawn with or without one.
void DrawPointer(const ImageView& img, const PointerState& p);

// One ring as it is at c.age: a circle widening from 8 to kClickRingRadius pixels, 3 pixels
// wide, in amber, fading from 85 % to nothing over kClickRingSeconds. Nothing once older.
void DrawClickRing(const ImageView& img, const Click& c);

// The ring's colour (0xRRGGBB), for tests that look for it.
inline constexpr unsigned kClickRingColor = 0xFFC21A;

}  // namespace tavro::helper
