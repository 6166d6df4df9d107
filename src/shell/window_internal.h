// Internal: the shell's dispatcher, shared by the window modes and the tray.
#pragma once

#include <functional>

namespace tavro::shell {

// Runs fn on the UI thread through the dispatcher (at once on the caller's thread while no
// dispatcher is set).
void dispatchToUi(std::function<void()> fn);

}  // namespace tavro::shell
