// The main window's shapes: size, position, stacking, frame and visible outline of each
// window mode, computed from the work area. Pure functions; safe on any thread.
#pragma once

#include <vector>

namespace tavro::shell {

// The page's layouts. Any other value is treated as WindowForm.
enum WindowMode : int { WindowForm = 0, WindowCountdown = 1, WindowCapsule = 2 };

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool operator==(const Rect&) const = default;
};

struct WindowShape {
  Rect frame;           // top-left corner and size
  bool above = false;   // kept above other windows
  bool decorated = true;
  int cornerW = 0;      // corner ellipse of the visible outline; 0 x 0: the whole window
  int cornerH = 0;
  bool operator==(const WindowShape&) const = default;
};

// value x dpi / 96 with integer division (each length scaled on its own).
int scaleLength(int value, int dpi);

// The shape of mode in the work area (left, top, width, height). Lengths are scaled with dpi;
// under GTK the work area is in logical pixels and dpi is 96 (GDK applies the monitor scale).
WindowShape shapeFor(int mode, Rect workArea, int dpi);

// The rectangle r with elliptic corners of cornerW x cornerH (diameters, clamped to the
// rectangle), as one horizontal span per row: the rectangles whose union is the outline.
// A corner of 0 x 0 gives r itself. Empty for an empty rectangle.
std::vector<Rect> roundRectSpans(Rect r, int cornerW, int cornerH);

// The capsule's pill from the page's rectangle in CSS pixels: s(x), s(y), s(w), s(h) with
// corners s(h) x s(h). Nothing (empty) for a width or height of 0 or less.
std::vector<Rect> pillSpans(int x, int y, int w, int h, int dpi);

}  // namespace tavro::shell
