// The marker shortcut: a key combination grabbed on the X11 root window while a recording
// runs, so that a marker can be set without leaving the application under test. X11 only
// (XWayland included, where it reaches X clients only); elsewhere, or when another program
// holds the combination, one log line says so and the tray's item remains.
//
// Thread contract: any thread; the grab is made and released on the UI thread (through the
// dispatcher), and the action runs on a task of its own.
#pragma once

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

inline constexpr const char* kMarkerShortcut = "Ctrl+Alt+M";

// The action the shortcut and the tray's "Add marker" run (the last one given wins).
void SetMarkerAction(std::function<void()> action);
// That action, or an empty function before one is set.
std::function<void()> MarkerAction();
// Grabs the marker shortcut (on) or lets it go (off). Repeated calls change nothing.
void GrabMarkerShortcut(bool on);

}  // namespace tavro::shell
