#include "applog/applog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "base/file.h"
#include "base/task.h"
#include "platform/folders.h"

namespace tavro::applog {
namespace {

std::mutex logMu;       // guards logFd, logPath, logSize and every line write
int logFd = -1;         // the log file, or -1 while the output is standard error only
std::string logPath;    // where logFd was opened
std::size_t logSize = 0;  // bytes in the log file as this process knows them

void writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // write errors are not reported
    data.remove_prefix(static_cast<std::size_t>(n));
  }
}

std::string formatLine(std::string_view message) {
  const std::time_t now = std::time(nullptr);
  std::tm tm{};
#ifdef _WIN32
  localtime_s(&tm, &now);
#else
  localtime_r(&now, &tm);
#endif
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y-%m-%d %H:%M:%S", &tm);
  if (message.size() <= kMessageLimit) return fmt::format("{} [tavro] {}\n", stamp, message);
  std::size_t cut = kMessageLimit;
  while (cut > 0 && (static_cast<unsigned char>(message[cut]) & 0xC0) == 0x80) --cut;
  return fmt::format("{} [tavro] {}{}\n", stamp, message.substr(0, cut), kTruncatedMarker);
}

// Opens the log file owner-only: it holds what the program did, paths and error texts. A file
// left by an older version with wider permissions is narrowed too.
int openLog(const std::string& path) {
  const int fd = OpenFd(path, O_WRONLY | O_APPEND | O_CREAT, 0600);
#ifndef _WIN32  // on Windows the log folder's ACL, inherited from the profile, keeps others out
  if (fd >= 0) (void)::fchmod(fd, 0600);
#endif
  return fd;
}

std::size_t fileSize(int fd) {
  struct stat st {};
  return ::fstat(fd, &st) == 0 ? static_cast<std::size_t>(st.st_size) : 0;
}

// Under logMu, before `next` more bytes are written: past kRotateSize the file becomes
// "<path>.1" (replacing the one before) and a new one is begun. Another run of the program
// may have rotated the file already; then the new file at the path is taken up instead. When
// the new file cannot be opened, writing goes on into the rotated one.
void rotateIfDue(std::size_t next) {
  if (logSize + next <= kRotateSize) return;
#ifdef _WIN32
  // No other copy can have moved a file this one holds open (Windows refuses the rename);
  // the run time has no inode numbers to compare either.
  const bool moved = false;
#else
  struct stat held {};
  struct stat named {};
  const bool moved = ::fstat(logFd, &held) == 0 &&
                     (::stat(logPath.c_str(), &named) != 0 || named.st_ino != held.st_ino ||
                      named.st_dev != held.st_dev);
#endif
  if (!moved) {
    if (logSize == 0) return;  // a line over the limit by itself still goes whole
#ifdef _WIN32
    // Windows renames no file that is open: the log is closed first and taken up again,
    // under whichever name it then has, when the rename or the new file fails.
    ::close(logFd);
    logFd = -1;
    const bool rotated = RenameOver(logPath, logPath + ".1") == 0;
    int fd = openLog(logPath);
    if (fd < 0 && rotated) fd = openLog(logPath + ".1");
    logFd = fd;
    logSize = fd >= 0 ? fileSize(fd) : 0;
    return;
#else
    if (RenameOver(logPath, logPath + ".1") != 0) return;
#endif
  }
  const int fd = openLog(logPath);
  if (fd < 0) return;
  ::close(logFd);
  logFd = fd;
  logSize = fileSize(fd);
}

}  // namespace

std::string LogDir() {
  std::string base;
  const char* local = std::getenv("LOCALAPPDATA");
  if (local != nullptr && local[0] != '\0') {
    base = local;
  } else if (auto state = platform::UserStateDir()) {
    base = *state;
  } else {
    base = ".";
  }
  std::string dir = base + "/Tavro/Logs";
  (void)platform::MakeDirs(dir, 0755);
  return dir;
}

void Init() {
  const std::string path = LogDir() + "/tavro-desktop.log";
  const int fd = openLog(path);
  if (fd < 0) {
    Printf("applog: cannot open {}: {}", path, std::strerror(errno));
    return;
  }
  int old;
  {
    std::lock_guard lock(logMu);
    old = logFd;
    logFd = fd;
    logPath = path;
    logSize = fileSize(fd);
  }
  if (old >= 0) ::close(old);
  // Tasks that die by an exception leave their last word in the log.
  SetTaskFailureReporter([](const std::string& text) { Write(text); });
}

void Write(std::string_view message) {
  const std::string line = formatLine(message);
  std::lock_guard lock(logMu);
  writeAll(STDERR_FILENO, line);
  if (logFd < 0) return;
  rotateIfDue(line.size());
  writeAll(logFd, line);
  logSize += line.size();
}

}  // namespace tavro::applog
