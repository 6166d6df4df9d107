// The hand-over queue on disk: one record file beside each recording in the recordings
// folder, "tavro-<id>-<time>.json" beside "tavro-<id>-<time>.mp4".
//
// Every write replaces the record atomically (a new temporary file, fsync, rename, fsync of
// the folder), so a crash or kill at any moment leaves either the old or the new record.
// A record that cannot be read is moved aside ("<name>.unreadable-<unix time>") and logged.
//
// Thread contract: internally locked; the lock guards only the file operations of one call.
#pragma once

#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include "base/error.h"
#include "recordings/record.h"

namespace tavro::recordings {

class Store {
 public:
  using LogFunc = std::function<void(const std::string& line)>;
  Store(std::string dir, LogFunc log);

  const std::string& Dir() const { return dir_; }
  // The video's full path.
  std::string VideoPath(const Record& r) const;
  // The record file's full path.
  std::string RecordPath(const Record& r) const;

  Result<void> Save(const Record& r);
  // Every readable record, by file name; unreadable ones are moved aside and logged.
  std::vector<Record> LoadAll();
  // Removes the record file (a missing one counts as removed).
  Result<void> Remove(const Record& r);

 private:
  const std::string dir_;
  LogFunc log_;
  std::mutex mu_;  // serialises the file operations of this process
};

}  // namespace tavro::recordings
