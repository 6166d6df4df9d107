// Finding a Chromium-family browser to start for diagnostics. No shared state: every
// function may be called from any thread.
#pragma once

#include <functional>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavro::diag {

// The browser candidate list for this machine: TAVRO_BROWSER_PATH when set, the four macOS
// application paths, the Windows paths whose variables are set, then (on Linux) the usual
// Linux paths.
std::vector<std::string> buildBrowserCandidates();
// buildBrowserCandidates() as it was at the first call; never changes afterwards.
const std::vector<std::string>& BrowserCandidates();

// A path counts when the file system reports an entry there that is not a directory.
bool defaultExists(const std::string& path);

// The first candidate that exists, or "diag: no Chromium-family browser found; checked %d
// candidates".
Result<std::string> findBrowserWithExists(const std::vector<std::string>& candidates,
                                          const std::function<bool(const std::string&)>& exists);

// The browser a launch would use (the start-up check that tells the page whether browser
// diagnostics are possible).
Result<std::string> FindBrowser();

}  // namespace tavro::diag
