// Browser discovery on Windows: TAVRO_BROWSER_PATH, the four macOS paths (kept first so the
// list has the same shape on every system; they never exist here), then Chrome, Edge and
// Chromium under the program folders and the local application data. Edge's 32-bit folder
// comes before its 64-bit one (where its installer puts it), Chrome's after.
#include <windows.h>

#include "base/wide.h"
#include "diag/browsers.h"

namespace tavro::diag {
namespace {

std::string env(const wchar_t* name) {
  const DWORD n = ::GetEnvironmentVariableW(name, nullptr, 0);
  if (n == 0) return {};
  std::wstring value(n, L'\0');
  const DWORD got = ::GetEnvironmentVariableW(name, value.data(), n);
  value.resize(got);
  return Narrow(value);
}

}  // namespace

std::vector<std::string> buildBrowserCandidates() {
  std::vector<std::string> c;
  if (std::string o = env(L"TAVRO_BROWSER_PATH"); !o.empty()) c.push_back(o);
  c.insert(c.end(), {
                        "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
                        "/Applications/Chromium.app/Contents/MacOS/Chromium",
                        "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge",
                        "/Applications/Google Chrome Canary.app/Contents/MacOS/Google Chrome Canary",
                    });
  const std::pair<const wchar_t*, const char*> windows[] = {
      {L"ProgramFiles", R"(Google\Chrome\Application\chrome.exe)"},
      {L"ProgramFiles(x86)", R"(Google\Chrome\Application\chrome.exe)"},
      {L"LOCALAPPDATA", R"(Google\Chrome\Application\chrome.exe)"},
      {L"ProgramFiles(x86)", R"(Microsoft\Edge\Application\msedge.exe)"},
      {L"ProgramFiles", R"(Microsoft\Edge\Application\msedge.exe)"},
      {L"LOCALAPPDATA", R"(Chromium\Application\chrome.exe)"},
  };
  for (const auto& [var, rel] : windows) {
    if (std::string v = env(var); !v.empty()) c.push_back(v + "\\" + rel);
  }
  return c;
}

bool defaultExists(const std::string& path) {
  const DWORD attrs = ::GetFileAttributesW(Widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0;
}

}  // namespace tavro::diag
