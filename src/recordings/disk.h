// Free space and the per-recording lock: small platform pieces of the recordings folder.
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

// An exclusive advisory lock (flock) on a recording's video, held by the run that records or
// uploads it, so that another running copy of the program neither recovers a live take nor
// uploads the same video twice. Released when the object goes or the process ends, however it
// ends.
class FileLock {
 public:
  // Null when another process holds the lock or the file cannot be opened.
  static std::unique_ptr<FileLock> TryLock(const std::string& path);
  ~FileLock();
  FileLock(const FileLock&) = delete;
  FileLock& operator=(const FileLock&) = delete;

 private:
  explicit FileLock(int fd) : fd_(fd) {}
  int fd_;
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
