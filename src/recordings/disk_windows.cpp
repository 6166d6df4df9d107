// The Windows half of disk.h: GetDiskFreeSpaceExW for free space; the take lock as a byte-range
// lock (LockFileEx) on the lock file, which belongs to the handle and is dropped when the
// holder ends, however it ends.
#include "recordings/disk.h"

#include <windows.h>

#include <thread>

#include <fmt/format.h>

#include "base/wide.h"

namespace tavro::recordings {

namespace {

bool sameFile(HANDLE held, const std::string& path) {
  // No access is needed to read a file's identity; backup semantics open a folder as well.
  HANDLE now = ::CreateFileW(Widen(path).c_str(), 0, FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr,
                             OPEN_EXISTING, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS, nullptr);
  if (now == INVALID_HANDLE_VALUE) return false;
  BY_HANDLE_FILE_INFORMATION a{}, b{};
  const bool same = ::GetFileInformationByHandle(held, &a) && ::GetFileInformationByHandle(now, &b) &&
                    a.dwVolumeSerialNumber == b.dwVolumeSerialNumber && a.nFileIndexHigh == b.nFileIndexHigh &&
                    a.nFileIndexLow == b.nFileIndexLow;
  ::CloseHandle(now);
  return same;
}

bool isLink(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  return ::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
         (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

}  // namespace

Result<std::uint64_t> FreeBytes(const std::string& path) {
  ULARGE_INTEGER forCaller{};
  if (!::GetDiskFreeSpaceExW(Widen(path).c_str(), &forCaller, nullptr, nullptr)) {
    return Errorf("recordings: free space of {}: {}", path, WinErrorText(::GetLastError()));
  }
  return static_cast<std::uint64_t>(forCaller.QuadPart);
}

std::unique_ptr<TakeLock> TakeLock::TryLock(const std::string& videoPath) {
  const std::string lockPath = LockPath(videoPath);
  const std::wstring wide = Widen(lockPath);
  // A holder removes the lock file as it lets go: a lock taken on a file that was removed
  // meanwhile is taken again on the file now at the path. Until every handle of a removed
  // file is closed, Windows may refuse to open its name (access denied): that passes at once.
  for (int tries = 0; tries < 8; ++tries) {
    HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_READ | GENERIC_WRITE,
                             FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS,
                             FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
    if (h == INVALID_HANDLE_VALUE) {
      if (::GetLastError() != ERROR_ACCESS_DENIED) return nullptr;
      std::this_thread::sleep_for(std::chrono::milliseconds(2));
      continue;
    }
    if (isLink(h)) {
      ::CloseHandle(h);
      return nullptr;
    }
    OVERLAPPED at{};
    if (!::LockFileEx(h, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at)) {
      ::CloseHandle(h);
      return nullptr;
    }
    if (!sameFile(h, lockPath)) {
      ::CloseHandle(h);
      continue;
    }
    return std::unique_ptr<TakeLock>(new TakeLock(lockPath, reinterpret_cast<std::intptr_t>(h), -1));
  }
  return nullptr;
}

TakeLock::~TakeLock() {
  // Removed while still held, so that nobody holds a lock on a file no longer at the path;
  // unlocked before the close, which may release a lock only later.
  HANDLE h = reinterpret_cast<HANDLE>(lockFd_);
  ::DeleteFileW(Widen(lockPath_).c_str());
  OVERLAPPED at{};
  ::UnlockFileEx(h, 0, 1, 0, &at);
  ::CloseHandle(h);
}

}  // namespace tavro::recordings
