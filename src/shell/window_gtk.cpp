// GTK/GDK implementation of the window modes on X11: gtk_window_move/resize in the monitor's
// work area, undecorated + keep-above for the popup shapes, shape regions for the outline.
#include <gtk/gtk.h>
#ifdef GDK_WINDOWING_X11
#include <gdk/gdkx.h>
#endif
#include <spawn.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <future>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>

#include "applog/applog.h"
#include "shell/sway_ipc.h"
#include "shell/tray.h"
#include "shell/window.h"
#include "shell/window_internal.h"

extern char** environ;

namespace tavro::shell {

namespace {

// Guards dispatcher; written once at start-up, read by every operation.
std::mutex mu;
Dispatcher dispatcher;
std::atomic<std::uintptr_t> mainWindow{0};

void dispatch(std::function<void()> fn) {
  Dispatcher d;
  {
    std::lock_guard lk(mu);
    d = dispatcher;
  }
  if (d)
    d(std::move(fn));
  else
    fn();
}

// Runs fn(window) on the UI thread when the window exists.
void withWindow(const std::string& title, std::function<void(GtkWindow*)> fn) {
  dispatch([title, fn = std::move(fn)] {
    auto w = reinterpret_cast<GtkWindow*>(findWindow(title));
    if (w != nullptr) fn(w);
  });
}

// The recorded monitor's rectangle in device pixels; empty: none chosen.
std::mutex monitorMu;
Rect captureMonitor;

// In logical pixels: for the countdown and the capsule the recorded monitor's part of the
// work area when one is set; else the work area of the monitor the window is on (the
// primary, the first). The recorded rectangle comes in device pixels (as RandR lists it);
// GDK counts logical pixels, device pixels divided by its scale. A RandR monitor need not be
// one of GDK's (GDK lists only monitors with an output, not those set up with xrandr
// --setmonitor), so the rectangle itself is used, cut to the work area of the GDK monitor
// at its centre (panels and docks stay uncovered).
Rect workAreaOf(GtkWindow* w, int mode) {
  GdkDisplay* disp = gtk_widget_get_display(GTK_WIDGET(w));
  Rect target;
  if (mode != WindowForm) {
    std::lock_guard lk(monitorMu);
    target = captureMonitor;
  }
  GdkRectangle r{0, 0, 0, 0};
  if (target.w > 0 && target.h > 0) {
    const int scale = std::max(1, gtk_widget_get_scale_factor(GTK_WIDGET(w)));
    GdkRectangle t{target.x / scale, target.y / scale, target.w / scale, target.h / scale};
    if (GdkMonitor* mon = gdk_display_get_monitor_at_point(disp, t.x + t.width / 2, t.y + t.height / 2)) {
      GdkRectangle wa{0, 0, 0, 0};
      gdk_monitor_get_workarea(mon, &wa);
      if (gdk_rectangle_intersect(&t, &wa, &r)) return {r.x, r.y, r.width, r.height};
    }
    return {t.x, t.y, t.width, t.height};
  }
  GdkMonitor* mon = nullptr;
  if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w))) mon = gdk_display_get_monitor_at_window(disp, gw);
  if (mon == nullptr) mon = gdk_display_get_primary_monitor(disp);
  if (mon == nullptr) mon = gdk_display_get_monitor(disp, 0);
  if (mon != nullptr) gdk_monitor_get_workarea(mon, &r);
  return {r.x, r.y, r.width, r.height};
}

// Sets the visible and the input outline of the realized window; no spans removes both.
// The shapes go straight to the GdkWindow (GTK's widget-level shape reaches the X server only
// with the next size change, and the pill changes while the window keeps its size); GDK hands
// a new visible shape to the X server with the next paint, so a redraw is queued.
void applyOutline(GtkWindow* w, const std::vector<Rect>& spans, bool clear) {
  GtkWidget* widget = GTK_WIDGET(w);
  gtk_widget_realize(widget);
  GdkWindow* gw = gtk_widget_get_window(widget);
  if (gw == nullptr) return;
  if (clear) {
    gdk_window_shape_combine_region(gw, nullptr, 0, 0);
    gdk_window_input_shape_combine_region(gw, nullptr, 0, 0);
    gtk_widget_queue_draw(widget);
    return;
  }
  cairo_region_t* region = cairo_region_create();
  for (const Rect& s : spans) {
    cairo_rectangle_int_t r{s.x, s.y, s.w, s.h};
    cairo_region_union_rectangle(region, &r);
  }
  gdk_window_shape_combine_region(gw, region, 0, 0);
  gdk_window_input_shape_combine_region(gw, region, 0, 0);
  cairo_region_destroy(region);
  gtk_widget_queue_draw(widget);
}

