// Browser discovery on Linux: the macOS and Windows install paths (which normally do not exist
// here) followed by the usual Linux ones.
#include "diag/browsers.h"

#include <sys/stat.h>

#include <cstdlib>

namespace tavro::diag {

// The order is the preference: findBrowserWithExists returns the first entry that exists, so a
// TAVRO_BROWSER_PATH naming a real file wins over the built-in paths, and one naming nothing is
// passed over.
std::vector<std::string> buildBrowserCandidates() {
  std::vector<std::string> c;
  // An empty variable counts as unset, so no empty path enters the list.
  if (const char* o = std::getenv("TAVRO_BROWSER_PATH"); o != nullptr && *o != '\0') {
    c.emplace_back(o);
  }
  c.insert(c.end(), {
                        "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
                        "/Applications/Chromium.app/Contents/MacOS/Chromium",
                        "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge",
                        "/Applications/Google Chrome Canary.app/Contents/MacOS/Google Chrome Canary",
                    });
  const std::pair<const char*, const char*> windows[] = {
      {"ProgramFiles", R"(Google\Chrome\Application\chrome.exe)"},
      {"ProgramFiles(x86)", R"(Google\Chrome\Application\chrome.exe)"},
      {"LOCALAPPDATA", R"(Google\Chrome\Application\chrome.exe)"},
      {"ProgramFiles(x86)", R"(Microsoft\Edge\Application\msedge.exe)"},
      {"ProgramFiles", R"(Microsoft\Edge\Application\msedge.exe)"},
      {"LOCALAPPDATA", R"(Chromium\Application\chrome.exe)"},
  };
  for (const auto& [var, rel] : windows) {
    const char* v = std::getenv(var);
    // With ProgramFiles set to C:\Program Files, the first row gives C:\Program
    // Files\Google\Chrome\Application\chrome.exe. The null test must come first, since a
    // std::string cannot be built from a null pointer.
    if (v != nullptr && *v != '\0') c.push_back(std::string(v) + "\\" + rel);
  }
  c.insert(c.end(),
           {"/usr/bin/google-chrome-stable", "/usr/bin/google-chrome", "/usr/bin/chromium", "/usr/bin/chromium-browser",
            "/usr/bin/microsoft-edge-stable", "/usr/bin/microsoft-edge", "/snap/bin/chromium"});
  return c;
}

bool defaultExists(const std::string& path) {
  struct stat st {};
  // stat follows symbolic links: a link counts by its target, and a dangling one does not exist.
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

}  // namespace tavro::diag
