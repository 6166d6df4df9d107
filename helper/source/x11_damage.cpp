// The X11 source's damage tracking: what changed since the last grab (X Damage, its changes
// moved into an XFixes region each grab) and reading only those areas into a slot.
#include <sys/shm.h>
#include <xcb/damage.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstring>

#include "helper/source/x11_capture.h"
#include "helper/source/xcb_reply.h"

namespace tavro::helper {

void X11Source::initDamage() {
  damage_ = 0;
  damageRegion_ = 0;
  // Regions need XFixes 2; without XFixes the source has no pointer and no damage either.
  if (!damageWanted_ || xfixesEvent_ == 0) return;
  xcb_connection_t* c = x_->conn();
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_damage_id);
  if (ext == nullptr || ext->present == 0) return;
  Reply<xcb_damage_query_version_reply_t> v(
      xcb_damage_query_version_reply(c, xcb_damage_query_version(c, 1, 1), nullptr));
  if (!v) return;
  const xcb_drawable_t drawable = composite_ ? target_.window : x_->screen()->root;
  const std::uint32_t region = xcb_generate_id(c);
  xcb_xfixes_create_region(c, region, 0, nullptr);
  const std::uint32_t damage = xcb_generate_id(c);
  if (xcb_generic_error_t* err = xcb_request_check(
          c, xcb_damage_create_checked(c, damage, drawable, XCB_DAMAGE_REPORT_LEVEL_NON_EMPTY))) {
    std::free(err);
    xcb_xfixes_destroy_region(c, region);
    return;
  }
  damage_ = damage;
  damageRegion_ = region;
}

std::optional<Region> X11Source::takeDamage(int offX, int offY, int w, int h) {
  if (damage_ == 0) return std::nullopt;
  xcb_connection_t* c = x_->conn();
  xcb_damage_subtract(c, damage_, XCB_NONE, damageRegion_);
  Reply<xcb_xfixes_fetch_region_reply_t> rep(
      xcb_xfixes_fetch_region_reply(c, xcb_xfixes_fetch_region(c, damageRegion_), nullptr));
  if (!rep) return std::nullopt;
  Region out;
  const xcb_rectangle_t* rects = xcb_xfixes_fetch_region_rectangles(rep.get());
  const int n = xcb_xfixes_fetch_region_rectangles_length(rep.get());
  for (int i = 0; i < n; ++i) {
    out.Add(Clip(Rect{rects[i].x - offX, rects[i].y - offY, rects[i].width, rects[i].height}, w, h));
  }
  return out;
}

bool X11Source::grabAreas(xcb_drawable_t drawable, const Rect& r, Segment& slot, const Region& areas) {
  xcb_connection_t* c = x_->conn();
  std::size_t total = 0;
  for (const Rect& a : areas.Rects()) total += static_cast<std::size_t>(a.w) * a.h * 4;
  if (scratch_.size < total) {
    freeSegment(scratch_);
    // Room for a little more than asked, so that the segment is not replaced every frame.
    if (!allocSegment(scratch_, std::max<std::size_t>(total * 2, 1 << 20))) {
      freeSegment(scratch_);
      return false;
    }
  }
  // Every read is asked for at once, each into its own part of the scratch segment; then
  // the answers are collected (one round trip in all).
  std::vector<xcb_shm_get_image_cookie_t> cookies;
  std::vector<std::size_t> offsets;
  std::size_t at = 0;
  for (const Rect& a : areas.Rects()) {
    offsets.push_back(at);
    cookies.push_back(xcb_shm_get_image(c, drawable, static_cast<std::int16_t>(r.x + a.x),
                                        static_cast<std::int16_t>(r.y + a.y), static_cast<std::uint16_t>(a.w),
                                        static_cast<std::uint16_t>(a.h), ~0u, XCB_IMAGE_FORMAT_Z_PIXMAP,
                                        scratch_.seg, static_cast<std::uint32_t>(at)));
    at += static_cast<std::size_t>(a.w) * a.h * 4;
  }
  bool ok = true;
  for (xcb_shm_get_image_cookie_t ck : cookies) {
    xcb_generic_error_t* err = nullptr;
    Reply<xcb_shm_get_image_reply_t> rep(xcb_shm_get_image_reply(c, ck, &err));
    std::free(err);
    ok = ok && rep != nullptr;
  }
  if (!ok) return false;
  const std::size_t stride = static_cast<std::size_t>(r.w) * 4;
  for (std::size_t i = 0; i < offsets.size(); ++i) {
    const Rect& a = areas.Rects()[i];
    const std::size_t row = static_cast<std::size_t>(a.w) * 4;
    for (int y = 0; y < a.h; ++y) {
      std::memcpy(slot.addr + (static_cast<std::size_t>(a.y + y) * stride) + static_cast<std::size_t>(a.x) * 4,
                  scratch_.addr + offsets[i] + static_cast<std::size_t>(y) * row, row);
    }
  }
  return true;
}

void X11Source::invalidateSlots() {
  for (SlotState& s : slotState_) {
    s.complete = false;
    s.stale.Clear();
  }
  reportAll_ = true;
}

void X11Source::finishGrab(int slot, const std::optional<Region>& changed, const PointerState& pointer) {
  for (std::size_t i = 0; i < slotState_.size(); ++i) {
    if (static_cast<int>(i) != slot && changed) slotState_[i].stale.Add(*changed);
  }
  SlotState& s = slotState_[static_cast<std::size_t>(slot)];
  s.complete = true;
  s.stale.Clear();
  // The overlay draws the pointer and its click rings on this slot's image.
  s.stale.Add(OverlayArea(pointer, lastArea_.w, lastArea_.h));
  reportAll_ = false;
}

}  // namespace tavro::helper
