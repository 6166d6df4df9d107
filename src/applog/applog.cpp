#include "applog/applog.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <mutex>

#include "applog/folders.h"
#include "base/task.h"

namespace tavro::applog {
namespace {

std::mutex logMu;  // guards logFd and every line write
int logFd = -1;    // the log file, or -1 while the output is standard error only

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
  return fmt::format("{} [tavro] {}\n", stamp, message);
}

}  // namespace

std::string LogDir() {
  std::string base;
  const char* local = std::getenv("LOCALAPPDATA");
  if (local != nullptr && local[0] != '\0') {
    base = local;
  } else if (auto state = UserStateDir()) {
    base = *state;
  } else {
    base = ".";
  }
  std::string dir = base + "/Tavro/Logs";
  (void)MakeDirs(dir, 0755);
  return dir;
}

void Init() {
  const std::string path = LogDir() + "/tavro-desktop.log";
  const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) {
    Printf("applog: cannot open {}: {}", path, std::strerror(errno));
    return;
  }
  int old;
  {
    std::lock_guard lock(logMu);
    old = logFd;
    logFd = fd;
  }
  if (old >= 0) ::close(old);
  // Tasks that die by an exception leave their last word in the log.
  SetTaskFailureReporter([](const std::string& text) { Write(text); });
}

void Write(std::string_view message) {
  const std::string line = formatLine(message);
  std::lock_guard lock(logMu);
  writeAll(STDERR_FILENO, line);
  if (logFd >= 0) writeAll(logFd, line);
}

}  // namespace tavro::applog