// Asks the window manager for the dark variant of the title bar: the page is dark. Only this
// window's property; the rest of GTK (and the page's colour scheme) keeps its theme.
void preferDarkFrame(GtkWindow* w) {
#ifdef GDK_WINDOWING_X11
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  static char dark[] = "dark";  // GTK 3 takes a non-const text
  if (gw != nullptr && GDK_IS_X11_WINDOW(gw)) gdk_x11_window_set_theme_variant(gw, dark);
#else
  (void)w;
#endif
}

// A timestamp for a focus request made without an input event at hand (a tray call-back
// arrives over D-Bus, a dispatched function runs later): the X server's current time.
// Focus-stealing prevention refuses requests older than the user's last action elsewhere,
// and GTK would otherwise send the time of this program's last input event.
guint32 focusTime(GtkWindow* w) {
  guint32 t = gtk_get_current_event_time();
  if (t != GDK_CURRENT_TIME) return t;
#ifdef GDK_WINDOWING_X11
  gtk_widget_realize(GTK_WIDGET(w));
  GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
  if (gw != nullptr && GDK_IS_X11_WINDOW(gw)) return gdk_x11_get_server_time(gw);
#endif
  return GDK_CURRENT_TIME;
}

WindowShape shapeWindow(GtkWindow* w, int mode);

// Hides the window while the tray icon can bring it back; without one (no StatusNotifier
// host and no XEmbed tray, as on a stock GNOME) a hidden window could not be reached again,
// so it is minimised and stays in the dock or task bar. Which case applies is logged once.
// Minimised, it is the form first: the capsule is a utility window, which task bars leave out
// and which mutter does not minimise at all (it would stay on screen, above everything), and
// whatever brings a minimised window back shows it as it went.
void putAway(GtkWindow* w) {
  const bool tray = TrayReachable();
  static std::atomic<int> logged{-1};
  if (logged.exchange(tray ? 1 : 0) != (tray ? 1 : 0)) {
    if (tray)
      applog::Printf("window: put away into the tray");
    else
      applog::Printf("window: no tray icon on screen; minimised instead of hidden");
  }
  if (tray) {
    gtk_widget_hide(GTK_WIDGET(w));
    return;
  }
  shapeWindow(w, WindowForm);
  gtk_window_iconify(w);
}

gboolean hideOnDelete(GtkWidget* widget, GdkEvent*, gpointer) {
  putAway(GTK_WINDOW(widget));
  return TRUE;  // the window stays; the program goes on with its tray icon
}

// Connects the close-hides handler once per window.
void hideOnCloseOnce(GtkWindow* w) {
  static const char* kKey = "tavro-hide-on-close";
  if (g_object_get_data(G_OBJECT(w), kKey) != nullptr) return;
  g_object_set_data(G_OBJECT(w), kKey, GINT_TO_POINTER(1));
  g_signal_connect(w, "delete-event", G_CALLBACK(hideOnDelete), nullptr);
}

// The countdown and the capsule are utility windows: window managers that tile normal windows
// float this type, and task bars and pagers leave it out. (Not a splash screen for the
// countdown: KWin places a splash screen once, when it maps, and never moves it, so the
// countdown would stay where the form was.)
void setTypeHint(GtkWindow* w, int mode) {
  GdkWindowTypeHint hint = GDK_WINDOW_TYPE_HINT_NORMAL;
  if (mode == WindowCountdown || mode == WindowCapsule) hint = GDK_WINDOW_TYPE_HINT_UTILITY;
  if (gtk_window_get_type_hint(w) != hint) gtk_window_set_type_hint(w, hint);
}

// Where a popup shape must go once the window manager has answered its resize. sway centres a
// floating window whenever it resizes and ignores its position, so there the place is sent
// over sway's IPC. KWin takes the new size but may leave the window elsewhere than the place
// asked with it (it moves it when asked again once the size is settled), so elsewhere the
// window is moved once more when it has its new size but not its place.
struct PendingPlace {
  int x = 0, y = 0, w = 0, h = 0;
  guint fallback = 0;
};
constexpr const char* kPendingPlaceKey = "tavro-pending-place";

// at: where the window is now, when known.
void placeNow(GtkWindow* w, const std::optional<std::pair<int, int>>& at) {
  auto* p = static_cast<PendingPlace*>(g_object_get_data(G_OBJECT(w), kPendingPlaceKey));
  if (p == nullptr || p->w == 0) return;
  if (UnderSway()) {
    const char* title = gtk_window_get_title(w);
    RunSwayCommand(SwayMoveCommand(static_cast<int>(::getpid()), title != nullptr ? title : "", p->x, p->y));
  } else if (!at || *at != std::pair{p->x, p->y}) {
    gtk_window_move(w, p->x, p->y);
  }
  if (p->fallback != 0) g_source_remove(p->fallback);
  *p = PendingPlace{};
}

