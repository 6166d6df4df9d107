// The hand-over queue on disk: one record file beside each recording in the recordings
// folder, "tavro-<id>-<time>.json" beside "tavro-<id>-<time>.mp4".
//
// Every write replaces the record atomically (a new temporary file, fsync, rename, fsync of
// the folder), so a crash or kill at any moment leaves either the old or the new record.
// A record that cannot be read now (an I/O error) is left in place to be read again later; one
// written by a newer version of the program is left alone and logged; any other unreadable
// record is moved aside ("<name>.unreadable-<unix time>") and logged.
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

// The kind of a read error that may pass (an I/O error, a lack of descriptors or memory):
// the record is read again later.
inline constexpr ErrorKind kReadFailed{"read failed"};

class Store {
 public:
  using LogFunc = std::function<void(const std::string& line)>;
  // Reads a whole record file; failures that may pass have the kind kReadFailed.
  using ReadFunc = std::function<Result<std::string>(const std::string& path)>;
  Store(std::string dir, LogFunc log);

  // Replaces how record files are read (tests inject passing failures).
  void SetReadFunc(ReadFunc fn);

  const std::string& Dir() const { return dir_; }
  // The video's full path.
  std::string VideoPath(const Record& r) const;
  // The record file's full path.
  std::string RecordPath(const Record& r) const;

  Result<void> Save(const Record& r);
  // Every readable record, by file name; unreadable ones are handled as said above, and the
  // file names of those to read again later are added to readLater.
  std::vector<Record> LoadAll(std::vector<std::string>* readLater = nullptr);
  // The records of the given file names, as LoadAll reads them.
  std::vector<Record> Load(const std::vector<std::string>& names, std::vector<std::string>* readLater = nullptr);
  // Makes the video and its folder entry durable (fsync of both).
  Result<void> SyncVideo(const Record& r);
  // Removes the record file (a missing one counts as removed).
  Result<void> Remove(const Record& r);

 private:
  const std::string dir_;
  LogFunc log_;
  std::mutex mu_;  // serialises the file operations of this process; guards read_
  ReadFunc read_;
};

}  // namespace tavro::recordings
