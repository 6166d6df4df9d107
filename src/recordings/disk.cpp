// The parts of disk.h that are the same on every system; free space and the take lock itself
// are in disk_linux.cpp and disk_windows.cpp.
#include "recordings/disk.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>

namespace tavro::recordings {

std::string HumanBytes(std::uint64_t bytes) {
  constexpr double kMiB = 1024.0 * 1024.0, kGiB = kMiB * 1024.0;
  const double b = static_cast<double>(bytes);
  // 1610612736 bytes give "1.5 GiB"; just below 1 GiB the rounding can print "1024 MiB".
  if (b >= kGiB) return fmt::format("{:.1f} GiB", b / kGiB);
  return fmt::format("{:.0f} MiB", b / kMiB);
}

std::string TakeLock::LockPath(const std::string& videoPath) {
#ifdef _WIN32
  const std::size_t slash = videoPath.find_last_of("/\\");
#else
  const std::size_t slash = videoPath.rfind('/');
#endif
  // For "/v/take.mp4" the name starts at 3, giving "/v/.take.mp4.lock"; a path without a slash
  // starts at 0.
  const std::size_t name = slash == std::string::npos ? 0 : slash + 1;
  return videoPath.substr(0, name) + "." + videoPath.substr(name) + ".lock";
}

std::chrono::milliseconds Backoff::after(int failures) const {
  if (waits.empty()) return std::chrono::milliseconds(0);
  const std::size_t i = failures < 1 ? 0 : static_cast<std::size_t>(failures - 1);
  // With the four default waits, failure 1 takes index 0 and failure 7 is capped at index 3, one
  // hour.
  return waits[std::min(i, waits.size() - 1)];
}

Result<Backoff> Backoff::Parse(const std::string& text) {
  Backoff b;
  b.waits.clear();
  std::size_t at = 0;
  // "<=" gives an empty last part after a trailing comma, so "30," is refused, as is empty text.
  while (at <= text.size()) {
    const std::size_t comma = std::min(text.find(',', at), text.size());
    const std::string part = text.substr(at, comma - at);
    double secs = 0;
    auto [end, ec] = std::from_chars(part.data(), part.data() + part.size(), secs);
    // The end check refuses "5s", and !(secs > 0) also catches NaN.
    if (part.empty() || ec != std::errc() || end != part.data() + part.size() || !(secs > 0) || !std::isfinite(secs)) {
      return Errorf("retry waits \"{}\": \"{}\" is not a number of seconds above 0", text, part);
    }
    b.waits.push_back(std::chrono::milliseconds(static_cast<std::int64_t>(std::llround(secs * 1000))));
    at = comma + 1;
  }
  return b;
}

}  // namespace tavro::recordings
