/*
 * Computes window frames and the rectangles that fill rounded shapes, without state or drawing.
 * shapeFor places a window in the work area by mode. pillSpans scales its lengths and passes them
 * to roundRectSpans, which works on the numbers as given.
 */
#include "shell/geometry.h"

#include <algorithm>
#include <cmath>

namespace tavro::shell {

// Lengths are meant for 96 dpi: at 144 dpi, 300 becomes 450. The division drops any fraction.
int scaleLength(int value, int dpi) { return value * dpi / 96; }

WindowShape shapeFor(int mode, Rect wa, int dpi) {
  int left = wa.x, top = wa.y, right = wa.x + wa.w, bottom = wa.y + wa.h;
  WindowShape s;
  switch (mode) {
    case WindowCountdown: {
      int w = scaleLength(300, dpi), h = scaleLength(300, dpi);
      // Adding both edges keeps the area's own offset: from 1920 to 3840 a width of 300 starts at
      // 2730.
      s.frame = {(left + right - w) / 2, (top + bottom - h) / 2, w, h};
      s.above = true;
      s.decorated = false;
      s.cornerW = s.cornerH = scaleLength(28, dpi);
      break;
    }
    case WindowCapsule: {
      int w = scaleLength(520, dpi), h = scaleLength(52, dpi);
      s.frame = {(left + right - w) / 2, bottom - scaleLength(60, dpi) - h, w, h};
      s.above = true;
      s.decorated = false;
      s.cornerW = s.cornerH = h;
      break;
    }
    default: {
      int w = scaleLength(520, dpi), h = scaleLength(560, dpi);
      s.frame = {(left + right - w) / 2, (top + bottom - h) / 2, w, h};
      break;
    }
  }
  return s;
}

std::vector<Rect> roundRectSpans(Rect r, int cornerW, int cornerH) {
  std::vector<Rect> spans;
  if (r.w <= 0 || r.h <= 0) return spans;
  cornerW = std::clamp(cornerW, 0, r.w);
  cornerH = std::clamp(cornerH, 0, r.h);
  if (cornerW == 0 || cornerH == 0) {
    spans.push_back(r);
    return spans;
  }
  // Corner sizes are full ellipse widths and heights, so half of each is the radius.
  double a = cornerW / 2.0, b = cornerH / 2.0;
  for (int row = 0; row < r.h; ++row) {
    // Distance of the row's centre line from the ellipse centre, measured into the corner.
    double yc = row + 0.5;
    double dy = 0;
    if (yc < b)
      dy = b - yc;
    else if (yc > r.h - b)
      dy = yc - (r.h - b);
    int inset = 0;
    if (dy > 0) {
      // Ellipse equation: with h and both corners 52, the top row has dy 25.5 and half about 5.07,
      // so its inset is 21.
      double t = dy / b;
      double half = a * std::sqrt(std::max(0.0, 1.0 - t * t));
      inset = static_cast<int>(std::lround(a - half));
    }
    int w = r.w - 2 * inset;
    if (w > 0) spans.push_back({r.x + inset, r.y + row, w, 1});
  }
  return spans;
}

std::vector<Rect> pillSpans(int x, int y, int w, int h, int dpi) {
  if (w <= 0 || h <= 0) return {};
  int sh = scaleLength(h, dpi);
  return roundRectSpans({scaleLength(x, dpi), scaleLength(y, dpi), scaleLength(w, dpi), sh}, sh, sh);
}

}  // namespace tavro::shell
