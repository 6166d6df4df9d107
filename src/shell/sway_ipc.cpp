// sway's IPC: "i3-ipc", a 32-bit length and a 32-bit type in native byte order, then the
// payload; type 0 runs commands and answers a JSON array of {"success": …} objects. The
// protocol is this small and used for one command, so it is written here rather than pulling
// in an IPC library.
#include "shell/sway_ipc.h"

#include <sys/socket.h>
#include <sys/time.h>
#include <sys/un.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <nlohmann/json.hpp>

#include "applog/applog.h"
#include "base/file.h"
#include "base/task.h"

namespace tavro::shell {

namespace {

constexpr char kMagic[] = {'i', '3', '-', 'i', 'p', 'c'};
constexpr std::uint32_t kRunCommand = 0;

bool readAll(int fd, char* p, size_t n) {
  while (n > 0) {
    ssize_t r = ::read(fd, p, n);
    if (r < 0 && errno == EINTR) continue;
    if (r <= 0) return false;
    p += r;
    n -= static_cast<size_t>(r);
  }
  return true;
}

// The answer's payload, or an error text starting with "sway ipc: ".
std::string runCommand(const std::string& socketPath, const std::string& command, bool& ok) {
  ok = false;
  sockaddr_un addr{};
  if (socketPath.size() >= sizeof addr.sun_path) return "sway ipc: socket path too long";
  int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::string("sway ipc: socket: ") + std::strerror(errno);
  timeval tv{2, 0};  // sway answers at once; a stuck compositor must not hold the task
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  addr.sun_family = AF_UNIX;
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size());
  std::string err;
  if (::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0) {
    err = std::string("sway ipc: connect: ") + std::strerror(errno);
    ::close(fd);
    return err;
  }
  std::string msg(kMagic, sizeof kMagic);
  std::uint32_t header[2] = {static_cast<std::uint32_t>(command.size()), kRunCommand};
  msg.append(reinterpret_cast<const char*>(header), sizeof header);
  msg += command;
  char head[sizeof kMagic + sizeof header];
  std::string payload;
  if (!WriteAll(fd, msg, socketPath) || !readAll(fd, head, sizeof head) ||
      std::memcmp(head, kMagic, sizeof kMagic) != 0) {
    ::close(fd);
    return "sway ipc: no answer";
  }
  std::uint32_t len = 0;
  std::memcpy(&len, head + sizeof kMagic, sizeof len);
  if (len > (1u << 20)) {
    ::close(fd);
    return "sway ipc: answer too large";
  }
  payload.resize(len);
  bool read = readAll(fd, payload.data(), len);
  ::close(fd);
  if (!read) return "sway ipc: answer cut short";
  ok = true;
  return payload;
}

// sway's criteria take a regular expression in double quotes: escape what is special in either.
std::string exactTitle(const std::string& title) {
  std::string out = "^";
  for (char c : title) {
    if (std::strchr("\\^$.|?*+()[]{}\"", c) != nullptr) out += '\\';
    out += c;
  }
  return out + "$";
}

}  // namespace

bool UnderSway() {
  const char* s = std::getenv("SWAYSOCK");
  return s != nullptr && *s != '\0';
}

std::string SwayMoveCommand(int pid, const std::string& title, int x, int y) {
  return "[pid=" + std::to_string(pid) + " title=\"" + exactTitle(title) + "\"] move absolute position " +
         std::to_string(x) + " " + std::to_string(y);
}

void RunSwayCommand(std::string command) {
  const char* s = std::getenv("SWAYSOCK");
  if (s == nullptr || *s == '\0') return;
  spawnTask("sway-ipc", [path = std::string(s), command = std::move(command)] {
    bool ok = false;
    std::string answer = runCommand(path, command, ok);
    if (!ok) {
      applog::Printf("window: {}", answer);
      return;
    }
    auto j = nlohmann::json::parse(answer, nullptr, false);
    bool success = j.is_array() && !j.empty() && j[0].is_object() && j[0].value("success", false);
    if (!success) applog::Printf("window: sway refused the window's place: {}", answer.substr(0, 200));
  });
}

}  // namespace tavro::shell
