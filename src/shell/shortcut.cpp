/*
 * Turns the settings' key combinations into X11 key grabs and runs a control's action when its
 * keys are pressed. Combinations are parsed and checked for repeats when they are set, then parsed
 * again and mapped to this keyboard's key codes when they are grabbed. Key events reach a filter
 * on the root window, which matches them against the held grabs and starts the action on a task.
 * Texts and actions are shared between threads under one mutex, while the grabs belong to the UI
 * thread and need no lock.
 */
#include "shell/shortcut.h"

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <gdk/gdkx.h>

#include <algorithm>
#include <cctype>
#include <mutex>
#include <vector>

#include "applog/applog.h"
#include "base/task.h"
#include "shell/window_internal.h"

namespace tavro::shell {

namespace {

// Caps Lock and Num Lock must not stop a shortcut: each is grabbed with them too, and they
// are ignored when a key press is matched.
constexpr unsigned kIgnored[] = {0, LockMask, Mod2Mask, LockMask | Mod2Mask};

// This table and the two below are indexed by Control's numeric value, so their order must follow
// the enum, as must that of kDefaultShortcuts.
constexpr const char* kKeys[kControlCount] = {"pauseResume", "screenshot", "finish", "marker"};
constexpr const char* kNames[kControlCount] = {"pause/resume", "screenshot", "finish", "marker"};
constexpr const char* kTasks[kControlCount] = {"shortcut-pause", "shortcut-screenshot", "shortcut-finish",
                                               "shortcut-marker"};

int index(Control c) { return static_cast<int>(c); }

std::mutex mu;  // guards actions and keys
std::function<void()> actions[kControlCount];
ShortcutKeys keys = DefaultShortcutKeys();

// UI thread only.
struct Grab {
  bool held = false;
  bool down = false;  // pressed and not yet released: the key's auto-repeat is not a new press
  KeyCode keycode = 0;
  unsigned modifiers = 0;
};
Grab grabs[kControlCount];
// The event filter is added once and stays. With no grab held it passes every event on.
bool filtering = false;

// GDK_FILTER_REMOVE keeps a matched event from the rest of GTK; anything else continues to its
// usual handlers.
GdkFilterReturn onRootEvent(GdkXEvent* xevent, GdkEvent*, gpointer) {
  const auto* ev = static_cast<XEvent*>(xevent);
  if (ev->type != KeyPress && ev->type != KeyRelease) return GDK_FILTER_CONTINUE;
  for (int i = 0; i < kControlCount; ++i) {
    Grab& g = grabs[i];
    if (!g.held || ev->xkey.keycode != g.keycode) continue;
    if (ev->type == KeyRelease) {
      // The release may come with the modifiers already let go: any release of the key ends it.
      if (!g.down) continue;
      g.down = false;
      return GDK_FILTER_REMOVE;
    }
    // Drops the lock bits before comparing: Ctrl+Alt with Num Lock on is 0x1C, and without 0x12 it
    // is 0x0C, the value stored for Ctrl+Alt.
    if ((ev->xkey.state & ~(LockMask | Mod2Mask)) != g.modifiers) continue;
    // A press while the key is already down is auto-repeat: swallowed, but not acted on.
    if (std::exchange(g.down, true)) return GDK_FILTER_REMOVE;
    std::function<void()> fn;
    std::string combo;
    {
      // Copied under the lock and used after it, so logging and starting the task never hold up a
      // thread that sets an action.
      std::lock_guard lock(mu);
      fn = actions[i];
      combo = keys[i];
    }
    applog::Printf("{} shortcut {} pressed", kNames[i], combo);
    if (fn) spawnTask(kTasks[i], fn);
    return GDK_FILTER_REMOVE;
  }
  return GDK_FILTER_CONTINUE;
}

// Releases the same four variants that grabOne took, then clears the entry, including a key still
// marked as down.
void ungrab(Display* dpy, Window root, Grab& g) {
  for (unsigned extra : kIgnored) XUngrabKey(dpy, g.keycode, g.modifiers | extra, root);
  g = Grab{};
}

// Grabs one combination; false (and the grab undone) when another program holds it.
bool grabOne(GdkDisplay* display, Display* dpy, Window root, KeyCode code, unsigned modifiers, int* error) {
  // X reports a refused grab later, as an error event that would by default end the program. The
  // trap catches it, and XSync waits until the server has handled all four requests, so the error
  // code is complete when read.
  gdk_x11_display_error_trap_push(display);
  for (unsigned extra : kIgnored) XGrabKey(dpy, code, modifiers | extra, root, False, GrabModeAsync, GrabModeAsync);
  XSync(dpy, False);
  *error = gdk_x11_display_error_trap_pop(display);
  if (*error == 0) return true;
  // A combination another program holds fails with BadAccess for some of the four
  // variants: the others are let go again, so that nothing half-grabbed stays.
  gdk_x11_display_error_trap_push(display);
  for (unsigned extra : kIgnored) XUngrabKey(dpy, code, modifiers | extra, root);
  XSync(dpy, False);
  gdk_x11_display_error_trap_pop_ignored(display);
  return false;
}

// Works on a copy of the wanted keys. Controls already held are skipped, so a combination changed
// during a recording is grabbed only after an off and an on.
void grabOnUi(bool on) {
  GdkDisplay* display = gdk_display_get_default();
  ShortcutKeys wanted;
  {
    std::lock_guard lock(mu);
    wanted = keys;
  }
  if (display == nullptr || !GDK_IS_X11_DISPLAY(display)) {
    static bool said = false;
    if (on && !std::exchange(said, true)) {
      applog::Printf("shortcuts: not available without X11 (the tray's items and the bar's buttons still work)");
    }
    return;
  }
  Display* dpy = GDK_DISPLAY_XDISPLAY(display);
  const Window root = DefaultRootWindow(dpy);
  if (!on) {
    for (Grab& g : grabs) {
      if (g.held) ungrab(dpy, root, g);
    }
    // Sends the buffered ungrab requests now; otherwise the keys could stay taken until something
    // else flushes the connection.
    XFlush(dpy);
    return;
  }
  // Without this, a held key would arrive as release and press pairs, and each release would clear
  // down and let the action run again.
  Bool detectable = False;
  XkbSetDetectableAutoRepeat(dpy, True, &detectable);  // a held key repeats presses only
  for (int i = 0; i < kControlCount; ++i) {
    if (grabs[i].held || wanted[i].empty()) continue;
    const std::optional<KeyCombo> combo = ParseKeyCombo(wanted[i]);
    // 0 covers both a text that does not parse and a key symbol this keyboard lacks.
    const KeyCode code = combo ? XKeysymToKeycode(dpy, combo->keysym) : 0;
    if (code == 0) {
      applog::Printf("{} shortcut {}: no such key on this keyboard", kNames[i], wanted[i]);
      continue;
    }
    int err = 0;
    if (!grabOne(display, dpy, root, code, combo->modifiers, &err)) {
      applog::Printf("{} shortcut {}: held by another program (X error {}); the tray's item{} still works", kNames[i],
                     wanted[i], err, i == index(Control::Marker) ? "" : " and the bar's button");
      // One refused combination does not stop the others from being grabbed.
      continue;
    }
    grabs[i] = Grab{true, false, code, combo->modifiers};
  }
  if (!filtering) {
    gdk_window_add_filter(gdk_get_default_root_window(), onRootEvent, nullptr);
    filtering = true;
  }
}

}  // namespace

// Splits at each '+': all parts but the last must be modifiers, in any case and order. "F9" alone
// is valid with no modifiers. "Ctrl+" fails on its empty key and "Ctrl++" on its empty middle
// part.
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
  // Longer names keep their case, because the lookup is case-sensitive: "F9" is found, "f9" is
  // not.
  const KeySym sym = XStringToKeysym(key.c_str());
  if (sym == NoSymbol) return std::nullopt;
  out.keysym = sym;
  return out;
}

