// Browser discovery, the part every system shares: the candidate list fixed at its first use
// and the first candidate that exists. Each system's half (browsers_linux.cpp,
// browsers_windows.cpp) builds the list and says what exists.
#include "diag/browsers.h"

namespace tavro::diag {

const std::vector<std::string>& BrowserCandidates() {
  static const std::vector<std::string> candidates = buildBrowserCandidates();
  return candidates;
}

Result<std::string> findBrowserWithExists(const std::vector<std::string>& candidates,
                                          const std::function<bool(const std::string&)>& exists) {
  for (const auto& c : candidates) {
    if (exists(c)) return c;
  }
  return Errorf("diag: no Chromium-family browser found; checked {} candidates", candidates.size());
}

Result<std::string> FindBrowser() { return findBrowserWithExists(BrowserCandidates(), defaultExists); }

}  // namespace tavro::diag
