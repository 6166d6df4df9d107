/*
 * Chooses how the screen is captured and keeps the restore tokens that the portal path uses.
 * Environment variables decide both the capture path and the folder, where screen and window
 * tokens are separate one-line files. StoreScreenCastToken replaces such a file,
 * LoadScreenCastToken reads its first line back, and ScreenAccessGranted accepts either token as a
 * grant.
 */
#include "screencast/screencast.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fstream>

namespace tavro::screencast {

namespace {

std::string env(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

Result<std::string> stateDir() {
  // A relative XDG_STATE_HOME is passed over, as the XDG base directory rules ask, and HOME is
  // tried next.
  if (std::string dir = env("XDG_STATE_HOME"); !dir.empty() && dir.front() == '/') return dir + "/Tavro";
  if (std::string home = env("HOME"); !home.empty()) return home + "/.local/state/Tavro";
  return Errorf("capture: neither $XDG_STATE_HOME nor $HOME are defined");
}

Result<void> makeDirs(const std::string& dir) {
  // Makes each parent in turn: "/home/u/x" gives "/home", "/home/u" and, once find returns npos,
  // the whole path. A path that already exists is accepted with the mode it has.
  for (std::size_t pos = 1; pos != std::string::npos;) {
    pos = dir.find('/', pos + 1);
    const std::string part = dir.substr(0, pos);
    if (::mkdir(part.c_str(), 0700) != 0 && errno != EEXIST) {
      return Errorf("capture: mkdir {}: {}", part, std::strerror(errno));
    }
  }
  return Ok();
}

}  // namespace

CapturePath ChooseCapturePath() {
  const std::string forced = env("TAVRO_CAPTURE");
  if (forced == "x11") return CapturePath::kX11;
  if (forced == "portal") return CapturePath::kPortal;
  if (!env("WAYLAND_DISPLAY").empty() || env("XDG_SESSION_TYPE") == "wayland") return CapturePath::kPortal;
  return CapturePath::kX11;
}

Result<std::string> ScreenCastTokenPath(bool window) {
  return TRY(stateDir()) + (window ? "/screencast-window.token" : "/screencast-screen.token");
}

std::string LoadScreenCastToken(bool window) {
  Result<std::string> path = ScreenCastTokenPath(window);
  if (!path) return {};
  std::ifstream in(*path);
  std::string token;
  // If the file cannot be opened, getline leaves token empty, which callers take as no token.
  std::getline(in, token);
  return token;
}

bool ScreenAccessGranted() {
  return ChooseCapturePath() == CapturePath::kX11 || !LoadScreenCastToken(false).empty() ||
         !LoadScreenCastToken(true).empty();
}

Result<void> StoreScreenCastToken(bool window, const std::string& token) {
  const std::string dir = TRY(stateDir());
  TRY(makeDirs(dir));
  const std::string path = TRY(ScreenCastTokenPath(window));
  const std::string tmp = path + ".tmp";
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Errorf("capture: store restore token: {}: {}", tmp, std::strerror(errno));
  const std::string line = token + "\n";
  // The mode given to open applies only to a new file, so fchmod sets it on a leftover temporary
  // before the token is written.
  const bool ok = ::fchmod(fd, 0600) == 0 && ::write(fd, line.data(), line.size()) == static_cast<ssize_t>(line.size()) &&
                  ::fsync(fd) == 0;
  // Kept now because close may change errno.
  const int err = errno;
  ::close(fd);
  if (!ok || ::rename(tmp.c_str(), path.c_str()) != 0) {
    const int e = ok ? errno : err;
    ::unlink(tmp.c_str());
    return Errorf("capture: store restore token: {}: {}", path, std::strerror(e));
  }
  return Ok();
}

}  // namespace tavro::screencast
