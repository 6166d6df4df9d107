// Profile folders of the diagnostics browser. A capture holds a lock in its folder while it
// uses it, so that a later run can tell a folder left over by a run that crashed or was
// killed (its browser died with it, its folder did not) from one in use, and remove it.
#pragma once

#include <string>

#include "base/error.h"
#include "platform/process.h"

namespace tavro::diag {

// The name the application gives its profile folders, followed by the session id.
inline constexpr const char* kProfilePrefix = "tavro-cdp-profile-";

// Creates dir and its missing parents; dir itself is for this user alone (mode 0700 on
// Linux, a protected DACL with only this user on Windows), also when it existed before: the
// profile keeps the tested site's cookies. Messages: "mkdir <dir>: <reason>", ...
Result<void> MakeProfileDir(const std::string& dir);

// Creates dir (owner-only) when missing and takes the lock in it; the lock lasts as long as
// the descriptor. Fails when another run holds it.
Result<platform::UniqueFd> LockProfile(const std::string& dir);

// Removes the profile folder of a capture that has ended, then drops its lock (only then:
// a folder being removed is not another run's left-over). The browser's helper processes
// can still write into it for a moment after the browser itself has gone, so it is removed
// again until it stays gone, for up to a second.
void RemoveProfile(const std::string& dir, platform::UniqueFd lock);

// Removes every folder in parent whose name begins with prefix, that belongs to this user,
// is a folder (not a link to one) and whose lock nobody holds. Returns how many it removed.
int RemoveLeftoverProfiles(const std::string& parent, const std::string& prefix = kProfilePrefix);

}  // namespace tavro::diag
