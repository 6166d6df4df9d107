/*
 * Clips and combines the rectangles that tell which parts of an image changed. Region's list holds
 * no empty rectangle and none that lies inside another: Add restores this after each insertion and
 * each merge. Rectangles may still overlap, and a merge may cover pixels that were not added.
 */
#include "helper/frame/region.h"

#include <algorithm>
#include <limits>

namespace tavro::helper {

namespace {

Rect unite(const Rect& a, const Rect& b) {
  const int x0 = std::min(a.x, b.x), y0 = std::min(a.y, b.y);
  const int x1 = std::max(a.x + a.w, b.x + b.w), y1 = std::max(a.y + a.h, b.y + b.h);
  return Rect{x0, y0, x1 - x0, y1 - y0};
}

bool contains(const Rect& outer, const Rect& inner) {
  return inner.x >= outer.x && inner.y >= outer.y && inner.x + inner.w <= outer.x + outer.w &&
         inner.y + inner.h <= outer.y + outer.h;
}

}  // namespace

Rect Clip(const Rect& r, int w, int h) {
  const int x0 = std::max(0, r.x), y0 = std::max(0, r.y);
  const int x1 = std::min(w, r.x + r.w), y1 = std::min(h, r.y + r.h);
  if (x1 <= x0 || y1 <= y0) return Rect{};
  return Rect{x0, y0, x1 - x0, y1 - y0};
}

Rect ToChromaBlocks(const Rect& r, int w, int h) {
  if (r.empty()) return Rect{};
  // Starts round down and ends round up: x 3, w 4 becomes x 2, w 6. Clipping last lets an image of
  // odd size keep its odd edge.
  const int x0 = r.x & ~1, y0 = r.y & ~1;
  const int x1 = (r.x + r.w + 1) & ~1, y1 = (r.y + r.h + 1) & ~1;
  return Clip(Rect{x0, y0, x1 - x0, y1 - y0}, w, h);
}

void Region::Add(const Rect& r) {
  if (r.empty()) return;
  for (const Rect& have : rects_) {
    if (contains(have, r)) return;
  }
  std::erase_if(rects_, [&](const Rect& have) { return contains(r, have); });
  rects_.push_back(r);
  while (rects_.size() > static_cast<std::size_t>(kMaxRects)) {
    std::size_t bi = 0, bj = 1;
    long long best = std::numeric_limits<long long>::max();
    for (std::size_t i = 0; i < rects_.size(); ++i) {
      for (std::size_t j = i + 1; j < rects_.size(); ++j) {
        // Negative when the two overlap, as the shared part is subtracted twice: two 10x10 squares
        // 5 apart in x cost 150 - 200 = -50.
        const long long cost = unite(rects_[i], rects_[j]).area() - rects_[i].area() - rects_[j].area();
        if (cost < best) {
          best = cost;
          bi = i;
          bj = j;
        }
      }
    }
    const Rect merged = unite(rects_[bi], rects_[bj]);
    // bj is above bi, so erasing it first keeps bi's index valid.
    rects_.erase(rects_.begin() + static_cast<std::ptrdiff_t>(bj));
    rects_.erase(rects_.begin() + static_cast<std::ptrdiff_t>(bi));
    std::erase_if(rects_, [&](const Rect& have) { return contains(merged, have); });
    rects_.push_back(merged);
  }
}

long long Region::Area() const {
  // Overlaps count once per rectangle, so the sum can exceed the pixels covered.
  long long a = 0;
  for (const Rect& r : rects_) a += r.area();
  return a;
}

}  // namespace tavro::helper
