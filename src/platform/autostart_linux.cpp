/*
 * Keeps no state in memory: the entry on disk is the setting, so Enabled looks for the file and
 * Set creates or removes it, both at the location EntryPath gives. When turning on, Set checks the
 * program path before it touches the disk, then writes the text from EntryText, in which
 * execArgument has escaped that path.
 */
#include "platform/autostart.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string_view>

#include "base/file.h"
#include "base/format.h"
#include "platform/folders.h"

namespace tavro::platform::autostart {
namespace {

// Reads errno when called, so it must follow the failed call before any cleanup.
Error osError(const std::string& what) { return Errorf("{}: {}", what, std::strerror(errno)); }

// One Exec argument: quoted when it holds a reserved character, with ", `, $ and \ escaped
// inside the quotes; then the value-level escape of \ and the field-code escape of %.
std::string execArgument(std::string_view arg) {
  constexpr std::string_view kReserved = " \t\"'\\><~|&;$*?#()`=";
  std::string quoted;
  if (arg.find_first_of(kReserved) == std::string_view::npos) {
    quoted = arg;
  } else {
    quoted = "\"";
    for (char c : arg) {
      if (c == '"' || c == '`' || c == '$' || c == '\\') quoted += '\\';
      quoted += c;
    }
    quoted += '"';
  }
  // Also doubles the backslashes added above: /a b$ becomes "/a b\$", then "/a b\\$". Unquoted
  // text needs this pass too, as % is not reserved: /a%b becomes /a%%b.
  std::string out;
  for (char c : quoted) {
    if (c == '\\') out += '\\';
    if (c == '%') out += '%';
    out += c;
  }
  return out;
}

}  // namespace

Result<std::string> EntryPath() {
  const std::string config = TRY(UserConfigDir());
  return config + "/autostart/" + kAppID + ".desktop";
}

std::string EntryText(const std::string& program) {
  return "[Desktop Entry]\n"
         "Type=Application\n"
         "Name=Tavro\n"
         "Comment=Record narrated product-testing sessions\n"
         "Exec=" +
         execArgument(program) +
         "\n"
         "Icon=" +
         kAppID +
         "\n"
         "Terminal=false\n"
         "X-GNOME-Autostart-enabled=true\n";
}

bool Enabled() {
  // An unknown path counts as off. The content is not read, so any regular file there counts as
  // on.
  auto path = EntryPath();
  struct stat st {};
  return path && ::stat(path->c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

Result<void> Set(bool on, const std::string& program) {
  const std::string path = TRY(EntryPath());
  if (!on) {
    if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Wrap("autostart: {}", osError("remove " + path));
    return Ok();
  }
  if (program.empty() || program.front() != '/') return Errorf("autostart: the program path {} is not absolute", Quote(program));
  for (unsigned char c : program) {
    // A newline would end the Exec line and start another key.
    if (c < 0x20 || c == 0x7f) return Errorf("autostart: the program path {} holds a control character", Quote(program));
  }
  const std::string dir = path.substr(0, path.rfind('/'));
  if (auto made = MakeDirs(dir, 0700); !made) return Wrap("autostart: create {}: {}", dir, made.error());

  // In the target's folder, because rename cannot cross filesystems; the pid keeps two processes
  // apart.
  const std::string temp = path + ".tmp-" + std::to_string(::getpid());
  const int fd = ::open(temp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0644);
  if (fd < 0) return Wrap("autostart: {}", osError("create " + temp));
  auto written = WriteAll(fd, EntryText(program), temp);
  // Synced before the rename, so that a crash cannot leave the final name on unwritten data.
  if (written && ::fsync(fd) != 0) written = osError("fsync " + temp);
  if (::close(fd) != 0 && written) written = osError("close " + temp);
  if (written && ::rename(temp.c_str(), path.c_str()) != 0) written = osError("rename " + temp + " " + path);
  if (!written) {
    ::unlink(temp.c_str());
    return Wrap("autostart: {}", written.error());
  }
  // Makes the rename itself durable; failure is ignored, as the entry is already in place.
  if (const int dfd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dfd >= 0) {
    (void)::fsync(dfd);
    ::close(dfd);
  }
  return Ok();
}

}  // namespace tavro::platform::autostart
