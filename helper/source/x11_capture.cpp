/*
 * Lists the X11 monitors and windows that can be recorded, and grabs one of them frame by frame
 * into a fixed set of image slots. XConnection finds and resolves targets; X11Source opens a
 * connection of its own and keeps it for the whole recording. A grab first works out the area to
 * read, then the pointer, then the pixels: through shared memory, where possible only the areas
 * that changed, else by a plain image request. Losing the connection ends a window recording,
 * while a display counts as hidden and later grabs try to connect again. What a slot holds is
 * trusted only until invalidateSlots, which follows a failed grab, a moved area or a reconnect.
 */
#include "helper/source/x11_capture.h"

#include <sys/ipc.h>
#include <sys/mman.h>
#include <sys/shm.h>
#include <xcb/composite.h>
#include <xcb/randr.h>
#include <xcb/shm.h>
#include <xcb/xfixes.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/task.h"
#include "helper/source/xcb_reply.h"

namespace tavro::helper {

// Connects to the server named by DISPLAY and picks the screen that name asks for. xcb_connect
// hands back an object even when connecting failed, so the error flag decides, and the failed
// object still has to be disconnected to free it.
Result<std::unique_ptr<XConnection>> XConnection::Open() {
  int screenNum = 0;
  xcb_connection_t* c = xcb_connect(nullptr, &screenNum);
  if (c == nullptr || xcb_connection_has_error(c) != 0) {
    if (c != nullptr) xcb_disconnect(c);
    const char* d = std::getenv("DISPLAY");
    return Errorf("x11: cannot open display \"{}\"", d != nullptr ? d : "");
  }
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(xcb_get_setup(c));
  // The setup lists the screens in order, so screen 1 is one step from the start. Running out of
  // screens leaves rem at 0, which is the error below.
  for (int i = 0; i < screenNum && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) {
    xcb_disconnect(c);
    return Errorf("x11: screen {} not found", screenNum);
  }
  return std::unique_ptr<XConnection>(new XConnection(c, it.data));
}

XConnection::~XConnection() { xcb_disconnect(conn_); }

// Asks for the atom only if it already exists (the 1), so a name no client has used gives
// XCB_ATOM_NONE instead of creating it. Callers read that as "this property is not in use here".
xcb_atom_t XConnection::atom(const char* name) {
  Reply<xcb_intern_atom_reply_t> r(xcb_intern_atom_reply(
      conn_, xcb_intern_atom(conn_, 1, static_cast<std::uint16_t>(std::strlen(name)), name), nullptr));
  return r ? r->atom : static_cast<xcb_atom_t>(XCB_ATOM_NONE);
}

// Tries the UTF-8 title first and falls back to the older WM_NAME in whatever type it has, its
// bytes passed on unconverted. The length is asked for in 32-bit units, so 4096 allows 16384
// bytes. Empty when the window has no title or is gone.
std::string XConnection::windowTitle(xcb_window_t w) {
  auto prop = [&](xcb_atom_t name, xcb_atom_t type) -> std::string {
    if (name == XCB_ATOM_NONE) return {};
    Reply<xcb_get_property_reply_t> r(
        xcb_get_property_reply(conn_, xcb_get_property(conn_, 0, w, name, type, 0, 4096), nullptr));
    // A property that is not set comes back with format 0, so this also covers a window without
    // the property.
    if (!r || r->format != 8) return {};
    return std::string(static_cast<const char*>(xcb_get_property_value(r.get())),
                       static_cast<std::size_t>(xcb_get_property_value_length(r.get())));
  };
  std::string t = prop(atom("_NET_WM_NAME"), atom("UTF8_STRING"));
  if (t.empty()) t = prop(XCB_ATOM_WM_NAME, XCB_ATOM_ANY);
  return t;
}

// Gives one target for each active RandR monitor, numbered by its place in the server's list. The
// number is only that position: after monitors are added or removed it may mean another one. The
// result is never empty, which Resolve relies on for the default target.
std::vector<X11Target> XConnection::displays() {
  std::vector<X11Target> out;
  const xcb_window_t root = screen_->root;
  Reply<xcb_randr_get_monitors_reply_t> mons(
      xcb_randr_get_monitors_reply(conn_, xcb_randr_get_monitors(conn_, root, 1), nullptr));
  if (mons) {
    int i = 0;
    for (auto it = xcb_randr_get_monitors_monitors_iterator(mons.get()); it.rem > 0;
         xcb_randr_monitor_info_next(&it), ++i) {
      const xcb_randr_monitor_info_t* m = it.data;
      std::string name = fmt::format("Display {}", i + 1);
      // The monitor carries its name as an atom, which takes another round trip to turn into text;
      // without it the numbered name stays.
      Reply<xcb_get_atom_name_reply_t> an(
          xcb_get_atom_name_reply(conn_, xcb_get_atom_name(conn_, m->name), nullptr));
      if (an && xcb_get_atom_name_name_length(an.get()) > 0) {
        name = std::string(xcb_get_atom_name_name(an.get()),
                           static_cast<std::size_t>(xcb_get_atom_name_name_length(an.get())));
      }
      out.push_back({ipc::Target{ipc::TargetKind::kDisplay, static_cast<std::uint32_t>(i)},
                     fmt::format("{} {}x{}{}", name, m->width, m->height, m->primary ? " (primary)" : ""),
                     Rect{m->x, m->y, m->width, m->height}, 0, m->primary != 0});
    }
  }
  // No RandR, or no monitor reported: the whole root window stands in as display 0.
  if (out.empty()) {
    out.push_back({ipc::Target{ipc::TargetKind::kDisplay, 0},
                   fmt::format("Screen {}x{}", screen_->width_in_pixels, screen_->height_in_pixels),
                   Rect{0, 0, screen_->width_in_pixels, screen_->height_in_pixels}, 0});
  }
  return out;
}

// Prefers the window manager's own list of application windows; without one it looks through the
// root's children. The two differ on untitled windows: a listed one gets a name made from its id,
// an unlisted one is dropped.
std::vector<X11Target> XConnection::windows() {
  std::vector<X11Target> out;
  const xcb_window_t root = screen_->root;

  std::vector<xcb_window_t> candidates;
  bool fromWm = false;
  if (xcb_atom_t cl = atom("_NET_CLIENT_LIST"); cl != XCB_ATOM_NONE) {
    Reply<xcb_get_property_reply_t> r(xcb_get_property_reply(
        conn_, xcb_get_property(conn_, 0, root, cl, XCB_ATOM_WINDOW, 0, 65536), nullptr));
    if (r && r->format == 32 && r->type == XCB_ATOM_WINDOW) {
      const auto* ws = static_cast<const xcb_window_t*>(xcb_get_property_value(r.get()));
      // The value length is in bytes and an id takes four: 12 bytes are 3 windows.
      candidates.assign(ws, ws + xcb_get_property_value_length(r.get()) / 4);
      // An empty list is an answer too, so the tree is not searched then.
      fromWm = true;
    }
  }
  if (!fromWm) {
    Reply<xcb_query_tree_reply_t> tree(xcb_query_tree_reply(conn_, xcb_query_tree(conn_, root), nullptr));
    if (tree) {
      const xcb_window_t* ch = xcb_query_tree_children(tree.get());
      for (int i = 0; i < xcb_query_tree_children_length(tree.get()); ++i) {
        Reply<xcb_get_window_attributes_reply_t> a(
            xcb_get_window_attributes_reply(conn_, xcb_get_window_attributes(conn_, ch[i]), nullptr));
        // Override-redirect windows are the ones that bypass the window manager, such as menus and
        // tooltips; unmapped ones have nothing to show.
        if (a && a->map_state == XCB_MAP_STATE_VIEWABLE && !a->override_redirect) candidates.push_back(ch[i]);
      }
    }
  }
  for (xcb_window_t w : candidates) {
    std::string title = windowTitle(w);
    if (title.empty()) {
      if (!fromWm) continue;  // unnamed top-level windows are not application windows
      title = fmt::format("Window 0x{:x}", w);
    }
    out.push_back({ipc::Target{ipc::TargetKind::kWindow, w}, title, Rect{}, w});
  }
  return out;
}

ipc::TargetListing XConnection::List() {
  ipc::TargetListing out;
  for (const X11Target& d : displays()) {
    out.Displays.push_back({ipc::FormatTarget(d.target), d.label,
                            ipc::Place{d.rect.x, d.rect.y, d.rect.w, d.rect.h}});
  }
  for (const X11Target& w : windows()) out.Windows.push_back({ipc::FormatTarget(w.target), w.label, std::nullopt});
  return out;
}

// Turns a target into something X11Source can open, from the server's present state: a window is
// proved to exist by asking for its geometry, a display is looked up in a fresh listing. reconnect
// uses it as well, to find the monitor again.
Result<X11Target> XConnection::Resolve(const ipc::Target& t) {
  if (t.Kind == ipc::TargetKind::kWindow) {
    const auto win = static_cast<xcb_window_t>(t.Number);
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(conn_, xcb_get_geometry(conn_, win), nullptr));
    if (!g) return Errorf("capture: window \"{}\" does not exist", ipc::FormatTarget(t));
    // The position is left at 0,0 because currentRect asks for a window's real place at each grab.
    return X11Target{t, windowTitle(win), Rect{0, 0, g->width, g->height}, win};
  }
  const auto all = displays();
  if (t.Kind == ipc::TargetKind::kDisplay) {
    for (const X11Target& d : all) {
      if (d.target == t) return d;
    }
  }
  // "main": the program's default when no target was chosen — the primary monitor, else the first.
  if (t.Kind == ipc::TargetKind::kMain && !all.empty()) {
    // The result carries the kDisplay target, not kMain, so resolving it again finds the same
    // monitor number and not whichever monitor is primary by then.
    for (const X11Target& d : all) {
      if (d.primary) return d;
    }
    return all.front();
  }
  return Errorf("capture: unknown target \"{}\"", ipc::FormatTarget(t));
}

