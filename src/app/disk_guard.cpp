// The disk-space guard: a start needs room, and a running recording warns on its bar when
// the recordings folder runs low and is stopped as Finish when it runs out.
#include <algorithm>
#include <thread>

#include <fmt/format.h>

#include "app/session_control.h"
#include "applog/applog.h"
#include "platform/folders.h"
#include "settings/prefs.h"
#include "shell/geometry.h"

namespace tavro::app {

namespace {

constexpr std::uint64_t kMiB = 1024ull * 1024ull;
constexpr std::uint64_t kGiB = 1024ull * kMiB;
// Below this much free space a running recording shows a warning on its bar…
constexpr std::uint64_t kWarnBelow = 1 * kGiB;
// …and below this it is stopped as if Finish had been pressed.
constexpr std::uint64_t kStopBelow = 300 * kMiB;

}  // namespace

void SessionControl::watchDisk(const std::shared_ptr<ActiveSession>& s) {
  auto dir = platform::RecordingsDir();
  if (!dir) {
    applog::Printf("disk guard: {}", dir.error().Message());
    return;
  }
  std::string shown;  // the warning on the bar now
  bool errorLogged = false;
  while (true) {
    std::this_thread::sleep_for(st_.svc.diskCheckInterval);
    if (st_.current() != s || s->phase() == session::Phase::finishing) return;
    auto free = st_.svc.freeBytes(*dir);
    if (!free) {
      if (!errorLogged) applog::Printf("disk guard: {}", free.error().Message());
      errorLogged = true;
      continue;
    }
    // A recording that stopped in the helper waits for the user's Finish or Delete.
    if (s->haltReason()) continue;
    if (*free < kStopBelow) {
      const std::string reason = fmt::format(
          "The recording was stopped because only {} was left free on the disk that holds your recordings.",
          recordings::HumanBytes(*free));
      applog::Printf("disk guard: {} free in {}; stopping the recording", recordings::HumanBytes(*free), *dir);
      {
        std::lock_guard lock(st_.mu);
        if (st_.stopping) return;  // the user's own Finish is under way
      }
      const bool saved = static_cast<bool>(stopSession(backend_.BackendURL));
      if (saved) {
        setWindowMode(shell::WindowForm);
        view_.WindowMode(push::Mode::form);
        st_.svc.shell.raiseWindow(st_.cfg.Title);
      }
      view_.Notice(reason);
      return;
    }
    // The helper's own view counts too: its quota and file-size limit, and a fill faster
    // than this poll.
    std::uint64_t left = *free;
    if (const double room = s->room.load(); room >= 0) left = std::min(left, static_cast<std::uint64_t>(room));
    const std::string warning = left < kWarnBelow ? fmt::format("Low disk space: {} free", recordings::HumanBytes(left))
                                                  : "";
    if (warning != shown) {
      shown = warning;
      view_.DiskWarning(warning);
    }
  }
}

Result<void> checkFreeSpace(const Services& svc) {
  auto dir = TRY(platform::RecordingsDir());
  auto p = prefs::Load();
  const double minGiB = p && p->MinFreeGiB ? *p->MinFreeGiB : prefs::kDefaultMinFreeGiB;
  const auto need = static_cast<std::uint64_t>(minGiB * static_cast<double>(kGiB));
  auto free = svc.freeBytes(dir);
  if (!free) {
    applog::Printf("disk guard: {}", free.error().Message());
    return Ok();  // unknown: the recording may start; the write itself will tell
  }
  if (*free < need) {
    return Errorf("not enough free disk space: {} free where recordings are kept ({}), {} needed",
                  recordings::HumanBytes(*free), dir, recordings::HumanBytes(need));
  }
  return Ok();
}

}  // namespace tavro::app