gboolean onPlaceConfigure(GtkWidget* widget, GdkEventConfigure* ev, gpointer) {
  auto* p = static_cast<PendingPlace*>(g_object_get_data(G_OBJECT(widget), kPendingPlaceKey));
  if (p != nullptr && p->w != 0 && ev->width == p->w && ev->height == p->h)
    placeNow(GTK_WINDOW(widget), std::pair{ev->x, ev->y});
  return FALSE;
}

void placeAfterResize(GtkWindow* w, const Rect& frame) {
  auto* p = static_cast<PendingPlace*>(g_object_get_data(G_OBJECT(w), kPendingPlaceKey));
  if (p == nullptr) {
    p = new PendingPlace;
    g_object_set_data_full(G_OBJECT(w), kPendingPlaceKey, p, [](gpointer d) { delete static_cast<PendingPlace*>(d); });
    g_signal_connect(w, "configure-event", G_CALLBACK(onPlaceConfigure), nullptr);
  }
  if (p->fallback != 0) g_source_remove(p->fallback);
  *p = PendingPlace{frame.x, frame.y, frame.w, frame.h, 0};
  int cw = 0, ch = 0;
  gtk_window_get_size(w, &cw, &ch);
  if (gtk_widget_get_mapped(GTK_WIDGET(w)) && cw == frame.w && ch == frame.h) {
    // No resize, so no configure event to wait for: the move asked with the shape stands.
    if (UnderSway()) placeNow(w, std::nullopt);
    else *p = PendingPlace{};
    return;
  }
  // The resize's answer may never come (the window is hidden): place it after a second anyway.
  p->fallback = g_timeout_add(1000, [](gpointer win) -> gboolean {
    auto* place = static_cast<PendingPlace*>(g_object_get_data(G_OBJECT(win), kPendingPlaceKey));
    if (place != nullptr) place->fallback = 0;
    placeNow(GTK_WINDOW(win), std::nullopt);
    return G_SOURCE_REMOVE;
  }, w);
}

// Gives the window the shape of mode (form, countdown or capsule) without showing it.
WindowShape shapeWindow(GtkWindow* w, int mode) {
  if (mode != WindowCountdown && mode != WindowCapsule) mode = WindowForm;
  if (mode == WindowForm) hideOnCloseOnce(w);
  WindowShape s = shapeFor(mode, workAreaOf(w, mode), 96);
  gtk_window_set_decorated(w, s.decorated ? TRUE : FALSE);
  gtk_window_set_keep_above(w, s.above ? TRUE : FALSE);
  setTypeHint(w, mode);
  // Every shape has a fixed size: a non-resizable window with the shape's size request has
  // equal minimum and maximum size hints, which tiling window managers read as "float this
  // window" (a tiled window's move and resize requests go unanswered, and GTK stops painting
  // while it waits for them).
  gtk_window_set_resizable(w, FALSE);
  gtk_widget_set_size_request(GTK_WIDGET(w), s.frame.w, s.frame.h);
  gtk_window_resize(w, s.frame.w, s.frame.h);
  gtk_window_move(w, s.frame.x, s.frame.y);
  if (mode == WindowForm)
    applyOutline(w, {}, true);
  else
    applyOutline(w, roundRectSpans({0, 0, s.frame.w, s.frame.h}, s.cornerW, s.cornerH), false);
  preferDarkFrame(w);  // realized by applyOutline
  return s;
}

void applyShape(GtkWindow* w, int mode) {
  const WindowShape s = shapeWindow(w, mode);
  if (GdkWindow* gw = gtk_widget_get_window(GTK_WIDGET(w));
      gw != nullptr && (gdk_window_get_state(gw) & GDK_WINDOW_STATE_ICONIFIED) != 0)
    gtk_window_deiconify(w);  // put away minimised while no tray icon showed
  gtk_widget_show(GTK_WIDGET(w));
  if (mode == WindowCountdown || mode == WindowCapsule) placeAfterResize(w, s.frame);
}

}  // namespace

void dispatchToUi(std::function<void()> fn) { dispatch(std::move(fn)); }

void SetDispatcher(Dispatcher d) {
  std::lock_guard lk(mu);
  dispatcher = std::move(d);
}

void SetMainWindow(std::uintptr_t handle) { mainWindow.store(handle, std::memory_order_release); }

std::uintptr_t findWindow(const std::string& title) {
  std::uintptr_t h = mainWindow.load(std::memory_order_acquire);
  if (h != 0) return h;
  GList* all = gtk_window_list_toplevels();
  for (GList* it = all; it != nullptr; it = it->next) {
    auto* w = GTK_WINDOW(it->data);
    const char* t = gtk_window_get_title(w);
    if (t != nullptr && title == t) {
      h = reinterpret_cast<std::uintptr_t>(w);
      break;
    }
  }
  g_list_free(all);
  return h;
}

