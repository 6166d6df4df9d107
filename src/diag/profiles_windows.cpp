// Profile folders on Windows. In place of mode 0700 a folder gets a protected DACL whose one
// entry gives this user full control, inherited by everything in it. The lock is a
// byte-range lock (LockFileEx) on "TavroInUse", held by the handle and dropped by the system
// when its holder ends however it ends; the file is opened with FILE_SHARE_DELETE so that
// the folder's removal is not refused for it. Windows removes no folder while a file in it
// is open, so RemoveProfile removes everything but the lock file, drops the lock, then
// removes the rest.
#include "diag/profiles.h"

#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <filesystem>
#include <memory>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "base/wide.h"

namespace tavro::diag {
namespace {

namespace fs = std::filesystem;

constexpr const wchar_t* kLockName = L"TavroInUse";

std::string lastError() { return WinErrorText(::GetLastError()); }

// This process's user; null when it cannot be told.
std::unique_ptr<char[]> userToken() {
  HANDLE token = nullptr;
  if (!::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token)) return nullptr;
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, nullptr, 0, &size);
  std::unique_ptr<char[]> buf(size != 0 ? new char[size] : nullptr);
  const bool got = buf && ::GetTokenInformation(token, TokenUser, buf.get(), size, &size);
  ::CloseHandle(token);
  return got ? std::move(buf) : nullptr;
}

PSID userSid(const std::unique_ptr<char[]>& token) { return reinterpret_cast<TOKEN_USER*>(token.get())->User.Sid; }

// A security descriptor that lets only this user in, folders and files below it included.
struct OwnerOnly {
  PSECURITY_DESCRIPTOR sd = nullptr;
  ~OwnerOnly() {
    if (sd != nullptr) ::LocalFree(sd);
  }
  PACL dacl() const {
    BOOL present = FALSE, defaulted = FALSE;
    PACL acl = nullptr;
    ::GetSecurityDescriptorDacl(sd, &present, &acl, &defaulted);
    return acl;
  }
};

Result<void> ownerOnly(OwnerOnly& out) {
  const auto token = userToken();
  if (!token) return Error("the user's SID: " + lastError());
  LPWSTR sid = nullptr;
  if (!::ConvertSidToStringSidW(userSid(token), &sid)) return Error("the user's SID: " + lastError());
  const std::wstring sddl = L"D:P(A;OICI;FA;;;" + std::wstring(sid) + L")";
  ::LocalFree(sid);
  if (!::ConvertStringSecurityDescriptorToSecurityDescriptorW(sddl.c_str(), SDDL_REVISION_1, &out.sd, nullptr)) {
    return Error("security descriptor: " + lastError());
  }
  return Ok();
}

// Creates dir for this user alone; `existed` tells whether it was there already.
Result<void> makePrivateDir(const std::string& dir, const OwnerOnly& sd, bool& existed) {
  SECURITY_ATTRIBUTES sa{sizeof sa, sd.sd, FALSE};
  existed = false;
  if (!::CreateDirectoryW(Widen(dir).c_str(), &sa)) {
    if (::GetLastError() != ERROR_ALREADY_EXISTS) return Errorf("mkdir {}: {}", dir, lastError());
    existed = true;
  }
  return Ok();
}

// Whether this user owns the file or folder at path.
bool ownedByMe(const std::wstring& path, PSID me) {
  PSID owner = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(path.c_str(), SE_FILE_OBJECT, OWNER_SECURITY_INFORMATION, &owner, nullptr, nullptr,
                              nullptr, &sd) != ERROR_SUCCESS) {
    return false;
  }
  const bool mine = owner != nullptr && ::EqualSid(owner, me);
  ::LocalFree(sd);
  return mine;
}

// Removes everything in root but `keep` (an empty name keeps nothing); true when nothing
// else is left.
bool removeAllBut(const fs::path& root, const std::wstring& keep) {
  std::error_code ec;
  std::vector<fs::path> entries;
  for (fs::directory_iterator it(root, ec), end; !ec && it != end; it.increment(ec)) {
    if (keep.empty() || it->path().filename().wstring() != keep) entries.push_back(it->path());
  }
  bool clear = true;
  for (const fs::path& p : entries) {
    std::error_code rec;
    fs::remove_all(p, rec);
    if (fs::exists(fs::symlink_status(p, rec))) clear = false;
  }
  return clear;
}

}  // namespace