// ---- X11Source ---------------------------------------------------------------------------

namespace {
#ifdef MADV_POPULATE_WRITE
constexpr int kPopulateWrite = MADV_POPULATE_WRITE;
#else
// For building against headers without the constant. The running kernel decides whether it works,
// and allocSegment ignores a refusal.
constexpr int kPopulateWrite = 23;  // Linux 5.14
#endif
}  // namespace

// Creates a segment, maps it here and attaches it to the server; true only when all three worked.
// The segment passed in must be empty, since its fields are overwritten without being released.
// After a refused attach the mapping stays in it with attached false, so the destructor still
// unmaps it.
bool X11Source::allocSegment(Segment& seg, std::size_t size) {
  xcb_connection_t* c = x_->conn();
  const int shmid = shmget(IPC_PRIVATE, size, IPC_CREAT | 0600);
  if (shmid < 0) return false;
  void* addr = shmat(shmid, nullptr, 0);
  if (addr != reinterpret_cast<void*>(-1)) {
    seg.shmid = shmid;
    seg.addr = static_cast<std::uint8_t*>(addr);
    seg.size = size;
    // Map every page now, in one call, rather than one page fault at a time when the
    // first frames are read (costly on virtual machines). Older kernels lack it; the
    // faults then come with the first read.
    (void)::madvise(addr, size, kPopulateWrite);
    seg.seg = xcb_generate_id(c);
    // The checked request waits for the server's verdict. A server on another machine cannot reach
    // this memory and refuses here. The final 0 asks for write access, as the server puts the
    // pixels in.
    xcb_generic_error_t* err =
        xcb_request_check(c, xcb_shm_attach_checked(c, seg.seg, static_cast<std::uint32_t>(shmid), 0));
    if (err == nullptr) {
      seg.attached = true;
    } else {
      std::free(err);
    }
  }
  // Marked for removal now: the segment goes away with the last detach, even after a crash.
  // (Linux still lets a restarted server attach it while this process holds it.)
  shmctl(shmid, IPC_RMID, nullptr);
  return seg.attached;
}

