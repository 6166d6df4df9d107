#include "recordings/store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>

#include <fmt/format.h>

#include "base/file.h"
#include "base/random.h"

namespace tavro::recordings {

namespace {

constexpr std::string_view kRecordSuffix = ".json";
// A temporary file this old belongs to a writer that died; younger ones may be in use.
constexpr std::time_t kStaleTempSeconds = 600;
// A record is a few hundred bytes; anything far larger is not one.
constexpr std::size_t kMaxRecordBytes = 1 << 20;

Error osError(const std::string& what) { return Errorf("{}: {}", what, std::strerror(errno)); }

std::string recordName(const std::string& videoName) {
  return videoName.substr(0, videoName.size() - 4) + std::string(kRecordSuffix);
}

Result<void> syncDir(const std::string& dir) {
  const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return osError("open " + dir);
  const int rc = ::fsync(fd);
  Error err = osError("fsync " + dir);
  ::close(fd);
  if (rc != 0) return err;
  return Ok();
}

// Reads a record file without following a final symbolic link. Errors that say something
// about the file itself (a link, a folder, far too large, gone) have no kind; the others may
// pass and have the kind kReadFailed.
Result<std::string> readRecord(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) {
    const int err = errno;
    Error e = osError("open " + path);
    return err == ENOENT || err == ELOOP ? e : Error(e.Message(), &kReadFailed);
  }
  std::string out;
  char buf[8192];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      const int err = errno;
      Error e = osError("read " + path);
      ::close(fd);
      return err == EISDIR ? e : Error(e.Message(), &kReadFailed);
    }
    if (n == 0) break;
    out.append(buf, static_cast<std::size_t>(n));
    if (out.size() > kMaxRecordBytes) {
      ::close(fd);
      return Errorf("read {}: larger than {} bytes", path, kMaxRecordBytes);
    }
  }
  ::close(fd);
  return out;
}

}  // namespace

Store::Store(std::string dir, LogFunc log) : dir_(std::move(dir)), log_(std::move(log)), read_(&readRecord) {
  if (!log_) log_ = [](const std::string&) {};
}

void Store::SetReadFunc(ReadFunc fn) {
  std::lock_guard lock(mu_);
  read_ = fn ? std::move(fn) : ReadFunc(&readRecord);
}

Result<void> Store::SyncVideo(const Record& r) {
  const std::string path = VideoPath(r);
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
  if (fd < 0) return Wrap("recordings: sync video: {}", osError("open " + path));
  const int rc = ::fsync(fd);
  Error err = osError("fsync " + path);
  ::close(fd);
  if (rc != 0) return Wrap("recordings: sync video: {}", err);
  if (auto s = syncDir(dir_); !s) return Wrap("recordings: sync video: {}", s.error());
  return Ok();
}

std::string Store::VideoPath(const Record& r) const { return dir_ + "/" + r.File; }

std::string Store::RecordPath(const Record& r) const { return dir_ + "/" + recordName(r.File); }

Result<void> Store::Save(const Record& r) {
  if (!IsVideoName(r.File)) return Errorf("recordings: save record: unusable file name {}", r.File);
  const std::string text = TRY(Encode(r));
  const std::string path = RecordPath(r);
  std::lock_guard lock(mu_);
  auto bytes = TRY(RandomBytes(6));
  std::string suffix;
  for (unsigned char b : bytes) suffix += fmt::format("{:02x}", b);
  const std::string temp = dir_ + "/." + recordName(r.File) + ".tmp" + suffix;
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Wrap("recordings: save record: {}", osError("create " + temp));
  auto fail = [&](Error err) -> Result<void> {
    ::close(fd);
    ::unlink(temp.c_str());
    return Wrap("recordings: save record: {}", err);
  };
  if (auto w = WriteAll(fd, text, temp); !w) return fail(w.error());
  if (::fsync(fd) != 0) return fail(osError("fsync " + temp));
  if (::close(fd) != 0) {
    Error err = osError("close " + temp);
    ::unlink(temp.c_str());
    return Wrap("recordings: save record: {}", err);
  }
  if (::rename(temp.c_str(), path.c_str()) != 0) {
    Error err = osError("rename " + temp + " " + path);
    ::unlink(temp.c_str());
    return Wrap("recordings: save record: {}", err);
  }
  // The rename itself reaches the disk only with the folder.
  if (auto s = syncDir(dir_); !s) return Wrap("recordings: save record: {}", s.error());
  return Ok();
}

std::vector<Record> Store::LoadAll(std::vector<std::string>* readLater) {
  std::vector<std::string> names;
  std::vector<std::string> staleTemps;
  {
    DIR* d = ::opendir(dir_.c_str());
    if (d == nullptr) {
      if (errno != ENOENT) log_(fmt::format("recordings: read folder {}: {}", dir_, std::strerror(errno)));
      return {};
    }
    const std::time_t now = std::time(nullptr);
    while (dirent* e = ::readdir(d)) {
      std::string name = e->d_name;
      if (name.starts_with(".tavro-") && name.find(".json.tmp") != std::string::npos) {
        struct stat st {};
        if (::lstat((dir_ + "/" + name).c_str(), &st) == 0 && now - st.st_mtime > kStaleTempSeconds) {
          staleTemps.push_back(name);
        }
        continue;
      }
      if (name.starts_with("tavro-") && name.ends_with(kRecordSuffix)) names.push_back(std::move(name));
    }
    ::closedir(d);
  }
  std::sort(names.begin(), names.end());
  {
    std::lock_guard lock(mu_);
    for (const auto& name : staleTemps) ::unlink((dir_ + "/" + name).c_str());
  }
  return Load(names, readLater);
}

std::vector<Record> Store::Load(const std::vector<std::string>& names, std::vector<std::string>* readLater) {
  std::lock_guard lock(mu_);
  std::vector<Record> out;
  for (const auto& name : names) {
    const std::string path = dir_ + "/" + name;
    auto text = read_(path);
    struct stat st {};
    if (!text && ::lstat(path.c_str(), &st) != 0 && errno == ENOENT) continue;  // removed meanwhile
    if (!text && Is(text.error(), kReadFailed)) {
      log_(fmt::format("recordings: cannot read record {} now ({}); it is read again later", path,
                       text.error().Message()));
      if (readLater != nullptr) readLater->push_back(name);
      continue;
    }
    Result<Record> rec = text ? Decode(*text) : Result<Record>(text.error());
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
    if (::rename(path.c_str(), aside.c_str()) == 0) {
      log_(fmt::format("recordings: unreadable record {} ({}); moved aside to {}", path, rec.error().Message(), aside));
    } else {
      log_(fmt::format("recordings: unreadable record {} ({}); cannot move it aside: {}", path, rec.error().Message(),
                       std::strerror(errno)));
    }
  }
  return out;
}

Result<void> Store::Remove(const Record& r) {
  const std::string path = RecordPath(r);
  std::lock_guard lock(mu_);
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Wrap("recordings: remove record: {}", osError("unlink " + path));
  (void)syncDir(dir_);
  return Ok();
}

}  // namespace tavro::recordings
