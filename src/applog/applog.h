// The application log: one timestamped line per message on standard error and, after Init,
// in "tavro-desktop.log" in the log folder (owner-only; past kRotateSize it moves to
// "tavro-desktop.log.1", replacing the one before). Internally locked: every function may be
// called from any thread.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include <fmt/format.h>

#include "base/error.h"

namespace tavro::applog {

// Most bytes of a message a log line holds; a longer one (an answer's whole body in an error
// text, say) is cut, never inside a character, and ends in kTruncatedMarker.
inline constexpr std::size_t kMessageLimit = 4096;
inline constexpr std::string_view kTruncatedMarker = "\u2026[truncated]";
// The size past which the log file is rotated: it becomes "tavro-desktop.log.1" and a new
// one is begun, so the log folder holds at most two files of about this size.
inline constexpr std::size_t kRotateSize = 4u << 20;

// Opens the log file (append, created 0600; an existing one is made 0600) and adds it to the
// log output. On failure one line "applog: cannot open <path>: <error>" reaches standard
// error and logging stays there.
void Init();

// Writes one line "<YYYY-MM-DD hh:mm:ss> [tavro] <message>\n", the message cut to
// kMessageLimit.
void Write(std::string_view message);

template <class... Args>
void Printf(fmt::format_string<Args...> f, Args&&... args) {
  Write(fmt::format(f, std::forward<Args>(args)...));
}

// The log folder: $LOCALAPPDATA/Tavro/Logs when LOCALAPPDATA is set, else
// <state>/Tavro/Logs (UserStateDir: $XDG_STATE_HOME, else ~/.local/state), else
// ./Tavro/Logs; created 0755 when missing (failure ignored).
std::string LogDir();

}  // namespace tavro::applog