// Releases both sides and empties the record, so that allocSegment can fill it again. Works on a
// half-made or empty segment too.
void X11Source::freeSegment(Segment& seg) {
  if (seg.attached) xcb_shm_detach(x_->conn(), seg.seg);
  if (seg.addr != nullptr) shmdt(seg.addr);
  seg = Segment{};
}

// Sets up everything a recording needs. Click rings, the pointer, window redirection and shared
// memory are optional and only make the result plainer when missing; no connection, an unsupported
// depth or a target that cannot be shown now is an error. Redirection comes before currentRect,
// whose answer depends on composite_.
Result<std::unique_ptr<X11Source>> X11Source::Open(const X11Target& target, int slots, bool showClicks) {
  std::unique_ptr<X11Source> g(new X11Source());
  if (showClicks) {
    if (Result<std::unique_ptr<ClickWatcher>> w = ClickWatcher::Start()) {
      g->clicks_ = std::move(*w);
    } else {
      StdLogf("helper: {}; recording without click rings", w.error().Message());
    }
  }
  g->x_ = TRY(XConnection::Open());
  g->target_ = target;
  g->plain_.assign(static_cast<std::size_t>(std::max(1, slots)), nullptr);
  xcb_connection_t* c = g->x_->conn();
  const xcb_screen_t* s = g->x_->screen();
  // Sizes and strides throughout count four bytes per pixel, so other depths are turned away.
  if (s->root_depth != 24 && s->root_depth != 32) {
    return Errorf("capture: unsupported screen depth {}", s->root_depth);
  }
  g->initXfixes();
  const char* damage = std::getenv("TAVRO_HELPER_DAMAGE");
  // Damage tracking is on unless the variable is exactly "0".
  g->damageWanted_ = damage == nullptr || std::string_view(damage) != "0";
  g->slotState_.resize(g->plain_.size());
  if (target.window != 0) {
    // Naming a window's pixmap needs Composite 0.2. Automatic redirection keeps the window's
    // content in a pixmap of its own while the server still paints it on the screen, so covered
    // parts are recorded too. If it fails, grabs read the window's area of the root, with whatever
    // lies on top.
    Reply<xcb_composite_query_version_reply_t> cv(
        xcb_composite_query_version_reply(c, xcb_composite_query_version(c, 0, 2), nullptr));
    if (cv && (cv->major_version > 0 || cv->minor_version >= 2)) {
      xcb_generic_error_t* err = xcb_request_check(
          c, xcb_composite_redirect_window_checked(c, target.window, XCB_COMPOSITE_REDIRECT_AUTOMATIC));
      g->composite_ = err == nullptr;
      std::free(err);
    }
  }
  g->initDamage();
  // The segments fit the target as it is now (clipped to the screen); a window that grows
  // gets larger ones as it is grabbed.
  Rect r = TRY(g->currentRect());
  Reply<xcb_shm_query_version_reply_t> v(xcb_shm_query_version_reply(c, xcb_shm_query_version(c), nullptr));
  if (v) {
    const std::size_t size = static_cast<std::size_t>(r.w) * r.h * 4;
    g->shm_ = true;
    g->segs_.resize(g->plain_.size());
    for (Segment& seg : g->segs_) {
      // One failure switches every slot to plain images; segments already made are released by the
      // destructor.
      if (!g->allocSegment(seg, size)) {
        g->shm_ = false;
        break;
      }
    }
  }
  return g;
}

