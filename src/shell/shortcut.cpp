#include "shell/shortcut.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <cctype>
#include <mutex>
#include <vector>

#include "applog/applog.h"
#include "base/task.h"
#include "shell/window_internal.h"

namespace tavro::shell {

namespace {

// Caps Lock and Num Lock must not stop the shortcut: it is grabbed with each of them too,
// and they are ignored when a key press is matched.
constexpr unsigned kIgnored[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

std::mutex mu;  // guards action
std::function<void()> action;

// UI thread only.
struct Grab {
  bool held = false;
  bool filtering = false;
  KeyCode keycode = 0;
  unsigned modifiers = 0;
} grab;

GdkFilterReturn onRootEvent(GdkXEvent* xevent, GdkEvent*, gpointer) {
  const auto* ev = static_cast<XEvent*>(xevent);
  if (!grab.held || ev->type != KeyPress || ev->xkey.keycode != grab.keycode ||
      (ev->xkey.state & ~(LockMask | Mod2Mask)) != grab.modifiers) {
    return GDK_FILTER_CONTINUE;
  }
  std::function<void()> fn;
  {
    std::lock_guard lock(mu);
    fn = action;
  }
  applog::Printf("marker shortcut {} pressed", kMarkerShortcut);
  if (fn) spawnTask("marker-shortcut", fn);
  return GDK_FILTER_REMOVE;
}

void grabOnUi(bool on) {
  GdkDisplay* display = gdk_display_get_default();
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) {
    static bool said = false;
    if (on && !std::exchange(said, true)) {
      applog::Printf("marker shortcut {}: not available without X11 (the tray's item still works)", kMarkerShortcut);
    }
    return;
  }
  Display* dpy = GDK_DISPLAY_XDISPLAY(display);
  const Window root = DefaultRootWindow(dpy);
  if (!on) {
    if (!grab.held) return;
    for (unsigned extra : kIgnored) XUngrabKey(dpy, grab.keycode, grab.modifiers | extra, root);
    XFlush(dpy);
    grab.held = false;
    return;
  }
  if (grab.held) return;
  const std::optional<KeyCombo> combo = ParseKeyCombo(kMarkerShortcut);
  const KeyCode code = combo ? XKeysymToKeycode(dpy, combo->keysym) : 0;
  if (code == 0) return;
  // A combination another program holds fails with BadAccess: caught here, not fatal.
  gdk_x11_display_error_trap_push(display);
  for (unsigned extra : kIgnored) XGrabKey(dpy, code, combo->modifiers | extra, root, False, GrabModeAsync, GrabModeAsync);
  XSync(dpy, False);
  if (const int err = gdk_x11_display_error_trap_pop(display); err != 0) {
    gdk_x11_display_error_trap_push(display);
    for (unsigned extra : kIgnored) XUngrabKey(dpy, code, combo->modifiers | extra, root);
    XSync(dpy, False);
    gdk_x11_display_error_trap_pop_ignored(display);
    applog::Printf("marker shortcut {}: held by another program (X error {}); the tray's item still works",
                   kMarkerShortcut, err);
    return;
  }
  if (!grab.filtering) {
    gdk_window_add_filter(gdk_get_default_root_window(), onRootEvent, nullptr);
    grab.filtering = true;
  }
  grab = Grab{true, true, code, combo->modifiers};
}

}  // namespace

std::optional<KeyCombo> ParseKeyCombo(std::string_view text) {
  KeyCombo out;
  std::vector<std::string> parts;
  std::string cur;
  for (char c : text) {
    if (c == '+') {
      parts.push_back(cur);
      cur.clear();
    } else {
      cur.push_back(c);
    }
  }
  parts.push_back(cur);
  for (std::size_t i = 0; i + 1 < parts.size(); ++i) {
    std::string p = parts[i];
    for (char& c : p) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    if (p == "ctrl" || p == "control") {
      out.modifiers |= ControlMask;
    } else if (p == "alt") {
      out.modifiers |= Mod1Mask;
    } else if (p == "shift") {
      out.modifiers |= ShiftMask;
    } else if (p == "super") {
      out.modifiers |= Mod4Mask;
    } else {
      return std::nullopt;
    }
  }
  std::string key = parts.back();
  if (key.empty()) return std::nullopt;
  // A single letter names the key, not a case: X11's key symbols for letters are lower case.
  if (key.size() == 1) key[0] = static_cast<char>(std::tolower(static_cast<unsigned char>(key[0])));
  const KeySym sym = XStringToKeysym(key.c_str());
  if (sym == NoSymbol) return std::nullopt;
  out.keysym = sym;
  return out;
}

void SetMarkerAction(std::function<void()> fn) {
  std::lock_guard lock(mu);
  action = std::move(fn);
}

std::function<void()> MarkerAction() {
  std::lock_guard lock(mu);
  return action;
}

void GrabMarkerShortcut(bool on) {
  dispatchToUi([on] { grabOnUi(on); });
}

}  // namespace tavro::shell
