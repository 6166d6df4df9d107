// The application log: one timestamped line per message on standard error and, after Init,
// in "tavro-desktop.log" in the log folder; plus opening URLs and folders with the
// desktop's default handler. Internally locked: every function may be called from any thread.
#pragma once

#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"

namespace tavro::applog {

// Opens the log file (append, created 0644) and adds it to the log output. On failure one
// line "applog: cannot open <path>: <error>" reaches standard error and logging stays there.
void Init();

// Writes one line "<YYYY-MM-DD hh:mm:ss> [tavro] <message>\n".
void Write(std::string_view message);

template <class... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Write(fmt::format(f, std::forward<Args>(args)...));
}

// The log folder: $LOCALAPPDATA/Tavro/Logs when LOCALAPPDATA is set, else
// <state>/Tavro/Logs (UserStateDir: $XDG_STATE_HOME, else ~/.local/state), else
// ./Tavro/Logs; created 0755 when missing (failure ignored).
std::string LogDir();

// Asks the desktop's default handler (xdg-open) to open a URL or folder. Returns once the
// handler has started; never waits for it. The target is passed as one argument and never
// parsed by a shell.
Result<void> Open(const std::string& target);

}  // namespace tavro::applog
