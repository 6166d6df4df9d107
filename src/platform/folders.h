// The per-user folders of the platform (on Linux the XDG base folders).
#pragma once

#include <string>

#include "base/error.h"

namespace tavro::platform {

// $HOME, else the password database's home folder.
Result<std::string> HomeDir();

// $XDG_CONFIG_HOME when set to an absolute path, else $HOME/.config.
Result<std::string> UserConfigDir();

// $XDG_DATA_HOME when set to an absolute path, else $HOME/.local/share.
Result<std::string> UserDataDir();

// $XDG_STATE_HOME when set to an absolute path, else $HOME/.local/state.
Result<std::string> UserStateDir();

// The user's own recordings folder, <data>/Tavro/Recordings, created owner-only (0700); an
// existing one is made owner-only again.
Result<std::string> RecordingsDir();

// $TMPDIR when set, else /tmp.
std::string TempDir();

// Creates dir and its missing parents with the given mode (existing folders are kept).
Result<void> MakeDirs(const std::string& dir, unsigned mode);

}  // namespace tavro::platform
