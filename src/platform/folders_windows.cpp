// The per-user folders on Windows: the environment variables the system sets at log-on
// (USERPROFILE, APPDATA, LOCALAPPDATA) first, so that a changed environment (a test, a
// redirected profile) is honoured, then the shell's known folders. Paths are UTF-8 with
// backslashes; callers may append parts with '/', which Win32 accepts as well.
#include "platform/folders.h"

#include <windows.h>
#include <shlobj.h>

#include <optional>

#include "base/wide.h"

namespace tavro::platform {
namespace {

std::string env(const wchar_t* name) {
  wchar_t small[MAX_PATH];
  DWORD n = ::GetEnvironmentVariableW(name, small, MAX_PATH);
  if (n == 0) return {};
  if (n < MAX_PATH) return Narrow(std::wstring_view(small, n));
  std::wstring big(n, L'\0');
  n = ::GetEnvironmentVariableW(name, big.data(), n);
  big.resize(n);
  return Narrow(big);
}

std::optional<std::string> knownFolder(REFKNOWNFOLDERID id) {
  PWSTR path = nullptr;
  const HRESULT hr = ::SHGetKnownFolderPath(id, KF_FLAG_DONT_VERIFY, nullptr, &path);
  std::optional<std::string> out;
  if (SUCCEEDED(hr) && path != nullptr && path[0] != L'\0') out = Narrow(path);
  ::CoTaskMemFree(path);
  return out;
}

bool isSeparator(char c) { return c == '\\' || c == '/'; }

// The length of the root that MakeDirs must not try to create: "C:\", "\\server\share\",
// "\\?\C:\" or a leading separator.
std::size_t rootLength(const std::string& p) {
  if (p.rfind("\\\\?\\", 0) == 0) {
    const std::string rest = p.substr(4);
    return 4 + rootLength(rest);
  }
  if (p.size() >= 2 && p[1] == ':') return p.size() >= 3 && isSeparator(p[2]) ? 3 : 2;
  if (p.size() >= 2 && isSeparator(p[0]) && isSeparator(p[1])) {
    // \\server\share\ : the server and the share name are the root.
    std::size_t i = p.find_first_of("\\/", 2);
    if (i == std::string::npos) return p.size();
    i = p.find_first_of("\\/", i + 1);
    return i == std::string::npos ? p.size() : i + 1;
  }
  return !p.empty() && isSeparator(p[0]) ? 1 : 0;
}

}  // namespace

Result<std::string> HomeDir() {
  if (std::string home = env(L"USERPROFILE"); !home.empty()) return home;
  if (auto profile = knownFolder(FOLDERID_Profile)) return *profile;
  return Errorf("%USERPROFILE% is not defined");
}

// The roaming application-data folder (the preferences live there).
Result<std::string> UserConfigDir() {
  if (std::string dir = env(L"APPDATA"); !dir.empty()) return dir;
  if (auto roaming = knownFolder(FOLDERID_RoamingAppData)) return *roaming;
  return Errorf("%AppData% is not defined");
}

// The local application-data folder (the recordings and their records).
Result<std::string> UserDataDir() {
  if (std::string dir = env(L"LOCALAPPDATA"); !dir.empty()) return dir;
  if (auto local = knownFolder(FOLDERID_LocalAppData)) return *local;
  return Errorf("%LocalAppData% is not defined");
}

// Where the log goes: LOCALAPPDATA when set, else the home folder itself (the log is then
// <home>\Tavro\Logs).
Result<std::string> UserStateDir() {
  if (std::string dir = env(L"LOCALAPPDATA"); !dir.empty()) return dir;
  return HomeDir();
}

// Under the local application data the folder inherits the profile's ACL: the user, SYSTEM
// and the administrators, nobody else; there is no mode to narrow.
Result<std::string> RecordingsDir() {
  const std::string dir = TRY(UserDataDir()) + "\\Tavro\\Recordings";
  TRY(MakeDirs(dir, 0700));
  return dir;
}

// The user's temporary folder (TMP, TEMP, USERPROFILE or the Windows folder, in the order
// GetTempPath2W/GetTempPathW look), without its trailing backslash.
std::string TempDir() {
  wchar_t buf[MAX_PATH + 1];
  const DWORD n = ::GetTempPathW(MAX_PATH + 1, buf);
  std::string dir = n > 0 && n <= MAX_PATH ? Narrow(std::wstring_view(buf, n)) : std::string("C:\\Windows\\Temp");
  while (dir.size() > 3 && isSeparator(dir.back())) dir.pop_back();
  return dir;
}

// The mode has no meaning on Windows (new folders inherit their parent's ACL).
Result<void> MakeDirs(const std::string& dir, unsigned /*mode*/) {
  if (dir.empty()) return Ok();
  const std::size_t root = rootLength(dir);
  for (std::size_t pos = root; pos <= dir.size(); ++pos) {
    if (pos != dir.size() && !isSeparator(dir[pos])) continue;
    if (pos == root || isSeparator(dir[pos - 1])) continue;
    const std::string part = dir.substr(0, pos);
    if (!::CreateDirectoryW(Widen(part).c_str(), nullptr)) {
      const DWORD e = ::GetLastError();
      if (e != ERROR_ALREADY_EXISTS && e != ERROR_ACCESS_DENIED) return Errorf("mkdir {}: {}", part, WinErrorText(e));
    }
  }
  const DWORD attrs = ::GetFileAttributesW(Widen(dir).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES || (attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) {
    return Errorf("mkdir {}: not a directory", dir);
  }
  return Ok();
}

}  // namespace tavro::platform
