// What the program and the capture helper both know of recording on Wayland: which capture
// path a session takes, and where the screen-cast portal's restore token is kept (so that
// the desktop asks only the first time).
#pragma once

#include <string>

#include "base/error.h"

namespace tavro::screencast {

enum class CapturePath { kX11, kPortal };

// TAVRO_CAPTURE=x11 or portal decides; otherwise a Wayland session (WAYLAND_DISPLAY set, or
// XDG_SESSION_TYPE=wayland) records through the portal and anything else through X11.
CapturePath ChooseCapturePath();

// The restore token of a screen (window false) or window share:
// $XDG_STATE_HOME/Tavro/screencast-<screen|window>.token ($HOME/.local/state without it).
Result<std::string> ScreenCastTokenPath(bool window);
// The stored token, empty when there is none.
std::string LoadScreenCastToken(bool window);
// Stores the token (folder 0700, file 0600, written whole to a temporary file and renamed).
Result<void> StoreScreenCastToken(bool window, const std::string& token);

// Whether screen access counts as granted: always on the X11 path; on the portal path once the
// desktop has granted a share whose restore token is stored.
bool ScreenAccessGranted();

}  // namespace tavro::screencast
