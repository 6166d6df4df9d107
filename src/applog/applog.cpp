#include "applog/applog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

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
  localtime_r(&now, &tm);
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
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0600);
  if (fd >= 0) (void)::fchmod(fd, 0600);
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
  struct stat held {};
  struct stat named {};
  const bool moved = ::fstat(logFd, &held) == 0 &&
                     (::stat(logPath.c_str(), &named) != 0 || named.st_ino != held.st_ino ||
                      named.st_dev != held.st_dev);
  if (!moved) {
    if (logSize == 0) return;  // a line over the limit by itself still goes whole
    if (::rename(logPath.c_str(), (logPath + ".1").c_str()) != 0) return;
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