// The pointer: XFixes 4 reports cursor changes on the root window; without it the recording
// simply has no pointer.
void X11Source::initXfixes() {
  xcb_connection_t* c = x_->conn();
  xfixesEvent_ = 0;
  // Notifications tell only of later changes, so the present cursor has to be fetched once at the
  // next grab.
  cursorDirty_ = true;
  Reply<xcb_xfixes_query_version_reply_t> xv(
      xcb_xfixes_query_version_reply(c, xcb_xfixes_query_version(c, 4, 0), nullptr));
  const xcb_query_extension_reply_t* xfixes = xcb_get_extension_data(c, &xcb_xfixes_id);
  if (xv && xfixes != nullptr && xfixes->present != 0) {
    xfixesEvent_ = xfixes->first_event;
    xcb_xfixes_select_cursor_input(c, x_->screen()->root, XCB_XFIXES_CURSOR_NOTIFY_MASK_DISPLAY_CURSOR);
  }
}

// Chooses what a dead connection means. A window is not looked for again and is gone; a display is
// reported hidden and the waiting time starts. Further calls keep the first lostSince_, and
// nextTry_ is set to now so that the next currentRect tries at once.
Error X11Source::connectionLost() {
  if (target_.window != 0) return Error("capture: the X connection was lost", &kTargetGone);
  if (!lost_) {
    lost_ = true;
    lostSince_ = nextTry_ = std::chrono::steady_clock::now();
  }
  return Error("the display is not available", &kTargetHidden);
}

