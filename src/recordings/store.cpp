/*
 * Keeps one small JSON record beside each video in a folder and turns the folder's contents back
 * into records. Save encodes a record, writes it under a hidden temporary name and renames it to
 * the final one. LoadAll picks the record names out of the folder listing, clears old temporaries
 * and hands the names to Load, which reads, decodes and sorts out the failures. Names that come
 * back through readLater can be given to Load again.
 */
#include "recordings/store.h"

#include <algorithm>
#include <ctime>

#include <fmt/format.h>

#include "base/random.h"
#include "recordings/files.h"

namespace tavro::recordings {

namespace {

constexpr std::string_view kRecordSuffix = ".json";
// A temporary file this old belongs to a writer that died; younger ones may be in use.
constexpr std::time_t kStaleTempSeconds = 600;
// A record is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxRecordBytes = 1 << 20;

// Swaps the last four characters for the suffix: "tavro-a-1.mp4" becomes "tavro-a-1.json". The
// characters cut off are not looked at.
std::string recordName(const std::string& videoName) {
  return videoName.substr(0, videoName.size() - 4) + std::string(kRecordSuffix);
}

// Reads a record file without following a final symbolic link; failures that may pass have
// the kind kReadFailed.
Result<std::string> readRecord(const std::string& path) {
  return files::ReadSmallFile(path, kMaxRecordBytes, kReadFailed);
}

}  // namespace

Store::Store(std::string dir, LogFunc log) : dir_(std::move(dir)), log_(std::move(log)), read_(&readRecord) {
  // Calling an empty std::function throws, so a no-op takes its place and the other methods log
  // without a check.
  if (!log_) log_ = [](const std::string&) {};
}

void Store::SetReadFunc(ReadFunc fn) {
  std::lock_guard lock(mu_);
  read_ = fn ? std::move(fn) : ReadFunc(&readRecord);
}

Result<void> Store::SyncVideo(const Record& r) {
  if (auto s = files::SyncFile(VideoPath(r)); !s) return Wrap("recordings: sync video: {}", s.error());
  if (auto s = files::SyncDir(dir_); !s) return Wrap("recordings: sync video: {}", s.error());
  return Ok();
}

std::string Store::VideoPath(const Record& r) const { return dir_ + "/" + r.File; }

std::string Store::RecordPath(const Record& r) const { return dir_ + "/" + recordName(r.File); }

Result<void> Store::Save(const Record& r) {
  // The name has to pass before any path is built from it, because recordName cuts off the ending
  // unchecked.
  if (!IsVideoName(r.File)) return Errorf("recordings: save record: unusable file name {}", r.File);
  const std::string text = TRY(Encode(r));
  const std::string path = RecordPath(r);
  std::lock_guard lock(mu_);
  auto bytes = TRY(RandomBytes(6));
  std::string suffix;
  for (unsigned char b : bytes) suffix += fmt::format("{:02x}", b);
  // The leading dot keeps a temporary out of LoadAll's search for names that start with "tavro-";
  // the ".json.tmp" inside is what its clean-up looks for.
  const std::string temp = dir_ + "/." + recordName(r.File) + ".tmp" + suffix;
  if (auto w = files::WriteNewFile(temp, text); !w) return Wrap("recordings: save record: {}", w.error());
  if (auto m = files::Rename(temp, path); !m) {
    (void)files::RemoveIfThere(temp);
    return Errorf("recordings: save record: rename {} {}: {}", temp, path, m.error().Message());
  }
  // The rename itself reaches the disk only with the folder.
  if (auto s = files::SyncDir(dir_); !s) return Wrap("recordings: save record: {}", s.error());
  return Ok();
}

std::vector<Record> Store::LoadAll(std::vector<std::string>* readLater) {
  std::vector<std::string> names;
  std::vector<std::string> staleTemps;
  {
    auto listed = files::ListDir(dir_);
    if (!listed) {
      // A folder that does not exist simply holds no records, so it is not worth a log line; every
      // other failure is.
      if (!Is(listed.error(), files::kMissing)) {
        log_(fmt::format("recordings: read folder {}: {}", dir_, listed.error().Message()));
      }
      return {};
    }
    const std::time_t now = std::time(nullptr);
    for (std::string& name : *listed) {
      if (name.starts_with(".tavro-") && name.find(".json.tmp") != std::string::npos) {
        // At exactly 600 seconds the file stays, at 601 it goes. One whose age cannot be read is
        // left alone.
        if (auto at = files::ModifiedAt(dir_ + "/" + name); at && now - *at > kStaleTempSeconds) {
          staleTemps.push_back(name);
        }
        continue;
      }
      // Records moved aside end in ".unreadable-<time>", so they fail the suffix test and are not
      // picked up again.
      if (name.starts_with("tavro-") && name.ends_with(kRecordSuffix)) names.push_back(std::move(name));
    }
  }
  std::sort(names.begin(), names.end());
  {
    // The block ends before Load is called: Load takes the same mutex, which is not recursive.
    std::lock_guard lock(mu_);
    for (const auto& name : staleTemps) (void)files::RemoveIfThere(dir_ + "/" + name);
  }
  return Load(names, readLater);
}

std::vector<Record> Store::Load(const std::vector<std::string>& names, std::vector<std::string>* readLater) {
  std::lock_guard lock(mu_);
  std::vector<Record> out;
  for (const auto& name : names) {
    const std::string path = dir_ + "/" + name;
    auto text = read_(path);
    if (!text && files::Exists(path) == false) continue;  // removed meanwhile
    // Must come before the handling of unreadable records, or a passing error would get a good
    // record moved aside.
    if (!text && Is(text.error(), kReadFailed)) {
      log_(fmt::format("recordings: cannot read record {} now ({}); it is read again later", path,
                       text.error().Message()));
      if (readLater != nullptr) readLater->push_back(name);
      continue;
    }
    // A read error of another kind is carried on as if decoding had failed, so both share the
    // steps below.
    Result<Record> rec = text ? Decode(*text) : Result<Record>(text.error());
    // Remove derives its path from File, so a record accepted under a foreign name would lead it
    // to another record's file.
    if (rec && recordName(rec->File) != name) rec = Errorf("names file {}, not its own", rec->File);
    if (rec) {
      out.push_back(std::move(*rec));
      continue;
    }
    if (Is(rec.error(), kNewerRecord)) {
      log_(fmt::format("recordings: record {} was written by a newer version of the program ({}); left as it is",
                       path, rec.error().Message()));
      continue;
    }
    const std::string aside = fmt::format("{}.unreadable-{}", path, static_cast<long long>(std::time(nullptr)));
    if (auto moved = files::Rename(path, aside)) {
      log_(fmt::format("recordings: unreadable record {} ({}); moved aside to {}", path, rec.error().Message(), aside));
    } else {
      // The record keeps its name, so the next LoadAll meets it again.
      log_(fmt::format("recordings: unreadable record {} ({}); cannot move it aside: {}", path, rec.error().Message(),
                       moved.error().Message()));
    }
  }
  return out;
}

Result<void> Store::Remove(const Record& r) {
  const std::string path = RecordPath(r);
  std::lock_guard lock(mu_);
  if (auto rm = files::RemoveIfThere(path); !rm) {
    return Errorf("recordings: remove record: unlink {}: {}", path, rm.error().Message());
  }
  (void)files::SyncDir(dir_);
  // The unlink has already succeeded at this point, so a failed folder sync is not reported.
  return Ok();
}

}  // namespace tavro::recordings
