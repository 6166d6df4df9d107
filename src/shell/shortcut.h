// The recording controls' global shortcuts: key combinations grabbed on the X11 root window
// while a recording runs, so that the tester can pause, take a screenshot, finish or set a
// marker without moving the pointer out of the application under test. X11 only (XWayland
// included, where they reach X clients only); elsewhere, or when another program holds a
// combination, one log line says so and the tray's items and the capsule's buttons remain.
//
// Thread contract: any thread; the grabs are made and released on the UI thread (through the
// dispatcher), and each action runs on a task of its own.
#pragma once

#include <array>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

namespace tavro::shell {

// A combination such as "Ctrl+Alt+M": X11 modifier bits and a key symbol.
struct KeyCombo {
  unsigned modifiers = 0;
  unsigned long keysym = 0;
};

// Parses "Mod+Mod+Key" (modifiers Ctrl, Alt, Shift, Super; the key a letter, digit or key
// name as X11 spells it, e.g. F9); nullopt for anything else.
std::optional<KeyCombo> ParseKeyCombo(std::string_view text);

// The recording controls that have a shortcut.
enum class Control { PauseResume, Screenshot, Finish, Marker };
inline constexpr int kControlCount = 4;

// The settings file's name of a control ("pauseResume", "screenshot", "finish", "marker").
const char* ControlKey(Control c);
// The control as log lines and the tray name it ("pause/resume", "screenshot", …).
const char* ControlName(Control c);

// The default combinations, chosen clear of GNOME's, KDE Plasma's, Xfce's and Cinnamon's
// own default global shortcuts (none of them binds Ctrl+Alt+P, S, U or M).
inline constexpr std::array<const char*, kControlCount> kDefaultShortcuts = {"Ctrl+Alt+P", "Ctrl+Alt+S",
                                                                              "Ctrl+Alt+U", "Ctrl+Alt+M"};

// One combination per control; "" turns that shortcut off.
using ShortcutKeys = std::array<std::string, kControlCount>;
ShortcutKeys DefaultShortcutKeys();

// Takes the combinations to grab from the next recording on. One that does not parse, or
// that repeats an earlier control's, is logged and left off. Returns what is in force.
ShortcutKeys SetShortcutKeys(const ShortcutKeys& keys);
// The combination in force for c, as the settings spell it ("" when off).
std::string ShortcutKeysOf(Control c);

// The action a control's shortcut and its tray item run (the last one given wins).
void SetControlAction(Control c, std::function<void()> action);
// That action, or an empty function before one is set.
std::function<void()> ControlAction(Control c);

// Grabs every shortcut in force (on) or lets them go (off). Repeated calls change nothing.
void GrabShortcuts(bool on);

}  // namespace tavro::shell
