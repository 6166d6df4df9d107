// Open: starts xdg-open detached (double fork into a new session) so that nothing waits for
// the handler and no zombie is left. A close-on-exec pipe reports whether the exec itself
// worked, which is the only error the caller gets. The handler inherits no descriptor but
// its standard streams.
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <string_view>

#include "platform/open.h"

extern char** environ;

namespace tavro::platform {
namespace {

constexpr const char* kOpener = "xdg-open";

// The opener's full path from $PATH, resolved before forking.
std::string findInPath(std::string_view name) {
  const char* path = std::getenv("PATH");
  std::string_view dirs = path != nullptr ? path : "/usr/local/bin:/usr/bin:/bin";
  while (true) {
    const auto colon = dirs.find(':');
    std::string dir(dirs.substr(0, colon));
    if (dir.empty()) dir = ".";
    std::string candidate = dir + "/" + std::string(name);
    struct stat st {};
    if (::stat(candidate.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        ::access(candidate.c_str(), X_OK) == 0) {
      return candidate;
    }
    if (colon == std::string_view::npos) return "";
    dirs.remove_prefix(colon + 1);
  }
}

}  // namespace

Result<void> Open(const std::string& target) {
  const std::string opener = findInPath(kOpener);
  if (opener.empty()) return Errorf("applog: open: {} not found in PATH", kOpener);

  int report[2];
  if (::pipe2(report, O_CLOEXEC) != 0) {
    return Errorf("applog: open: pipe: {}", std::strerror(errno));
  }
  const int devnull = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  char* argv[] = {const_cast<char*>(opener.c_str()), const_cast<char*>(target.c_str()), nullptr};

  const pid_t pid = ::fork();
  if (pid < 0) {
    const int err = errno;
    ::close(report[0]);
    ::close(report[1]);
    if (devnull >= 0) ::close(devnull);
    return Errorf("applog: open: fork: {}", std::strerror(err));
  }
  if (pid == 0) {
    // Only async-signal-safe calls from here on.
    ::setsid();
    const pid_t grandchild = ::fork();
    if (grandchild != 0) {
      if (grandchild < 0) {
        const int err = errno;
        (void)!::write(report[1], &err, sizeof err);
      }
      ::_exit(0);
    }
    if (devnull >= 0) {
      ::dup2(devnull, STDIN_FILENO);
      ::dup2(devnull, STDOUT_FILENO);
      ::dup2(devnull, STDERR_FILENO);
    }
    // The handler gets the standard streams alone: descriptors opened without close-on-exec
    // (by us or by a library) stay here. The report pipe moves to 3, which exec closes.
    int reportW = report[1];
    if (reportW != 3 && ::dup3(reportW, 3, O_CLOEXEC) == 3) reportW = 3;
    ::closefrom(reportW == 3 ? 4 : 3);
    ::execve(opener.c_str(), argv, environ);
    const int err = errno;
    (void)!::write(reportW, &err, sizeof err);
    ::_exit(127);
  }

  ::close(report[1]);
  if (devnull >= 0) ::close(devnull);
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  int childErr = 0;
  ssize_t n;
  do {
    n = ::read(report[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  ::close(report[0]);
  if (n == static_cast<ssize_t>(sizeof childErr)) {
    return Errorf("applog: open: start {}: {}", kOpener, std::strerror(childErr));
  }
  return Ok();
}

}  // namespace tavro::platform