// A new connection to the display (the same DISPLAY), the monitor found again by its id, and
// the slots' segments attached to it; the images in them stay where they are.
Result<void> X11Source::reconnect() {
  // Whatever can fail is done on local variables first. A failed attempt therefore leaves the
  // members as they were for the next one, and the new connection closes with its attachments.
  std::unique_ptr<XConnection> x = TRY(XConnection::Open());
  X11Target t = TRY(x->Resolve(target_.target));
  if (x->screen()->root_depth != 24 && x->screen()->root_depth != 32) {
    return Errorf("capture: unsupported screen depth {}", x->screen()->root_depth);
  }
  xcb_connection_t* c = x->conn();
  std::vector<std::uint32_t> ids;
  for (const Segment& seg : segs_) {
    const std::uint32_t id = xcb_generate_id(c);
    xcb_generic_error_t* err =
        xcb_request_check(c, xcb_shm_attach_checked(c, id, static_cast<std::uint32_t>(seg.shmid), 0));
    if (err != nullptr) {
      std::free(err);
      return Errorf("capture: the display's server refused the shared memory");
    }
    ids.push_back(id);
  }
  for (std::size_t i = 0; i < segs_.size(); ++i) segs_[i].seg = ids[i];
  // The scratch segment is attached again when next needed.
  if (scratch_.addr != nullptr) shmdt(scratch_.addr);
  scratch_ = Segment{};
  // The old connection goes here, and the server drops what it had attached with it, which is why
  // no detach was sent above.
  x_ = std::move(x);
  target_ = std::move(t);
  // These work on x_ and so must follow its replacement; event numbers and selections of the old
  // connection mean nothing on the new one.
  initXfixes();
  initDamage();
  invalidateSlots();
  lost_ = false;
  return Ok();
}

// Also runs when Open gave up halfway, so x_ may still be null; a segment can be attached only if
// there was a connection.
X11Source::~X11Source() {
  if (composite_ && x_) {
    xcb_composite_unredirect_window(x_->conn(), target_.window, XCB_COMPOSITE_REDIRECT_AUTOMATIC);
  }
  // The scratch segment joins the list so that the loops below release it as well.
  segs_.push_back(scratch_);
  for (Segment& seg : segs_) {
    if (seg.attached) xcb_shm_detach(x_->conn(), seg.seg);
  }
  if (x_) xcb_flush(x_->conn());
  for (Segment& seg : segs_) {
    if (seg.addr != nullptr) shmdt(seg.addr);
  }
  for (xcb_get_image_reply_t* p : plain_) std::free(p);
}

