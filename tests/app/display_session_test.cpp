// The window's GTK backend, decided from the session before GTK starts.
#include <map>

#include <gtest/gtest.h>

#include "app/display_session.h"

namespace tavro::app {
namespace {

// Each row is a whole environment with the decision expected for it. Nothing is read from the real
// environment, so the result doesn't depend on the desktop the test runs on.
TEST(WindowBackend, WaylandSessionsRunTheWindowThroughXWayland) {
  struct Case {
    std::map<std::string, std::string> env;
    bool wayland, setX11, message;
  };
  // Rows two and four differ only in GDK_BACKEND: with it set, setX11 goes from true to false and
  // no message appears.
  const Case cases[] = {
      {{{"DISPLAY", ":0"}}, false, false, false},                                      // X11 session
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}}, true, true, false},       // XWayland there
      {{{"XDG_SESSION_TYPE", "wayland"}, {"DISPLAY", ":1"}}, true, true, false},
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"DISPLAY", ":0"}, {"GDK_BACKEND", "wayland"}}, true, false, false},
      {{{"WAYLAND_DISPLAY", "wayland-0"}}, true, false, true},                           // no XWayland
      {{{"WAYLAND_DISPLAY", "wayland-0"}, {"GDK_BACKEND", "wayland"}}, true, false, false},  // the user's choice
      {{{"XDG_SESSION_TYPE", "x11"}, {"DISPLAY", ":0"}}, false, false, false},
  };
  for (const Case& c : cases) {
    std::string trace;
    for (const auto& [k, v] : c.env) trace += k + "=" + v + " ";
    SCOPED_TRACE(trace);
    // A variable absent from the row reads as an empty string.
    const WindowBackend b = ChooseWindowBackend([&](const char* name) {
      auto it = c.env.find(name);
      return it != c.env.end() ? it->second : std::string();
    });
    EXPECT_EQ(b.wayland, c.wayland);
    EXPECT_EQ(b.setX11, c.setX11);
    // Only the presence of a message is compared, so its wording may change freely.
    EXPECT_EQ(b.message.empty(), !c.message);
  }
}

}  // namespace
}  // namespace tavro::app
