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

// What the settings ask is checked before anything is grabbed: a text that is no combination,
// or one another control already has, leaves that shortcut off; the rest are kept as given.
TEST(Shortcuts, OnlyCombinationsOfTheirOwnAreKept) {
  EXPECT_EQ(DefaultShortcutKeys(), (ShortcutKeys{"Ctrl+Alt+P", "Ctrl+Alt+S", "Ctrl+Alt+U", "Ctrl+Alt+M"}));
  struct {
    ShortcutKeys in, want;
  } cases[] = {
      {DefaultShortcutKeys(), DefaultShortcutKeys()},
      {{"Shift+Ctrl+F9", "", "Ctrl+Alt+Bogus", "ctrl+alt+m"}, {"Shift+Ctrl+F9", "", "", "ctrl+alt+m"}},
      // The same combination, however spelt, belongs to the first control that names it.
      {{"Ctrl+Alt+P", "Alt+Ctrl+p", "Control+Alt+P", "Ctrl+Alt+M"}, {"Ctrl+Alt+P", "", "", "Ctrl+Alt+M"}},
      {{"", "", "", ""}, {"", "", "", ""}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in[0] + " " + c.in[1] + " " + c.in[2] + " " + c.in[3]);
    EXPECT_EQ(SetShortcutKeys(c.in), c.want);
    for (int i = 0; i < kControlCount; ++i) EXPECT_EQ(ShortcutKeysOf(static_cast<Control>(i)), c.want[i]);
  }
  SetShortcutKeys(DefaultShortcutKeys());
}

}  // namespace
}  // namespace tavro::shell