// Gives the area to read, and is where a lost display is brought back. The result is in root
// coordinates clipped to the screen, except for a redirected window, whose area starts at 0,0 of
// its own. kTargetHidden stands for a state that may pass, kTargetGone for one that will not.
Result<Rect> X11Source::currentRect() {
  if (lost_) {
    const auto now = std::chrono::steady_clock::now();
    if (now < nextTry_) return Error("the display is not available", &kTargetHidden);
    if (Result<void> r = reconnect(); !r) {
      // Looked at only after a failed attempt, so even a grab that comes late gets one try.
      // Attempts are at least 500 ms apart; grabs in between return at once.
      if (now - lostSince_ > kReconnectFor) return Error("capture: the X connection was lost", &kTargetGone);
      nextTry_ = now + std::chrono::milliseconds(500);
      return Error("the display is not available", &kTargetHidden);
    }
  }
  const xcb_screen_t* s = x_->screen();
  xcb_connection_t* c = x_->conn();
  if (xcb_connection_has_error(c) != 0) return connectionLost();
  Rect r = target_.rect;
  if (target_.window != 0) {
    // The three requests go out before any reply is awaited, which costs one round trip instead of
    // three.
    auto gc = xcb_get_geometry(c, target_.window);
    auto tc = xcb_translate_coordinates(c, target_.window, s->root, 0, 0);
    auto ac = xcb_get_window_attributes(c, target_.window);
    Reply<xcb_get_geometry_reply_t> g(xcb_get_geometry_reply(c, gc, nullptr));
    Reply<xcb_translate_coordinates_reply_t> t(xcb_translate_coordinates_reply(c, tc, nullptr));
    Reply<xcb_get_window_attributes_reply_t> a(xcb_get_window_attributes_reply(c, ac, nullptr));
    // A lost connection also yields null replies, so it is ruled out before they are taken to mean
    // a closed window.
    if (xcb_connection_has_error(c) != 0) return connectionLost();
    if (!g || !t || !a) return Error("capture: the window was closed", &kTargetGone);
    if (a->map_state != XCB_MAP_STATE_VIEWABLE) return Error("the window is not shown", &kTargetHidden);
    r = Rect{t->dst_x, t->dst_y, g->width, g->height};
    // Kept for the pointer, which the server reports in root coordinates, while a redirected
    // window's area begins at 0,0.
    originX_ = r.x;
    originY_ = r.y;
    border_ = g->border_width;
    // The window's own pixmap holds all of it, wherever it is.
    if (composite_) return Rect{0, 0, std::max<int>(2, r.w), std::max<int>(2, r.h)};
  }
  // Reading outside the root is an error, so the area is cut to it: a window at x = -100, 800
  // wide, gives x0 = 0 and x1 = 700, an image 700 wide.
  const int x0 = std::max(0, r.x), y0 = std::max(0, r.y);
  const int x1 = std::min<int>(s->width_in_pixels, r.x + r.w), y1 = std::min<int>(s->height_in_pixels, r.y + r.h);
  if (x1 - x0 < 2 || y1 - y0 < 2) return Error("the target is off the screen", &kTargetHidden);
  return Rect{x0, y0, x1 - x0, y1 - y0};
}

