/*
 * Creates, locks and removes browser profile folders with POSIX calls, an flock on a file inside
 * the folder marking it as in use. The lock lasts as long as the descriptor that LockProfile
 * returns, and RemoveProfile takes that descriptor back so that it is dropped last.
 * RemoveLeftoverProfiles tries the same lock and deletes a folder when the lock is free or its
 * file does not exist.
 */
#include "diag/profiles.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <thread>

#include <fmt/format.h>

namespace tavro::diag {
namespace {

constexpr const char* kLockName = "TavroInUse";

}  // namespace

Result<void> MakeProfileDir(const std::string& dir) {
  namespace fs = std::filesystem;
  std::error_code ec;
  const fs::path p(dir);
  if (p.has_parent_path()) {
    fs::create_directories(p.parent_path(), ec);  // parents 0755 (umask permitting)
    if (ec) return Error(fmt::format("mkdir {}: {}", p.parent_path().string(), ec.message()));
  }
  // EEXIST passes because the checks below settle what is there: a plain file is refused, a folder
  // with other mode bits is set to 0700.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error(fmt::format("mkdir {}: {}", dir, std::strerror(errno)));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Error(fmt::format("stat {}: {}", dir, std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) return Error(fmt::format("mkdir {}: not a directory", dir));
  // The profile keeps the tested site's cookies: owner-only, also when it existed before.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return Error(fmt::format("chmod {}: {}", dir, std::strerror(errno)));
  }
  return Ok();
}

void RemoveProfile(const std::string& dir, platform::UniqueFd lock) {
  if (!dir.empty()) {
    // Twenty rounds of 50 ms make the limit of about a second; a folder found gone must still be
    // gone 50 ms later to end the loop early.
    for (int i = 0; i < 20; ++i) {
      std::error_code ec;
      std::filesystem::remove_all(dir, ec);
      if (!std::filesystem::exists(dir, ec)) {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
        if (!std::filesystem::exists(dir, ec)) break;
      } else {
        std::this_thread::sleep_for(std::chrono::milliseconds(50));
      }
    }
  }
  lock.reset();
}

Result<platform::UniqueFd> LockProfile(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Errorf("mkdir {}: {}", dir, std::strerror(errno));
  }
  const std::string path = dir + "/" + kLockName;
  // Without O_CLOEXEC a started browser would inherit the descriptor and keep the flock after this
  // process has ended.
  platform::UniqueFd fd(::open(path.c_str(), O_RDWR | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600));
  if (!fd) return Errorf("open {}: {}", path, std::strerror(errno));
  if (::flock(fd.get(), LOCK_EX | LOCK_NB) != 0) {
    return Errorf("lock {}: {}", path, errno == EWOULDBLOCK ? "in use by another run" : std::strerror(errno));
  }
  return fd;
}

int RemoveLeftoverProfiles(const std::string& parent, const std::string& prefix) {
  DIR* d = ::opendir(parent.c_str());
  if (d == nullptr) return 0;
  // Names are gathered first, so that no folder is deleted while readdir still walks the parent.
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) {
    const std::string name = e->d_name;
    if (name.size() > prefix.size() && name.starts_with(prefix)) names.push_back(name);
  }
  ::closedir(d);
  int removed = 0;
  for (const std::string& name : names) {
    const std::string dir = parent + "/" + name;
    struct stat st {};
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode) || st.st_uid != ::geteuid()) continue;
    // A folder without a lock was never taken by a capture (or by an older run): left over.
    platform::UniqueFd lock(::open((dir + "/" + kLockName).c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW));
    // A lock won here stays held during remove_all, since `lock` closes only at the end of the
    // iteration.
    if (lock && ::flock(lock.get(), LOCK_EX | LOCK_NB) != 0) continue;  // in use
    if (!lock && errno != ENOENT) continue;
    std::error_code ec;
    std::filesystem::remove_all(dir, ec);
    if (!ec) ++removed;
  }
  return removed;
}

}  // namespace tavro::diag
