/*
 * Decides the backend through a caller-supplied environment reader, then writes GDK_BACKEND only
 * when the decision asks.
 */
#include "app/display_session.h"

#include <cstdlib>

namespace tavro::app {

WindowBackend ChooseWindowBackend(const std::function<std::string(const char*)>& get) {
  WindowBackend b;
  b.wayland = !get("WAYLAND_DISPLAY").empty() || get("XDG_SESSION_TYPE") == "wayland";
  if (!b.wayland || !get("GDK_BACKEND").empty()) return b;  // the user's choice stands
  // With only WAYLAND_DISPLAY set, message is filled and setX11 stays false.
  if (get("DISPLAY").empty()) {
    b.message = kNoXWaylandText;
    return b;
  }
  b.setX11 = true;
  return b;
}

WindowBackend PrepareWindowBackend() {
  WindowBackend b = ChooseWindowBackend([](const char* name) {
    const char* v = std::getenv(name);
    // Building a std::string from null is undefined, so an unset variable becomes empty.
    return std::string(v != nullptr ? v : "");
  });
  if (b.setX11) ::setenv("GDK_BACKEND", "x11", 1);
  return b;
}

}  // namespace tavro::app