// Collects recent clicks and the cursor, placed relative to frame, which is the image's place on
// the root. Without XFixes the clicks still come back, but no cursor.
PointerState X11Source::pointer(const Rect& frame) {
  PointerState p;
  if (clicks_) p.clicks = clicks_->Recent(std::chrono::steady_clock::now(), frame.x, frame.y);
  if (xfixesEvent_ == 0) return p;
  xcb_connection_t* c = x_->conn();
  // Sent before the events are handled so that the answer is already on its way; it is collected
  // at the end.
  auto qc = xcb_query_pointer(c, x_->screen()->root);
  // A cursor-change notification means a new image; other events (errors of requests
  // nobody checks) are of no interest here.
  while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
    // The mask removes the bit that marks events sent by other clients. Errors have type 0 and so
    // never match.
    if ((ev->response_type & 0x7f) == xfixesEvent_ + XCB_XFIXES_CURSOR_NOTIFY) cursorDirty_ = true;
    std::free(ev);
  }
  if (cursorDirty_) {
    // One fetch for each change: if it brings no usable image, the pointer stays out until the
    // next notification.
    cursorDirty_ = false;
    Reply<xcb_xfixes_get_cursor_image_reply_t> ci(
        xcb_xfixes_get_cursor_image_reply(c, xcb_xfixes_get_cursor_image(c), nullptr));
    cursor_.reset();
    if (ci && ci->width > 0 && ci->height > 0) {
      const std::uint32_t* px = xcb_xfixes_get_cursor_image_cursor_image(ci.get());
      const std::size_t n = static_cast<std::size_t>(ci->width) * ci->height;
      // A blank cursor (every pixel transparent) is how applications hide the pointer.
      if (std::any_of(px, px + n, [](std::uint32_t v) { return (v >> 24) != 0; })) {
        // A new image each time instead of overwriting the old one, which earlier frames may still
        // share.
        auto img = std::make_shared<CursorImage>();
        img->w = ci->width;
        img->h = ci->height;
        img->hotX = ci->xhot;
        img->hotY = ci->yhot;
        img->argb.assign(px, px + n);
        cursor_ = std::move(img);
      }
    }
  }
  Reply<xcb_query_pointer_reply_t> q(xcb_query_pointer_reply(c, qc, nullptr));
  if (!q || q->same_screen == 0 || !cursor_) return p;  // hidden, or on another screen
  p.image = cursor_;
  // With the frame at 1920,0 a pointer at 2000,300 becomes 80,300. Outside the frame the result is
  // negative or past its edge; nothing is cut here.
  p.x = q->root_x - frame.x;
  p.y = q->root_y - frame.y;
  return p;
}

// Checks the slot number, which grab uses as an index without checking, and is the single place
// where each failure of grab passes.
Result<SourceFrame> X11Source::Grab(int slot) {
  if (slot < 0 || slot >= Slots()) return Errorf("capture: no image slot {}", slot);
  Result<SourceFrame> f = grab(slot);
  // After passing trouble nothing is known of what changed meanwhile.
  if (!f) invalidateSlots();
  return f;
}

