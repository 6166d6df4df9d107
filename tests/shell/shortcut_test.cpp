// Key combinations as the settings and the marker shortcut spell them.
#include "shell/shortcut.h"

// gtest first: Xlib defines None, which gtest uses as a name.
#include <gtest/gtest.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

namespace tavro::shell {
namespace {

TEST(KeyCombo, Parse) {
  struct {
    const char* text;
    bool ok;
    unsigned mods;
    unsigned long sym;
  } cases[] = {
      {"Ctrl+Alt+M", true, ControlMask | Mod1Mask, XK_m},
      {"ctrl+alt+m", true, ControlMask | Mod1Mask, XK_m},
      {"Shift+Super+F9", true, ShiftMask | Mod4Mask, XK_F9},
      {"Control+7", true, ControlMask, XK_7},
      {"M", true, 0, XK_m},
      {"Ctrl+", false, 0, 0},
      {"Hyper+M", false, 0, 0},
      {"Ctrl+NoSuchKey", false, 0, 0},
      {"", false, 0, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ParseKeyCombo(c.text);
    ASSERT_EQ(got.has_value(), c.ok);
    if (!got) continue;
    EXPECT_EQ(got->modifiers, c.mods);
    EXPECT_EQ(got->keysym, c.sym);
  }
}

}  // namespace
}  // namespace tavro::shell
