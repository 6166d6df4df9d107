// Rectangles of an image and small lists of them: what changed between two frames.
#pragma once

#include <vector>

namespace tavro::helper {

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
  bool empty() const { return w <= 0 || h <= 0; }
  long long area() const { return empty() ? 0 : static_cast<long long>(w) * h; }
};

// The part of r inside the w x h image (empty when none).
Rect Clip(const Rect& r, int w, int h);

// r grown outwards to even coordinates and sizes, so that it covers whole 2x2 chroma blocks,
// then clipped to the w x h image.
Rect ToChromaBlocks(const Rect& r, int w, int h);

// A region as a short list of rectangles that covers it (perhaps with a little more). Adding
// keeps at most kMaxRects: past that the two rectangles whose union adds the least area are
// merged, so scattered small changes stay small and a burst of them never grows the list.
class Region {
 public:
  static constexpr int kMaxRects = 16;
  void Add(const Rect& r);
  void Add(const Region& other) {
    for (const Rect& r : other.rects_) Add(r);
  }
  void Clear() { rects_.clear(); }
  bool Empty() const { return rects_.empty(); }
  long long Area() const;
  const std::vector<Rect>& Rects() const { return rects_; }

 private:
  std::vector<Rect> rects_;
};

}  // namespace tavro::helper
