// The window's display, decided before GTK starts. In a Wayland session the window runs
// through XWayland: a Wayland client can neither place itself, nor stay above other windows,
// nor take the capsule's shape, so GTK may use only its X11 backend there (unless the user
// chose one with GDK_BACKEND). Recording on Wayland goes through the screen-cast portal.
#pragma once

#include <functional>
#include <string>

namespace tavro::app {

// The text shown at start in a Wayland session without XWayland.
inline constexpr const char* kNoXWaylandText =
    "Tavro needs XWayland to show its window on this Wayland desktop: its recording bar places itself and "
    "stays above other windows, which only X11 windows may do. Install XWayland (the \"xwayland\" package) "
    "or enable it in your desktop's settings, then start Tavro again.";

struct WindowBackend {
  bool wayland = false;        // a Wayland session
  bool setX11 = false;         // GDK_BACKEND is to be set to "x11"
  std::string message;         // non-empty: the window cannot be shown; tell the user this
};

// The decision from the environment as `get` reads it (a variable that is unset reads empty).
WindowBackend ChooseWindowBackend(const std::function<std::string(const char*)>& get);

// Applies the decision to this process's environment; call before any thread starts.
WindowBackend PrepareWindowBackend();

}  // namespace tavro::app
