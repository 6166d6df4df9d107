// "Start at login": the XDG autostart entry $XDG_CONFIG_HOME/autostart/<app id>.desktop
// (default ~/.config/autostart). Its presence is the preference; writing replaces the file
// atomically, turning it off removes it.
#pragma once

#include <string>

#include "base/error.h"

namespace tavro::platform::autostart {

// The desktop entry id the package installs (its .desktop file, icon and metainfo names).
inline constexpr const char* kAppID = "com.tolvane.TavroDesktop";

// The entry's path; an error when neither XDG_CONFIG_HOME nor HOME gives a folder.
Result<std::string> EntryPath();

// The entry's text, starting `program` (an absolute path; quoted as desktop entries require
// when it holds spaces or other reserved characters).
std::string EntryText(const std::string& program);

// Whether the entry exists.
bool Enabled();

// on: writes the entry for `program` (folder created 0700 when missing, file 0644, written
// to a temporary file, synced and renamed over); off: removes it (absent is fine).
Result<void> Set(bool on, const std::string& program);

}  // namespace tavro::platform::autostart
