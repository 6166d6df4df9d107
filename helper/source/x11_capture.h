// X11 side of the helper: the target listing (RandR monitors, EWMH client list) and the
// X11 frame source (shared-memory grab plus the XFixes pointer).
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/error.h"
#include "helper/frame/frame_source.h"
#include "helper/source/x11_clicks.h"
#include "ipc/target.h"

namespace tavro::helper {

// A display or window as X11 knows it.
struct X11Target {
  ipc::Target target;        // kDisplay or kWindow
  std::string label;
  Rect rect;                 // displays: the monitor rectangle in root coordinates
  xcb_window_t window = 0;   // windows: the X window
  bool primary = false;      // displays: the primary monitor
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
  ipc::TargetListing List();

  // The display or window a target names, as List gives it ("main": the primary monitor,
  // else the first).
  Result<X11Target> Resolve(const ipc::Target& t);

 private:
  XConnection(xcb_connection_t* c, xcb_screen_t* s) : conn_(c), screen_(s) {}
  std::vector<X11Target> displays();
  std::vector<X11Target> windows();
  std::string windowTitle(xcb_window_t w);
  xcb_atom_t atom(const char* name);

  xcb_connection_t* conn_;
  xcb_screen_t* screen_;
};

// The X11 frame source: grabs a display rectangle out of the root window, or a followed
// window's own contents (XComposite; its rectangle of the root window without it), through
// MIT-SHM (a plain GetImage when the server has no shared memory), into one of a fixed
// number of image slots, so that a grabbed image can be read on another thread while the
// next one is grabbed into another slot. Each slot's shared segment is sized to the target
// (and grows when a followed window does). The pointer comes from XFixes: its image is fetched
// again only after a cursor-change notification, its position with every grab.
//
// With the X Damage extension only what changed is read: each slot keeps a complete image,
// and a grab reads from the server just the areas that changed since that slot was last
// filled (plus where the pointer was drawn on it), reporting what changed since the previous
// grab as the frame's damage. Every kRefreshEvery the whole image is read and reported, a
// safety net against a change the server did not report. TAVRO_HELPER_DAMAGE=0 turns this
// off (every grab reads everything), for comparisons. Owns its X connection, the shared
// segments and the damage object.
// Thread contract: FrameSource's.
class X11Source final : public FrameSource {
 public:
  // target: a display rectangle, or a window followed on every grab.
  // slots: how many images can be held at once (at least 1).
  // showClicks: each frame's pointer carries the mouse button presses of the last
  // kClickRingSeconds (ClickWatcher); without XInput 2.2 one line says so and none come.
  static Result<std::unique_ptr<X11Source>> Open(const X11Target& target, int slots = 1, bool showClicks = false);
  ~X11Source() override;
  X11Source(const X11Source&) = delete;
  X11Source& operator=(const X11Source&) = delete;

  int Slots() const override { return static_cast<int>(plain_.size()); }
  // The current image of the target, clipped to the screen. kTargetGone when the window was
  // closed or its X connection lost, or a display's server has not come back within
  // kReconnectFor; kTargetHidden while the window is unmapped or off the screen, or the
  // display's server is away.
  Result<SourceFrame> Grab(int slot) override;

 private:
  X11Source() = default;
  struct Segment {
    int shmid = -1;
    std::uint32_t seg = 0;
    bool attached = false;
    std::uint8_t* addr = nullptr;
    std::size_t size = 0;
  };
  bool allocSegment(Segment& s, std::size_t size);
  void freeSegment(Segment& s);
  void initXfixes();
  Result<Rect> currentRect();
  PointerState pointer(const Rect& frame);
  // Damage tracking on the grabbed drawable (the root, or the redirected window).
  void initDamage();
  // What changed since the last call, in the image's coordinates (rect: the grabbed area of
  // the drawable); nullopt when it cannot be known.
  // offX, offY: the image's place in the damage's coordinates; w, h: the image's size.
  std::optional<Region> takeDamage(int offX, int offY, int w, int h);
  // Reads the areas of the drawable (rect: the image's place on it) into the slot's image,
  // which already holds the rest. False when the shared segment or a read failed.
  bool grabAreas(xcb_drawable_t drawable, const Rect& r, Segment& slot, const Region& areas);
  // Every slot must be read whole on its next grab, and that grab reports everything.
  void invalidateSlots();
  // Bookkeeping after a slot was filled: the other slots miss what changed; this one is
  // complete but for the pointer the recorder will draw on it.
  void finishGrab(int slot, const std::optional<Region>& changed, const PointerState& pointer);
  Result<SourceFrame> grab(int slot);
  // The X connection broke: a window is gone with it, a display is reconnected to (the
  // server restarted) and held meanwhile, for up to kReconnectFor.
  Error connectionLost();
  Result<void> reconnect();

  // A window's own contents through XComposite: the window is redirected (automatically, so
  // the screen looks as before) and each grab reads its pixmap, whatever covers it or lies
  // off the screen. Without the extension the window's rectangle of the root is grabbed.
  bool composite_ = false;
  int border_ = 0;        // the window's border width (its pixmap includes the border)
  int originX_ = 0, originY_ = 0;  // the window's place on the screen, for the pointer

  static constexpr std::chrono::seconds kReconnectFor{10};
  bool lost_ = false;
  std::chrono::steady_clock::time_point lostSince_, nextTry_;

  std::unique_ptr<XConnection> x_;
  X11Target target_;
  bool shm_ = false;  // every slot has an attached segment
  std::vector<Segment> segs_;
  std::vector<xcb_get_image_reply_t*> plain_;  // per slot: the last plain GetImage reply
  // XFixes: the first event number of the extension (0 without it), and the pointer image,
  // fetched again after each cursor-change notification.
  std::uint8_t xfixesEvent_ = 0;
  bool cursorDirty_ = true;
  std::shared_ptr<const CursorImage> cursor_;
  std::unique_ptr<ClickWatcher> clicks_;  // null unless the start asked for click rings

  // Damage: the damage object (0 without the extension or when turned off), the region its
  // changes are moved into, and per slot whether it holds a complete image of the current
  // target and what changed on the screen (or was drawn on it) since it was filled.
  static constexpr std::chrono::seconds kRefreshEvery{3};
  bool damageWanted_ = true;
  std::uint32_t damage_ = 0;
  std::uint32_t damageRegion_ = 0;
  struct SlotState {
    bool complete = false;
    Region stale;
  };
  std::vector<SlotState> slotState_;
  bool reportAll_ = true;      // the next grab reports everything changed
  Rect lastArea_;              // the drawable area the last grab read
  std::chrono::steady_clock::time_point lastWhole_;
  Segment scratch_;            // partial reads land here before they are copied into a slot
};

}  // namespace tavro::helper