// Fills one slot: area, pointer, then pixels from the root or the window's pixmap. With shared
// memory it reads only what the slot lacks when that is little enough, else the whole image.
Result<SourceFrame> X11Source::grab(int slot) {
  Rect r = TRY(currentRect());
  xcb_connection_t* c = x_->conn();
  xcb_drawable_t drawable = x_->screen()->root;
  xcb_generic_error_t* err = nullptr;
  SourceFrame out;
  // A name for the window's current pixmap (a new one after every resize), freed after the
  // grab; the image lies inside its border.
  struct Pixmap {
    xcb_connection_t* c;
    xcb_pixmap_t id = 0;
    ~Pixmap() {
      if (id != 0) xcb_free_pixmap(c, id);
    }
  } pixmap{c};
  if (composite_) {
    out.pointer = pointer(Rect{originX_, originY_, r.w, r.h});
    pixmap.id = xcb_generate_id(c);
    if (xcb_generic_error_t* e = xcb_request_check(c, xcb_composite_name_window_pixmap_checked(c, target_.window, pixmap.id))) {
      std::free(e);
      // No pixmap was made under this id, so the destructor must not free it.
      pixmap.id = 0;
      if (xcb_connection_has_error(c) != 0) return connectionLost();
      return Error("the window is not shown", &kTargetHidden);
    }
    drawable = pixmap.id;
    // The pixmap includes the border: with a border of 2 the image begins at 2,2.
    r.x = border_;
    r.y = border_;
  } else {
    out.pointer = pointer(r);
  }
  if (shm_) {
    Segment& seg = segs_[static_cast<std::size_t>(slot)];
    // What changed on the drawable since the last grab, in the image's coordinates (a
    // window's damage is relative to its inside, where its image begins).
    std::optional<Region> changed = composite_ ? takeDamage(0, 0, r.w, r.h) : takeDamage(r.x, r.y, r.w, r.h);
    const auto now = std::chrono::steady_clock::now();
    // In a moved or resized area the slots' old pixels sit in the wrong places; with unknown
    // damage nothing says which are still right. The timed refresh re-reads everything even
    // without such a reason.
    if (r.x != lastArea_.x || r.y != lastArea_.y || r.w != lastArea_.w || r.h != lastArea_.h || !changed ||
        now - lastWhole_ >= kRefreshEvery) {
      invalidateSlots();
    }
    if (reportAll_) lastWhole_ = now;
    lastArea_ = r;
    SlotState& state = slotState_[static_cast<std::size_t>(slot)];
    // The slot needs more than the latest change: its own stale region is added, as it may not
    // have been filled at the previous grab.
    Region need = state.stale;
    if (changed) need.Add(*changed);
    out.image = ImageView{seg.addr, r.w * 4, r.w, r.h};
    // Reports the change since the previous grab, not what this slot had to read, which can be
    // more.
    out.damage = reportAll_ ? std::nullopt : changed;
    // Past about 40 % of the image one whole read is cheaper than many small ones.
    const bool whole = !state.complete || need.Area() * 5 > static_cast<long long>(r.w) * r.h * 2;
    // At 1920x1080, 2073600 pixels, up to 829440 are read piecemeal. An empty need costs no image
    // request at all, since the slot is already right. If grabAreas fails, the whole read below
    // takes over.
    if (!whole && (need.Empty() || grabAreas(drawable, r, seg, need))) {
      finishGrab(slot, changed, out.pointer);
      return out;
    }
    const std::size_t size = static_cast<std::size_t>(r.w) * r.h * 4;
    // Segments grow but do not shrink; a smaller image uses the front part.
    if (seg.size < size) {
      // The window grew: this slot (which nobody else holds now) gets a larger segment.
      freeSegment(seg);
      if (!allocSegment(seg, size)) return Errorf("capture: no shared memory for a {}x{} image", r.w, r.h);
      // The view was made with the old address, which is no longer mapped.
      out.image.data = seg.addr;
    }
    // The server writes the pixels into the segment before it replies, so waiting for the reply is
    // what makes the image complete.
    Reply<xcb_shm_get_image_reply_t> rep(xcb_shm_get_image_reply(
        c,
        xcb_shm_get_image(c, drawable, static_cast<std::int16_t>(r.x), static_cast<std::int16_t>(r.y),
                          static_cast<std::uint16_t>(r.w), static_cast<std::uint16_t>(r.h), ~0u,
                          XCB_IMAGE_FORMAT_Z_PIXMAP, seg.seg, 0),
        &err));
    if (!rep) {
      const int code = err != nullptr ? err->error_code : 0;
      std::free(err);
      // A dead connection may leave no error object, which would otherwise be reported as X error
      // 0.
      if (xcb_connection_has_error(c) != 0) return connectionLost();
      return Errorf("capture: shared-memory grab failed (X error {})", code);
    }
    finishGrab(slot, changed, out.pointer);
    return out;
  }
  xcb_get_image_reply_t*& plain = plain_[static_cast<std::size_t>(slot)];
  // Ends the image that the previous grab of this slot gave out. The pointer is assigned again at
  // once, to null on failure, so nothing is freed twice.
  std::free(plain);
  plain = xcb_get_image_reply(
      c,
      xcb_get_image(c, XCB_IMAGE_FORMAT_Z_PIXMAP, drawable, static_cast<std::int16_t>(r.x),
                    static_cast<std::int16_t>(r.y), static_cast<std::uint16_t>(r.w),
                    static_cast<std::uint16_t>(r.h), ~0u),
      &err);
  if (plain == nullptr) {
    std::free(err);
    if (xcb_connection_has_error(c) != 0) return connectionLost();
    return Errorf("capture: grab failed");
  }
  // The pixels lie inside the reply, so they stay valid until this slot is grabbed again or the
  // source is destroyed.
  out.image = ImageView{xcb_get_image_data(plain), r.w * 4, r.w, r.h};
  return out;
}

}  // namespace tavro::helper
