// Free space and the per-take lock: small platform pieces of the recordings folder.
#pragma once

#include <chrono>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"

namespace tavro::recordings {

// Bytes an unprivileged writer may still use on the filesystem that holds path.
Result<std::uint64_t> FreeBytes(const std::string& path);

// "1.5 GiB", "300 MiB": a size for people.
std::string HumanBytes(std::uint64_t bytes);

// The lock of one take, held by the run that records or uploads it, so that another running
// copy of the program neither recovers, cuts, uploads nor deletes a live take, nor uploads the
// same video twice. It is an exclusive lock on the take's own lock file, ".<video name>.lock"
// beside the video, which stays while the helper deletes and re-creates the video (Restart):
// flock on Linux, a LockFileEx byte-range lock (held by the handle) on Windows. On Linux the
// video itself is locked too while it exists, as older versions of the program expect; not on
// Windows, whose byte-range locks would stop the helper's own writes (and no older Windows
// version exists). Released when the object goes (the lock file is removed then) or the
// process ends, however it ends (a lock file left behind holds nothing).
class TakeLock {
 public:
  // Null when another process holds the take, or its lock file cannot be made.
  static std::unique_ptr<TakeLock> TryLock(const std::string& videoPath);
  // The lock file of the take whose video is videoPath.
  static std::string LockPath(const std::string& videoPath);
  ~TakeLock();
  TakeLock(const TakeLock&) = delete;
  TakeLock& operator=(const TakeLock&) = delete;

 private:
  TakeLock(std::string lockPath, std::intptr_t lockFd, std::intptr_t videoFd)
      : lockPath_(std::move(lockPath)), lockFd_(lockFd), videoFd_(videoFd) {}
  std::string lockPath_;
  std::intptr_t lockFd_;   // a descriptor on Linux, a HANDLE on Windows
  std::intptr_t videoFd_;  // -1 when the video did not exist at the lock (always on Windows)
};

// The waits between upload attempts of a queued recording: after the n-th failure the n-th
// wait, the last one repeating.
struct Backoff {
  std::vector<std::chrono::milliseconds> waits{std::chrono::seconds(30), std::chrono::minutes(2),
                                               std::chrono::minutes(10), std::chrono::hours(1)};
  std::chrono::milliseconds after(int failures) const;
  // Reads "s1,s2,…" (seconds, fractions allowed, each above 0); an error names what is wrong.
  static Result<Backoff> Parse(const std::string& text);
};

}  // namespace tavro::recordings
