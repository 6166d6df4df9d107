// The pointer overlay: draws the pointer a frame source reported onto that source's image.
// Works on any source's frames (it sees only pixels and a position).
#pragma once

#include "helper/frame/frame_source.h"

namespace tavro::helper {

// Blends the pointer image (premultiplied ARGB) over the BGRX image, clipped to it. Does
// nothing without a pointer image or when the pointer lies wholly outside the image.
void DrawPointer(const ImageView& img, const PointerState& p);

}  // namespace tavro::helper
