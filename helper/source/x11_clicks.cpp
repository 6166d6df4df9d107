/*
 * Watches mouse presses on a private X connection and hands them out as aged clicks in a frame's
 * coordinates. Start does the set-up that can fail before the thread exists; after that run alone
 * talks to the connection, and Recent touches just the deque, under mu_. A press enters at the
 * back with its root position and a steady-clock time, and leaves from the front when it is too
 * old or the deque is over its cap. The destructor ends the thread before it releases what the
 * thread uses.
 */
#include "helper/source/x11_clicks.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <unistd.h>
#include <xcb/xinput.h>

#include <cstdlib>

#include "helper/source/xcb_reply.h"

namespace tavro::helper {

namespace {

// A raw event names the physical button; 4-7 are the wheel's steps, not presses.
bool countsAsClick(std::uint32_t button) { return (button >= 1 && button <= 3) || button == 8 || button == 9; }

// At most this many presses are kept: far more than fit in a ring's life.
constexpr std::size_t kMaxPresses = 64;

}  // namespace

// An early return destroys the half-built watcher, so the destructor has to cope with no thread,
// no eventfd and a connection in error.
Result<std::unique_ptr<ClickWatcher>> ClickWatcher::Start() {
  std::unique_ptr<ClickWatcher> w(new ClickWatcher());
  int screenNo = 0;
  w->conn_ = xcb_connect(nullptr, &screenNo);
  if (xcb_connection_has_error(w->conn_) != 0) return Errorf("clicks: cannot open the X display");
  const xcb_setup_t* setup = xcb_get_setup(w->conn_);
  xcb_screen_iterator_t it = xcb_setup_roots_iterator(setup);
  for (int i = 0; i < screenNo && it.rem > 0; ++i) xcb_screen_next(&it);
  if (it.rem == 0) return Errorf("clicks: no screen {}", screenNo);
  w->root_ = it.data->root;
  const xcb_query_extension_reply_t* ext = xcb_get_extension_data(w->conn_, &xcb_input_id);
  if (ext == nullptr || ext->present == 0) return Errorf("clicks: the X server has no XInput extension");
  w->xiOpcode_ = ext->major_opcode;
  // XInput 2 expects the client to announce its version before it selects events. 2.1 is refused
  // here, while 2.2 and 3.0 pass.
  Reply<xcb_input_xi_query_version_reply_t> v(
      xcb_input_xi_query_version_reply(w->conn_, xcb_input_xi_query_version(w->conn_, 2, 2), nullptr));
  if (!v || v->major_version < 2 || (v->major_version == 2 && v->minor_version < 2)) {
    return Errorf("clicks: the X server's XInput is older than 2.2");
  }
  // The master pointer's raw presses (a slave's would come again through its master).
  struct {
    // The request reads the mask words straight after the header, so bits must follow head; the 1
    // in head counts those 32-bit words.
    xcb_input_event_mask_t head;
    std::uint32_t bits;
  } mask{{XCB_INPUT_DEVICE_ALL_MASTER, 1}, XCB_INPUT_XI_EVENT_MASK_RAW_BUTTON_PRESS};
  if (xcb_generic_error_t* e = xcb_request_check(w->conn_, xcb_input_xi_select_events_checked(w->conn_, w->root_, 1, &mask.head))) {
    std::free(e);
    return Errorf("clicks: the X server refused the raw button events");
  }
  w->wake_ = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (w->wake_ < 0) return Errorf("clicks: eventfd failed");
  ClickWatcher* self = w.get();
  w->thread_ = std::thread([self] { self->run(); });
  return w;
}

// The join comes before the closes, because run polls both descriptors until it returns.
ClickWatcher::~ClickWatcher() {
  if (thread_.joinable()) {
    const std::uint64_t one = 1;
    (void)!::write(wake_, &one, sizeof one);
    thread_.join();
  }
  if (wake_ >= 0) ::close(wake_);
  if (conn_ != nullptr) xcb_disconnect(conn_);
}

void ClickWatcher::run() {
  pollfd fds[2] = {{xcb_get_file_descriptor(conn_), POLLIN, 0}, {wake_, POLLIN, 0}};
  for (;;) {
    // Events already read off the socket are taken before waiting on it again.
    while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
      const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(ev);
      // The top bit of response_type marks an event sent by another client, so it is masked off
      // before the comparison.
      const bool press = (ev->response_type & 0x7f) == XCB_GE_GENERIC && ge->extension == xiOpcode_ &&
                         ge->event_type == XCB_INPUT_RAW_BUTTON_PRESS &&
                         countsAsClick(reinterpret_cast<const xcb_input_raw_button_press_event_t*>(ev)->detail);
      std::free(ev);
      if (!press) continue;
      // The time is taken before the pointer query, so that the round trip does not make the press
      // look younger.
      const auto at = std::chrono::steady_clock::now();
      Reply<xcb_query_pointer_reply_t> q(xcb_query_pointer_reply(conn_, xcb_query_pointer(conn_, root_), nullptr));
      if (!q || q->same_screen == 0) continue;
      std::lock_guard lock(mu_);
      presses_.push_back({q->root_x, q->root_y, at});
      while (presses_.size() > kMaxPresses) presses_.pop_front();
    }
    if (xcb_connection_has_error(conn_) != 0) return;  // the display went away: no more presses
    if (::poll(fds, 2, -1) < 0) continue;
    if (fds[1].revents != 0) return;
  }
}

// A press at root (1930, 50) comes out as (10, 50) for a frame at (1920, 0). Expired presses are
// removed for later callers too.
std::vector<Click> ClickWatcher::Recent(std::chrono::steady_clock::time_point now, int originX, int originY) {
  std::vector<Click> out;
  std::lock_guard lock(mu_);
  const auto life = std::chrono::duration<double>(kClickRingSeconds);
  while (!presses_.empty() && now - presses_.front().at >= life) presses_.pop_front();
  for (const Press& p : presses_) {
    const double age = std::chrono::duration<double>(now - p.at).count();
    if (age < 0) continue;  // pressed after this frame was taken
    out.push_back({p.x - originX, p.y - originY, age});
  }
  return out;
}

}  // namespace tavro::helper
