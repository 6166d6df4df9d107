/*
 * Gives the threads of a recording locked access to its record, and works out the paths that
 * recording needs. Each ActiveSession method does its whole check and change under one hold of
 * stateMu, so the helper events, the controls and the stop task cannot interleave inside a step.
 * The AppState methods hold mu just long enough to copy or drop a pointer. The free functions
 * choose the helper binary and create the video file and profile folder, checking a session id
 * before it enters a name.
 */
#include "app/state.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>

#include "base/format.h"
#include "platform/folders.h"

namespace tavro::app {

namespace {

// The helper as the build tree places it, relative to the repository root.
constexpr const char* kDevelopmentHelperPath = "build/bin/CaptureHelper";
constexpr const char* kHelperName = "CaptureHelper";

// Reports errors through ec instead of throwing, so a candidate that cannot be examined counts as
// absent.
bool pathExists(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::exists(p, ec);
}

}  // namespace

Result<void> ActiveSession::apply(session::Action a) {
  std::lock_guard lock(stateMu);
  return machine.Apply(a);
}

session::Phase ActiveSession::phase() const {
  std::lock_guard lock(stateMu);
  return machine.phase();
}

std::int64_t ActiveSession::takeScreenshotSeq() {
  std::lock_guard lock(stateMu);
  return screenshotSeq++;
}

void ActiveSession::resetScreenshotSeq() {
  std::lock_guard lock(stateMu);
  screenshotSeq = 0;
}

// The phase check, the transition and the clock start share one lock, so a stop cannot give the
// take up in between. A refused start leaves startedAt untouched.
bool ActiveSession::goLive(Clock::time_point now) {
  std::lock_guard lock(stateMu);
  if (machine.phase() != session::Phase::setup || !machine.Apply(session::Action::start)) return false;
  startedAt = now;
  return true;
}

// Competes with beginStop for the same cancelSetup step: whichever locks first takes it, and the
// other no longer finds the phase in setup.
bool ActiveSession::failStart() {
  std::lock_guard lock(stateMu);
  return machine.phase() == session::Phase::setup && machine.Apply(session::Action::cancelSetup);
}

StopKind ActiveSession::beginStop() {
  std::lock_guard lock(stateMu);
  if (machine.Apply(session::Action::finish)) return StopKind::finish;
  if (machine.phase() == session::Phase::setup && machine.Apply(session::Action::cancelSetup)) {
    return StopKind::cancelStart;
  }
  return StopKind::none;
}

// Without clearing halted, duration would keep ending at the old stop and halt would refuse to
// record a new one.
void ActiveSession::restartClock(Clock::time_point now) {
  std::lock_guard lock(stateMu);
  startedAt = now;
  halted.reset();
}

// A later error cannot replace the first stop's time or reason. The phase stays as it is, so the
// take still ends through beginStop.
bool ActiveSession::halt(Clock::time_point now, std::string reason) {
  std::lock_guard lock(stateMu);
  const session::Phase p = machine.phase();
  if (halted || (p != session::Phase::recording && p != session::Phase::paused)) return false;
  halted = Halt{.at = now, .why = std::move(reason)};
  return true;
}

std::optional<std::string> ActiveSession::haltReason() const {
  std::lock_guard lock(stateMu);
  if (!halted) return std::nullopt;
  return halted->why;
}

// Started at 10 s and halted at 70 s, a take asked at 100 s gives 60, not 90. The max turns a now
// read before startedAt was set into 0.
double ActiveSession::duration(Clock::time_point now) const {
  std::lock_guard lock(stateMu);
  if (!startedAt) return 0;
  const Clock::time_point end = halted ? halted->at : now;
  return std::max(0.0, std::chrono::duration<double>(end - *startedAt).count());
}

void ActiveSession::noteError(std::string message) {
  std::lock_guard lock(stateMu);
  lastErr = std::move(message);
}

std::string ActiveSession::lastError() const {
  std::lock_guard lock(stateMu);
  return lastErr;
}

void AppState::clearSession() {
  std::lock_guard lock(mu);
  cur.reset();
}

std::shared_ptr<backend::Client> AppState::client() {
  std::lock_guard lock(mu);
  return bk;
}

std::shared_ptr<ActiveSession> AppState::current() {
  std::lock_guard lock(mu);
  return cur;
}

std::string executablePath() {
  char buf[PATH_MAX];
  // readlink writes no terminating NUL, so the string takes its length from n.
  const ssize_t n = ::readlink("/proc/self/exe", buf, sizeof buf - 1);
  return n > 0 ? std::string(buf, static_cast<std::size_t>(n)) : "";
}

std::string helperBinaryPathFor(const std::string& executable) {
  if (const char* env = std::getenv("TAVRO_HELPER_PATH"); env != nullptr && *env != '\0') return env;
  if (executable.empty()) return kDevelopmentHelperPath;
  const std::filesystem::path dir = std::filesystem::path(executable).parent_path();
  if (auto beside = dir / kHelperName; pathExists(beside)) return beside.string();
  // Installed: /usr/bin/tavro-desktop runs /usr/lib/tavro-desktop/CaptureHelper.
  if (auto installed = (dir / ".." / "lib" / "tavro-desktop" / kHelperName).lexically_normal(); pathExists(installed)) {
    return installed.string();
  }
  if (auto dev = dir / kDevelopmentHelperPath; pathExists(dev)) return dev.string();
  return kDevelopmentHelperPath;
}

std::string helperBinaryPath() { return helperBinaryPathFor(executablePath()); }

bool isSafeNamePart(std::string_view id) {
  if (id.empty() || id.size() > 128 || id == "." || id == "..") return false;
  for (char c : id) {
    // Explicit ranges do not depend on the locale, and they exclude the bytes of non-ASCII
    // characters. With no slash allowed, "a..b" passes but remains a single path component.
    const bool ok = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' ||
                    c == '_' || c == '.';
    if (!ok) return false;
  }
  return true;
}

namespace {

Result<void> checkID(const std::string& sessionID) {
  if (!isSafeNamePart(sessionID)) return Errorf("the backend sent an unusable session id {}", Quote(sessionID));
  return Ok();
}

}  // namespace

Result<std::string> videoOutputPath(const std::string& sessionID) {
  TRY(checkID(sessionID));
  const std::string dir = TRY(platform::RecordingsDir());
  // Id "abc" at second 1700000000 gives tavro-abc-1700000000.mp4. Two calls for one id within the
  // same second give the same name.
  const std::string name = fmt::format("tavro-{}-{}.mp4", sessionID, static_cast<long long>(std::time(nullptr)));
  return (std::filesystem::path(dir) / name).string();
}

Result<void> createPrivateFile(const std::string& path) {
  // O_EXCL makes the existence check and the creation one step, and O_CLOEXEC keeps the descriptor
  // out of programs started meanwhile.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
  if (fd < 0) return Errorf("create {}: {}", path, std::strerror(errno));
  ::close(fd);
  return Ok();
}

Result<std::string> createProfileDir(const std::string& sessionID) {
  TRY(checkID(sessionID));
  const std::string dir = (std::filesystem::path(platform::TempDir()) / ("tavro-cdp-profile-" + sessionID)).string();
  // mkdir itself fails on an existing name, so no separate check can go stale before the creation.
  if (::mkdir(dir.c_str(), 0700) != 0) return Errorf("create profile folder {}: {}", dir, std::strerror(errno));
  return dir;
}

}  // namespace tavro::app
