// The file operations of the recordings folder, one half per system (files_linux.cpp,
// files_windows.cpp): durable writes, reads that do not follow a final symbolic link, the
// folder's listing, and the positioned reads and cut of a video. Paths are UTF-8.
//
// Errors that name their call carry "<call> <path>: <reason>" as the callers log them; those
// said to give "the reason alone" carry only the system's reason, for the caller to word.
#pragma once

#include <cstdint>
#include <ctime>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/error.h"

namespace tavro::recordings::files {

// The file does not exist (ListDir, Exists).
inline constexpr ErrorKind kMissing{"missing"};

// Makes the folder's entries durable: "open <dir>: …" or "fsync <dir>: …".
Result<void> SyncDir(const std::string& dir);
// Makes the file's content durable: "open <path>: …" or "fsync <path>: …" (no final link
// followed).
Result<void> SyncFile(const std::string& path);
// Creates path, which must not exist yet (owner-only, no final link followed), writes data
// and makes it durable: "create …", "write …", "fsync …" or "close …". A file that was
// created is removed again on failure.
Result<void> WriteNewFile(const std::string& path, std::string_view data);
// Reads a whole file of at most maxBytes without following a final symbolic link. Errors that
// say something about the file itself (a link, a folder, too large, gone) have no kind; the
// others may pass and have the kind passingKind.
Result<std::string> ReadSmallFile(const std::string& path, std::size_t maxBytes, const ErrorKind& passingKind);
// Renames from to to, replacing a file at to (the reason alone).
Result<void> Rename(const std::string& from, const std::string& to);
// Removes a file; one that is not there counts as removed (the reason alone).
Result<void> RemoveIfThere(const std::string& path);
// Whether something (a final link itself) is at path; the reason alone when it cannot be told.
Result<bool> Exists(const std::string& path);
// The modification time of what is at path (a final link itself), nothing when it cannot be read.
std::optional<std::time_t> ModifiedAt(const std::string& path);
// The names in a folder ("." and ".." left out); of kind kMissing when the folder does not
// exist (the reason alone).
Result<std::vector<std::string>> ListDir(const std::string& dir);

// An open video for ScanFmp4/CloseOffFmp4. Errors are the reason alone.
class File {
 public:
  // Opens for reading, or for reading and writing (then a final link is not followed).
  static Result<File> Open(const std::string& path, bool write);
  File(File&& o) noexcept : h_(o.h_) { o.h_ = kClosed; }
  File& operator=(File&&) = delete;
  File(const File&) = delete;
  File& operator=(const File&) = delete;
  ~File();

  Result<std::uint64_t> Size() const;
  // Reads up to n bytes at offset off; 0 at the end of the file.
  Result<std::size_t> ReadAt(void* buf, std::size_t n, std::uint64_t off) const;
  // Cuts the file to size bytes and makes that durable.
  Result<void> CutAndSync(std::uint64_t size);

 private:
  static constexpr std::intptr_t kClosed = -1;
  explicit File(std::intptr_t h) : h_(h) {}
  std::intptr_t h_;  // a descriptor on Linux, a HANDLE on Windows
};

}  // namespace tavro::recordings::files
