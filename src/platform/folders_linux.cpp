/*
 * Works out the per-user folders from the environment, read afresh on each call, and creates
 * folder chains. The three XDG getters share xdgDir and only return a path, which may not exist
 * yet; RecordingsDir builds on UserDataDir and MakeDirs to create its folder as well.
 */
#include "platform/folders.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>

namespace tavro::platform {
namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

Result<std::string> HomeDir() {
  if (std::string home = env("HOME"); !home.empty()) return home;
  struct passwd pw {};
  struct passwd* found = nullptr;
  char buf[4096];
  // A record too large for buf makes the lookup fail and ends in the error below. pw_dir points
  // into buf, hence the copy.
  if (getpwuid_r(getuid(), &pw, buf, sizeof buf, &found) == 0 && found != nullptr &&
      found->pw_dir != nullptr && found->pw_dir[0] != '\0') {
    return std::string(found->pw_dir);
  }
  return Errorf("$HOME is not defined");
}

namespace {

// An XDG base folder: $<var> when set (it must be absolute), else $HOME/<fallback>.
Result<std::string> xdgDir(const char* var, const char* fallback) {
  if (std::string dir = env(var); !dir.empty()) {
    // A relative value is an error; it does not fall back to $HOME.
    if (dir.front() != '/') return Errorf("path in ${} is relative", var);
    return dir;
  }
  if (std::string home = env("HOME"); !home.empty()) return home + "/" + fallback;
  return Errorf("neither ${} nor $HOME are defined", var);
}

}  // namespace

Result<std::string> UserConfigDir() { return xdgDir("XDG_CONFIG_HOME", ".config"); }

Result<std::string> UserDataDir() { return xdgDir("XDG_DATA_HOME", ".local/share"); }

Result<std::string> UserStateDir() { return xdgDir("XDG_STATE_HOME", ".local/state"); }

Result<std::string> RecordingsDir() {
  const std::string dir = TRY(UserDataDir()) + "/Tavro/Recordings";
  TRY(MakeDirs(dir, 0700));
  // MakeDirs leaves the mode of an existing folder alone, so it is narrowed here.
  if (::chmod(dir.c_str(), 0700) != 0) return Errorf("applog: make {} private: {}", dir, std::strerror(errno));
  return dir;
}

std::string TempDir() {
  std::string dir = env("TMPDIR");
  return dir.empty() ? "/tmp" : dir;
}

Result<void> MakeDirs(const std::string& dir, unsigned mode) {
  if (dir.empty()) return Ok();
  std::string path;
  std::size_t pos = 0;
  while (pos != std::string::npos) {
    // Starting at pos + 1 skips the leading slash: /a/b gives /a, then npos, where substr yields
    // the whole path.
    pos = dir.find('/', pos + 1);
    path = dir.substr(0, pos);
    if (path.empty() || path == "/") continue;
    if (::mkdir(path.c_str(), mode) != 0 && errno != EEXIST) {
      return Errorf("mkdir {}: {}", path, std::strerror(errno));
    }
  }
  // mkdir reports EEXIST for a plain file too, so the end result is checked; a link to a folder
  // passes.
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) {
    return Errorf("mkdir {}: not a directory", dir);
  }
  return Ok();
}

}  // namespace tavro::platform
