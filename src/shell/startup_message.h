// A message for the user when the program cannot start its window.
#pragma once

#include <string>

namespace tavro::shell {

// Shows the text in a modal error dialog on whatever display GTK can open (the Wayland one
// when X11 is missing) and returns once it is closed; false when no display could be opened.
// UI thread before the host starts (it runs GTK's loop for the dialog only).
bool ShowStartupMessage(const std::string& title, const std::string& text);

}  // namespace tavro::shell
