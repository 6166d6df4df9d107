// X11 side of the helper: the target listing (RandR monitors, EWMH client list) and the
// shared-memory screen grabber.
#pragma once

#include <xcb/xcb.h>

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavro::helper {

// The grab failed because the window being recorded no longer exists.
inline constexpr ErrorKind kWindowGone{"window gone"};

struct Rect {
  int x = 0, y = 0, w = 0, h = 0;
};

struct TargetEntry {
  std::string id;
  std::string label;
  Rect rect;                 // displays: the monitor rectangle in root coordinates
  xcb_window_t window = 0;   // windows: the X window
  bool primary = false;      // displays: the primary monitor
};

struct TargetListing {
  std::vector<TargetEntry> displays;
  std::vector<TargetEntry> windows;
};

// One X connection (the DISPLAY environment variable). Owns the xcb connection.
// Thread contract: one thread at a time; the grabber owns its own connection.
class XConnection {
 public:
  static Result<std::unique_ptr<XConnection>> Open();
  ~XConnection();
  XConnection(const XConnection&) = delete;
  XConnection& operator=(const XConnection&) = delete;

  xcb_connection_t* conn() const { return conn_; }
  xcb_screen_t* screen() const { return screen_; }

  // Displays from the RandR monitors (the whole screen when RandR lists none), windows from
  // _NET_CLIENT_LIST, or mapped named top-level windows when no window manager publishes one.
  TargetListing List();

  // The display or window with this id, as List gives it.
  Result<TargetEntry> Resolve(const std::string& id);

 private:
  XConnection(xcb_connection_t* c, xcb_screen_t* s) : conn_(c), screen_(s) {}
  std::string windowTitle(xcb_window_t w);
  xcb_atom_t atom(const char* name);

  xcb_connection_t* conn_;
  xcb_screen_t* screen_;
};

// A grabbed image in BGRX (32 bits per pixel); valid until the next Grab into its slot.
struct ImageView {
  const std::uint8_t* data = nullptr;
  int stride = 0;
  int w = 0, h = 0;
};

// Grabs rectangles of the root window through MIT-SHM (a plain GetImage when the server has
// no shared memory) into one of a fixed number of image slots, so that a grabbed image can
// be read on another thread while the next one is grabbed into another slot. Owns its X
// connection and the shared segments.
// Thread contract: Grab on one thread (the capture thread) after construction; an image
// may be read on any thread until its slot is grabbed into again.
class Grabber {
 public:
  // target: a display rectangle, or a window followed on every grab.
  // slots: how many images can be held at once (at least 1).
  static Result<std::unique_ptr<Grabber>> Open(const TargetEntry& target, int slots = 1);
  ~Grabber();
  Grabber(const Grabber&) = delete;
  Grabber& operator=(const Grabber&) = delete;

  // The current image of the target, clipped to the screen, in slot 0..slots-1.
  // kWindowGone when the window closed.
  Result<ImageView> Grab(int slot = 0);
  int Slots() const { return static_cast<int>(plain_.size()); }

 private:
  Grabber() = default;
  Result<Rect> currentRect();

  std::unique_ptr<XConnection> x_;
  TargetEntry target_;
  struct Segment {
    std::uint32_t seg = 0;
    bool attached = false;
    std::uint8_t* addr = nullptr;
  };
  bool shm_ = false;  // every slot has an attached segment
  std::vector<Segment> segs_;
  std::vector<xcb_get_image_reply_t*> plain_;  // per slot: the last plain GetImage reply
};

// The listing document as one JSON line.
Result<std::string> ListingJson(const TargetListing& l);

}  // namespace tavro::helper
