// The Windows half of recordings/files.h, on the wide API: handles that children do not
// inherit, shared for reading, writing and deleting (so that a reader never stops the helper's
// Restart or a rename over the file), FlushFileBuffers for durability, and
// FILE_FLAG_OPEN_REPARSE_POINT where the final component must not be followed.
//
// A folder's entries need no flush of their own: NTFS journals them, and renames over a record
// go through MoveFileExW's write-through mode. New records get the folder's inherited access
// (the user's profile folders are the user's own).
#include "recordings/files.h"

#include <windows.h>

#include <fmt/format.h>

#include "base/wide.h"

namespace tavro::recordings::files {

namespace {

constexpr DWORD kShareAll = FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE;

// The last error belongs to the thread and the next API call may replace it, so this has to be
// called right after the failure.
std::string lastError() { return WinErrorText(::GetLastError()); }
Error osError(const std::string& what) { return Errorf("{}: {}", what, lastError()); }
Error reason() { return Error(lastError()); }

// Windows has two codes for this: the name itself is not there, or a folder on the way to it is
// not.
bool missing(DWORD e) { return e == ERROR_FILE_NOT_FOUND || e == ERROR_PATH_NOT_FOUND; }

// OPEN_EXISTING means a missing file is an error here and is not created. Failure is
// INVALID_HANDLE_VALUE, not null.
HANDLE openHandle(const std::string& path, DWORD access, DWORD flags) {
  return ::CreateFileW(Widen(path).c_str(), access, kShareAll, nullptr, OPEN_EXISTING, FILE_ATTRIBUTE_NORMAL | flags,
                       nullptr);
}

// Tells something only about a handle opened with FILE_FLAG_OPEN_REPARSE_POINT; without that flag
// the open has already gone through the link and the handle is the target's.
bool isLink(HANDLE h) {
  FILE_ATTRIBUTE_TAG_INFO tag{};
  return ::GetFileInformationByHandleEx(h, FileAttributeTagInfo, &tag, sizeof tag) &&
         (tag.FileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
}

constexpr const char* kLinkText = "a symbolic link, not a file";

}  // namespace

Result<void> SyncDir(const std::string& dir) {
  // Nothing is flushed: this only checks that the folder is there, and words a failure as the open
  // that the header promises.
  const DWORD attrs = ::GetFileAttributesW(Widen(dir).c_str());
  if (attrs == INVALID_FILE_ATTRIBUTES) return osError("open " + dir);
  if ((attrs & FILE_ATTRIBUTE_DIRECTORY) == 0) return Errorf("open {}: not a folder", dir);
  return Ok();
}

Result<void> SyncFile(const std::string& path) {
  // FlushFileBuffers needs write access.
  HANDLE h = openHandle(path, GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OPEN_REPARSE_POINT);
  if (h == INVALID_HANDLE_VALUE) return osError("open " + path);
  if (isLink(h)) {
    ::CloseHandle(h);
    return Errorf("open {}: {}", path, kLinkText);
  }
  // The outcome and the error text are both taken before CloseHandle, which may set a last error
  // of its own.
  const bool ok = ::FlushFileBuffers(h) != FALSE;
  Error err = osError("fsync " + path);
  ::CloseHandle(h);
  if (!ok) return err;
  return Ok();
}

Result<void> WriteNewFile(const std::string& path, std::string_view data) {
  const std::wstring wide = Widen(path);
  // CREATE_NEW fails if anything has the name already, so the deletes below only touch a file made
  // here. Writing is not shared: no one else can open it for writing until the handle is closed.
  HANDLE h = ::CreateFileW(wide.c_str(), GENERIC_WRITE, FILE_SHARE_READ | FILE_SHARE_DELETE, nullptr, CREATE_NEW,
                           FILE_ATTRIBUTE_NORMAL | FILE_FLAG_OPEN_REPARSE_POINT, nullptr);
  if (h == INVALID_HANDLE_VALUE) return osError("create " + path);
  auto fail = [&](Error err) -> Result<void> {
    ::CloseHandle(h);
    ::DeleteFileW(wide.c_str());
    return err;
  };
  while (!data.empty()) {
    // WriteFile takes a 32-bit length, so data goes out in pieces of at most 1 GiB: 2.5 GiB is
    // offered as 1, 1 and 0.5 GiB. Empty data skips the loop and leaves an empty file.
    const DWORD chunk = data.size() > (1u << 30) ? (1u << 30) : static_cast<DWORD>(data.size());
    DWORD n = 0;
    if (!::WriteFile(h, data.data(), chunk, &n, nullptr)) return fail(osError("write " + path));
    // Without this, a write that succeeds with no bytes taken would repeat forever.
    if (n == 0) return fail(Errorf("write {}: short write", path));
    data.remove_prefix(n);
  }
  if (!::FlushFileBuffers(h)) return fail(osError("fsync " + path));
  // The handle is not closed again when this fails, so fail is not used; the file is removed by
  // its name.
  if (!::CloseHandle(h)) {
    Error err = osError("close " + path);
    ::DeleteFileW(wide.c_str());
    return err;
  }
  return Ok();
}

Result<std::string> ReadSmallFile(const std::string& path, std::size_t maxBytes, const ErrorKind& passingKind) {
  // Folders open too (backup semantics), so that one is told apart from a read that failed.
  HANDLE h = openHandle(path, GENERIC_READ, FILE_FLAG_OPEN_REPARSE_POINT | FILE_FLAG_BACKUP_SEMANTICS);
  if (h == INVALID_HANDLE_VALUE) {
    // Kept before the message is built, since the choice of kind below depends on it.
    const DWORD e = ::GetLastError();
    Error err = osError("open " + path);
    return missing(e) ? err : Error(err.Message(), &passingKind);
  }
  BY_HANDLE_FILE_INFORMATION info{};
  if (::GetFileInformationByHandle(h, &info)) {
    std::optional<Error> refused;
    // Tested before the folder case because a link to a folder carries both attributes and should
    // be reported as a link. Neither refusal has a kind, as trying again would not help.
    if ((info.dwFileAttributes & FILE_ATTRIBUTE_REPARSE_POINT) != 0) {
      refused = Errorf("open {}: {}", path, kLinkText);
    } else if ((info.dwFileAttributes & FILE_ATTRIBUTE_DIRECTORY) != 0) {
      refused = Errorf("read {}: a folder, not a file", path);
    }
    if (refused) {
      ::CloseHandle(h);
      return *refused;
    }
  }
  std::string out;
  char buf[8192];
  for (;;) {
    DWORD n = 0;
    if (!::ReadFile(h, buf, sizeof buf, &n, nullptr)) {
      Error err(osError("read " + path).Message(), &passingKind);
      ::CloseHandle(h);
      return err;
    }
    // A synchronous read at the end of a file succeeds with zero bytes, so this is the normal way
    // out.
    if (n == 0) break;
    out.append(buf, n);
    // A file of exactly maxBytes passes; one byte more is refused once the chunk holding it has
    // been read.
    if (out.size() > maxBytes) {
      ::CloseHandle(h);
      return Errorf("read {}: larger than {} bytes", path, maxBytes);
    }
  }
  ::CloseHandle(h);
  return out;
}

Result<void> Rename(const std::string& from, const std::string& to) {
  // Write-through makes the call return only after the move has reached the disk. Copying is not
  // allowed by these flags, so a move to another volume fails.
  if (!::MoveFileExW(Widen(from).c_str(), Widen(to).c_str(), MOVEFILE_REPLACE_EXISTING | MOVEFILE_WRITE_THROUGH)) {
    return reason();
  }
  return Ok();
}

Result<void> RemoveIfThere(const std::string& path) {
  // A missing parent folder also counts as removed, since missing covers both codes.
  if (!::DeleteFileW(Widen(path).c_str()) && !missing(::GetLastError())) return reason();
  return Ok();
}

Result<bool> Exists(const std::string& path) {
  // The attributes are those of a final link itself, so a link whose target is gone still exists.
  if (::GetFileAttributesW(Widen(path).c_str()) != INVALID_FILE_ATTRIBUTES) return true;
  if (missing(::GetLastError())) return false;
  return reason();
}

std::optional<std::time_t> ModifiedAt(const std::string& path) {
  WIN32_FILE_ATTRIBUTE_DATA data{};
  if (!::GetFileAttributesExW(Widen(path).c_str(), GetFileExInfoStandard, &data)) return std::nullopt;
  // FILETIME counts 100 ns steps from 1601; time_t seconds from 1970.
  const std::uint64_t ticks = (std::uint64_t(data.ftLastWriteTime.dwHighDateTime) << 32) |
                              data.ftLastWriteTime.dwLowDateTime;
  // The distance between the two epochs in 100 ns steps: 11644473600 seconds times 10000000.
  constexpr std::uint64_t kEpochTicks = 116444736000000000ull;
  // The subtraction below is unsigned and would wrap for a time before 1970; such a time is given
  // as 0, not as nothing.
  if (ticks < kEpochTicks) return 0;
  // Ten million steps make a second and the fraction is dropped: 116444736015000000 ticks leave
  // 15000000, which gives 1.
  return static_cast<std::time_t>((ticks - kEpochTicks) / 10000000ull);
}

Result<std::vector<std::string>> ListDir(const std::string& dir) {
  WIN32_FIND_DATAW found{};
  // The search needs a pattern, so "\*" is added to match every name. FindExInfoBasic leaves out
  // the short 8.3 names, which are not used here.
  HANDLE h = ::FindFirstFileExW(Widen(dir + "\\*").c_str(), FindExInfoBasic, &found, FindExSearchNameMatch, nullptr,
                                FIND_FIRST_EX_LARGE_FETCH);
  std::vector<std::string> names;
  if (h == INVALID_HANDLE_VALUE) {
    // Saved because the attribute check below makes another call that may replace the last error.
    const DWORD e = ::GetLastError();
    // No match at all is an empty folder, when the folder is there.
    if (e == ERROR_FILE_NOT_FOUND && ::GetFileAttributesW(Widen(dir).c_str()) != INVALID_FILE_ATTRIBUTES) return names;
    return Error(WinErrorText(e), missing(e) ? &kMissing : nullptr);
  }
  do {
    std::string name = Narrow(found.cFileName);
    if (name != "." && name != "..") names.push_back(std::move(name));
  } while (::FindNextFileW(h, &found));
  // Read before FindClose can change it. The loop ends on any failure, and only
  // ERROR_NO_MORE_FILES means the listing is complete; otherwise the names gathered so far are
  // dropped and the error is returned.
  const DWORD e = ::GetLastError();
  ::FindClose(h);
  if (e != ERROR_NO_MORE_FILES) return Error(WinErrorText(e));
  return names;
}

Result<File> File::Open(const std::string& path, bool write) {
  HANDLE h = write ? openHandle(path, GENERIC_READ | GENERIC_WRITE, FILE_FLAG_OPEN_REPARSE_POINT)
                   : openHandle(path, GENERIC_READ, 0);
  if (h == INVALID_HANDLE_VALUE) return reason();
  // Only the writing open asks for the link itself, so only there can the handle be a link; a
  // reading open has followed it to its target.
  if (write && isLink(h)) {
    ::CloseHandle(h);
    return Error(kLinkText);
  }
  // The File takes over the handle. INVALID_HANDLE_VALUE has the same value as kClosed, and the
  // check above keeps it from getting here.
  return File(reinterpret_cast<std::intptr_t>(h));
}

File::~File() {
  if (h_ != kClosed) ::CloseHandle(reinterpret_cast<HANDLE>(h_));
}

Result<std::uint64_t> File::Size() const {
  LARGE_INTEGER size{};
  if (!::GetFileSizeEx(reinterpret_cast<HANDLE>(h_), &size)) return reason();
  return static_cast<std::uint64_t>(size.QuadPart);
}

Result<std::size_t> File::ReadAt(void* buf, std::size_t n, std::uint64_t off) const {
  OVERLAPPED at{};
  // The offset goes in as two 32-bit halves: 5 GiB is 0x140000000, so OffsetHigh is 1 and Offset
  // is 0x40000000. Given this way, the read does not depend on where an earlier one stopped.
  at.Offset = static_cast<DWORD>(off);
  at.OffsetHigh = static_cast<DWORD>(off >> 32);
  DWORD got = 0;
  // ReadFile also takes a 32-bit length, so a request over 1 GiB is shortened and the caller has
  // to ask for the rest.
  const DWORD want = n > (1u << 30) ? (1u << 30) : static_cast<DWORD>(n);
  if (!::ReadFile(reinterpret_cast<HANDLE>(h_), buf, want, &got, &at)) {
    // With an explicit offset, reading at or past the end is reported as this error; it becomes
    // the 0 that the header promises.
    if (::GetLastError() == ERROR_HANDLE_EOF) return 0;
    return reason();
  }
  return static_cast<std::size_t>(got);
}

Result<void> File::CutAndSync(std::uint64_t size) {
  FILE_END_OF_FILE_INFO end{};
  end.EndOfFile.QuadPart = static_cast<LONGLONG>(size);
  const HANDLE h = reinterpret_cast<HANDLE>(h_);
  // The end of file is set before the flush, so that the new length is what gets flushed. Both
  // calls need the write access that Open gives only when write is true.
  if (!::SetFileInformationByHandle(h, FileEndOfFileInfo, &end, sizeof end) || !::FlushFileBuffers(h)) return reason();
  return Ok();
}

}  // namespace tavro::recordings::files