const char* ControlKey(Control c) { return kKeys[index(c)]; }
const char* ControlName(Control c) { return kNames[index(c)]; }

ShortcutKeys DefaultShortcutKeys() {
  ShortcutKeys out;
  for (int i = 0; i < kControlCount; ++i) out[i] = kDefaultShortcuts[i];
  return out;
}

// Compares parsed values, not spellings: "Ctrl+Alt+P" and "alt+control+p" are the same pair, so
// the later control is left off. Rejected entries stay "" in the result, and accepted ones keep
// the user's spelling.
ShortcutKeys SetShortcutKeys(const ShortcutKeys& wanted) {
  ShortcutKeys out;
  std::vector<std::pair<unsigned, unsigned long>> taken;
  for (int i = 0; i < kControlCount; ++i) {
    if (wanted[i].empty()) continue;
    const std::optional<KeyCombo> combo = ParseKeyCombo(wanted[i]);
    if (!combo) {
      applog::Printf("shortcuts: {} \"{}\" is not a key combination (such as Ctrl+Alt+P); that shortcut is off",
                     kKeys[i], wanted[i]);
      continue;
    }
    const std::pair<unsigned, unsigned long> id{combo->modifiers, combo->keysym};
    if (std::find(taken.begin(), taken.end(), id) != taken.end()) {
      applog::Printf("shortcuts: {} \"{}\" is already another control's; that shortcut is off", kKeys[i], wanted[i]);
      continue;
    }
    taken.push_back(id);
    out[i] = wanted[i];
  }
  // Locked only for the swap, so a reader sees either the old set or the new one, never a mixture.
  std::lock_guard lock(mu);
  keys = out;
  return out;
}

std::string ShortcutKeysOf(Control c) {
  std::lock_guard lock(mu);
  return keys[index(c)];
}

void SetControlAction(Control c, std::function<void()> fn) {
  std::lock_guard lock(mu);
  actions[index(c)] = std::move(fn);
}

// Returns a copy, so the caller runs it without holding the mutex, and the action may itself call
// the functions here.
std::function<void()> ControlAction(Control c) {
  std::lock_guard lock(mu);
  return actions[index(c)];
}

void GrabShortcuts(bool on) {
  dispatchToUi([on] { grabOnUi(on); });
}

}  // namespace tavro::shell
