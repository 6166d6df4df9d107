// Holds a key combination on the X11 root window until killed, as another program with a
// global shortcut would (for the marker-shortcut tests).
//   key-grabber Ctrl+Alt+M
#include <X11/Xlib.h>
#include <unistd.h>

#include <cstdio>

#include "shell/shortcut.h"

int main(int argc, char** argv) {
  if (argc != 2) return 2;
  const auto combo = tavro::shell::ParseKeyCombo(argv[1]);
  Display* dpy = XOpenDisplay(nullptr);
  if (!combo || dpy == nullptr) return 1;
  XGrabKey(dpy, XKeysymToKeycode(dpy, combo->keysym), combo->modifiers, DefaultRootWindow(dpy), False, GrabModeAsync,
           GrabModeAsync);
  XSync(dpy, False);
  std::puts("grabbed");
  std::fflush(stdout);
  for (;;) pause();
}
