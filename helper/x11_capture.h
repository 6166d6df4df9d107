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

// A grabbed image in BGRX (32 bits per pixel); valid until the next Grab.
struct ImageView {
  const std::uint8_t* data = nullptr;
  int stride = 0;
  int w = 0, h = 0;
};

// Grabs rectangles of the root window through MIT-SHM (a plain GetImage when the server has
// no shared memory). Owns its X connection and the shared segment.
// Thread contract: one thread (the capture thread) after construction.
class Grabber {
 public:
  // target: a display rectangle, or a window followed on every grab.
  static Result<std::unique_ptr<Grabber>> Open(const TargetEntry& target);
  ~Grabber();
  Grabber(const Grabber&) = delete;
  Grabber& operator=(const Grabber&) = delete;

  // The current image of the target, clipped to the screen. kWindowGone when the window
  // closed.
  Result<ImageView> Grab();

 private:
  Grabber() = default;
  Result<Rect> currentRect();

  std::unique_ptr<XConnection> x_;
  TargetEntry target_;
  bool shm_ = false;
  std::uint32_t seg_ = 0;
  int shmid_ = -1;
  std::uint8_t* shmAddr_ = nullptr;
  std::size_t shmSize_ = 0;
  xcb_get_image_reply_t* plain_ = nullptr;  // the last plain GetImage reply
};

// The listing document as one JSON line.
Result<std::string> ListingJson(const TargetListing& l);

}  // namespace tavro::helper