Result<void> MakeProfileDir(const std::string& dir) {
  std::error_code ec;
  const fs::path p(Widen(dir));
  if (p.has_parent_path()) {
    fs::create_directories(p.parent_path(), ec);
    if (ec) return Errorf("mkdir {}: {}", Narrow(p.parent_path().wstring()), ec.message());
  }
  OwnerOnly sd;
  if (auto r = ownerOnly(sd); !r) return Wrap("mkdir {}: {}", dir, r.error());
  bool existed = false;
  TRY(makePrivateDir(dir, sd, existed));
  const DWORD attrs = ::GetFileAttributesW(p.c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return Errorf("stat {}: {}", dir, lastError());
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return Errorf("mkdir {}: not a directory", dir);
  // The profile keeps the tested site's cookies: this user alone, also when it existed before.
  if (existed) {
    std::wstring path = p.wstring();
    const DWORD r = ::SetNamedSecurityInfoW(path.data(), SE_FILE_OBJECT,
                                            DACL_SECURITY_INFORMATION | PROTECTED_DACL_SECURITY_INFORMATION, nullptr,
                                            nullptr, sd.dacl(), nullptr);
    if (r != ERROR_SUCCESS) return Errorf("set the access of {}: {}", dir, WinErrorText(r));
  }
  return Ok();
}

Result<platform::UniqueFd> LockProfile(const std::string& dir) {
  OwnerOnly sd;
  if (auto r = ownerOnly(sd); !r) return Wrap("mkdir {}: {}", dir, r.error());
  bool existed = false;
  TRY(makePrivateDir(dir, sd, existed));
  const std::string path = dir + "\\" + Narrow(kLockName);
  HANDLE h = ::CreateFileW(Widen(path).c_str(), GENERIC_READ | GENERIC_WRITE,
                           FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return Errorf("open {}: {}", path, lastError());
  platform::UniqueFd fd(h);
  OVERLAPPED at{};
  if (!::LockFileEx(fd.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
    const DWORD e = ::GetLastError();
    return Errorf("lock {}: {}", path, e == ERROR_LOCK_VIOLATION ? "in use by another run" : WinErrorText(e));
  }
  return fd;
}

void RemoveProfile(const std::string& dir, platform::UniqueFd lock) {
  if (dir.empty()) return;
  const fs::path root(Widen(dir));
  const std::wstring keep = lock ? kLockName : L"";
  for (int i = 0; i < 20; ++i) {
    const bool clear = removeAllBut(root, keep);
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
    if (clear && removeAllBut(root, keep)) break;
  }
  lock.reset();
  for (int i = 0; i < 20; ++i) {
    std::error_code ec;
    fs::remove_all(root, ec);
    if (!fs::exists(root, ec)) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(50));
  }
}

int RemoveLeftoverProfiles(const std::string& parent, const std::string& prefix) {
  const auto token = userToken();
  if (!token) return 0;
  const std::wstring wparent = Widen(parent);
  const std::wstring wprefix = Widen(prefix);
  std::vector<std::wstring> names;
  WIN32_FIND_DATAW found{};
  HANDLE search = ::FindFirstFileW((wparent + L"\\" + wprefix + L"*").c_str(), &found);
  if (search == INVALID_HANDLE_VALUE) return 0;
  do {
    const std::wstring name = found.cFileName;
    // A folder, not a link or junction to one.
    const bool folder = (found.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0 &&
                        (found.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) == 0;
    if (folder && name.size() > wprefix.size() && name.starts_with(wprefix)) names.push_back(name);
  } while (::FindNextFileW(search, &found));
  ::FindClose(search);

  int removed = 0;
  for (const std::wstring& name : names) {
    const std::wstring dir = wparent + L"\\" + name;
    if (!ownedByMe(dir, userSid(token))) continue;
    // A folder without a lock was never taken by a capture (or by an older run): left over.
    HANDLE h = ::CreateFileW((dir + L"\\" + kLockName).c_str(), GENERIC_READ,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                             FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      const DWORD e = ::GetLastError();
      if (e != ERROR_FILE_NOT_FOUND && e != ERROR_PATH_NOT_FOUND) continue;
    } else {
      platform::UniqueFd lock(h);
      OVERLAPPED at{};
      if (!::LockFileEx(lock.get(), LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) continue;
      ::UnlockFileEx(lock.get(), 0, 1, 0, &at);
    }
    std::error_code ec;
    fs::remove_all(fs::path(dir), ec);
    if (!ec) ++removed;
  }
  return removed;
}

}  // namespace tavro::diag