void SetWindowMode(const std::string& title, int mode) {
  withWindow(title, [mode](GtkWindow* w) { applyShape(w, mode); });
}

void SetCaptureMonitor(Rect deviceRect) {
  std::lock_guard lk(monitorMu);
  captureMonitor = deviceRect;
}

void MakeMainWindowFloating(const std::string& title) { SetWindowMode(title, WindowForm); }

void FlushWindowWork(std::chrono::milliseconds limit) {
  auto done = std::make_shared<std::promise<void>>();
  std::future<void> flushed = done->get_future();
  // The dispatcher runs work in the order posted, so this runs after everything before it.
  dispatch([done] {
    if (GdkDisplay* d = gdk_display_get_default()) gdk_display_sync(d);
    done->set_value();
  });
  (void)flushed.wait_for(limit);
}

void HideWindow(const std::string& title) {
  withWindow(title, [](GtkWindow* w) { gtk_widget_hide(GTK_WIDGET(w)); });
}

void PutWindowAway(const std::string& title) {
  withWindow(title, [](GtkWindow* w) { putAway(w); });
}

void RaiseWindow(const std::string& title) {
  // Called from a menu item on the UI thread, the activating event is current now but gone
  // by the time the dispatched function runs.
  const guint32 eventTime =
      g_main_context_is_owner(g_main_context_default()) ? gtk_get_current_event_time() : GDK_CURRENT_TIME;
  withWindow(title, [eventTime](GtkWindow* w) {
    gtk_window_deiconify(w);
    gtk_widget_show(GTK_WIDGET(w));
    // Shown, so this asks the window manager for the focus with the time.
    gtk_window_present_with_time(w, eventTime != GDK_CURRENT_TIME ? eventTime : focusTime(w));
  });
}

void SetCapsuleRegion(const std::string& title, int x, int y, int w, int h) {
  if (w <= 0 || h <= 0) return;
  withWindow(title, [x, y, w, h](GtkWindow* win) { applyOutline(win, pillSpans(x, y, w, h, 96), false); });
}

void DragMove(const std::string& title) {
  withWindow(title, [](GtkWindow* w) {
    GdkDisplay* disp = gtk_widget_get_display(GTK_WIDGET(w));
    GdkSeat* seat = gdk_display_get_default_seat(disp);
    GdkDevice* pointer = seat != nullptr ? gdk_seat_get_pointer(seat) : nullptr;
    if (pointer == nullptr) return;
    gint x = 0, y = 0;
    gdk_device_get_position(pointer, nullptr, &x, &y);
    gtk_window_begin_move_drag(w, 1, x, y, gtk_get_current_event_time());
  });
}

bool Confirm(const std::string& title, const std::string& message, const std::string& /*confirmLabel*/) {
  auto ask = [title, message] {
    GtkWidget* d = gtk_message_dialog_new(nullptr, GTK_DIALOG_MODAL, GTK_MESSAGE_WARNING, GTK_BUTTONS_OK_CANCEL,
                                          "%s", message.c_str());
    gtk_window_set_title(GTK_WINDOW(d), title.c_str());
    gtk_window_set_keep_above(GTK_WINDOW(d), TRUE);
    gtk_dialog_set_default_response(GTK_DIALOG(d), GTK_RESPONSE_CANCEL);
    int r = gtk_dialog_run(GTK_DIALOG(d));
    gtk_widget_destroy(d);
    return r == GTK_RESPONSE_OK;
  };
  // On the UI thread (a page binding) the dialog runs here; it keeps the main loop turning.
  if (g_main_context_is_owner(g_main_context_default())) return ask();
  auto done = std::make_shared<std::promise<bool>>();
  auto answer = done->get_future();
  dispatch([done, ask] { done->set_value(ask()); });
  return answer.get();
}

void Relaunch() {
  char path[4096];
  ssize_t n = ::readlink("/proc/self/exe", path, sizeof path - 1);
  if (n > 0) {
    path[n] = '\0';
    posix_spawnattr_t attr;
    posix_spawnattr_init(&attr);
    posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSID);
    // The new copy gets the standard streams alone, not this process's sockets and files.
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    char* argv[] = {path, nullptr};
    pid_t pid = 0;
    int err = posix_spawn(&pid, path, &actions, &attr, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
    if (err != 0) applog::Printf("relaunch: cannot start {}: error {}", path, err);
  } else {
    applog::Printf("relaunch: path of the running program not found");
  }
  std::fflush(nullptr);
  ::_exit(0);  // other threads are still running: no static destructors
}

}  // namespace tavro::shell
