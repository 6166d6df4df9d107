// The recordings folder as the application sees it: the hand-over queue (retries, recovery,
// the page's and tray's view of it) and the disk-space guard of a running recording.
#include <algorithm>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "app/core.h"
#include "applog/applog.h"
#include "base/format.h"
#include "base/task.h"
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

// "2026-12-15 14:05", local time, for the page's texts about a recording.
std::string localTime(double unixSeconds) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

}  // namespace

recordings::Queue& Core::uploads() {
  std::call_once(uploadsOnce_, [this] {
    auto dir = platform::RecordingsDir();
    if (!dir) applog::Printf("recordings: {}", dir.error().Message());
    auto log = [](const std::string& line) { applog::Write(line); };
    auto store = std::make_shared<recordings::Store>(dir ? *dir : std::string(), log);
    std::weak_ptr<Core> w = weak_from_this();

    recordings::QueueConfig cfg;
    // The stored token, for records of the configured backend; other origins wait. Read at
    // each attempt: a sign-out deletes it, while a backend that was unreachable at start-up
    // (the run then starts signed out) does not keep a stored token from being used.
    cfg.tokenFor = [w](const std::string& origin) -> std::optional<std::string> {
      auto self = w.lock();
      if (!self || origin != self->backend_.BackendURL) return std::nullopt;
      auto token = self->st_.svc.tokenGet();
      if (!token || token->empty()) return std::nullopt;
      return *token;
    };
    cfg.keepFiles = [] {
      auto p = prefs::Load();
      return p && p->KeepRecordings;
    };
    cfg.uploadOptions = st_.svc.uploadOptions;
    cfg.progress = progressReporter(page_, st_.svc.now);
    cfg.backoff = st_.svc.retryBackoff;

    recordings::QueueEvents ev;
    ev.landed = [w](const recordings::Record& r, bool userAsked) {
      auto self = w.lock();
      if (!self) return;
      {
        std::lock_guard lock(self->reviewMu_);
        self->reviews_[r.SessionID] = fmt::format("{}/sessions/{}/review", r.Origin, r.SessionID);
      }
      const std::string text = fmt::format("The recording from {} was uploaded.", localTime(r.StartedAt));
      self->view_.UploadLanded(r.SessionID, text, userAsked);
      // Landed in the background while the window is away: the desktop says it.
      if (self->st_.svc.shell.notifyWhileAway) {
        self->st_.svc.shell.notifyWhileAway(self->st_.cfg.Title, "Recording uploaded", text, "Open review",
                                            [w, id = r.SessionID] {
                                              auto me = w.lock();
                                              if (!me) return;
                                              if (auto opened = me->tavroOpenReview(id); !opened)
                                                applog::Printf("open review url: {}", opened.error().Message());
                                            });
      }
    };
    ev.gone = [w, store](const recordings::Record& r, bool userAsked) {
      auto self = w.lock();
      if (!self) return;
      const std::string why = r.state == recordings::State::gone
                                  ? fmt::format("the backend no longer has its session ({})", r.LastError)
                                  : r.LastError;
      const std::string text = fmt::format("The recording from {} will not be uploaded: {}. It stays on this computer at {}.",
                                           localTime(r.StartedAt), why, store->VideoPath(r));
      self->view_.UploadGone(text, userAsked);
      if (self->st_.svc.shell.notifyWhileAway)
        self->st_.svc.shell.notifyWhileAway(self->st_.cfg.Title, "Recording not uploaded", text, "", {});
    };
    ev.retryFailed = [w](const recordings::Record& r, bool userAsked) {
      auto self = w.lock();
      if (!self || !userAsked) return;  // background retries are quiet (the queue logs them)
      self->view_.UploadRetryFailed(r.LastError);
    };
    ev.recovered = [w](const recordings::Record& r) {
      if (auto self = w.lock()) {
        self->view_.Notice(
            fmt::format("A recording from {} was recovered and is being uploaded", localTime(r.StartedAt)));
      }
    };
    ev.count = [w](int n) {
      auto self = w.lock();
      if (!self || !self->st_.svc.shell.setUploadsWaiting) return;
      self->st_.svc.shell.setUploadsWaiting(n, [w] {
        auto me = w.lock();
        if (!me) return;
        if (me->st_.current()) {
          // The window is the recording's bar now: retry without taking it over.
          if (auto r = me->tavroRetryUploads(); !r) applog::Printf("retry uploads: {}", r.error().Message());
          return;
        }
        me->setWindowMode(shell::WindowForm);
        me->view_.WindowMode(push::Mode::form);
        me->view_.Retrying();  // before the window shows, which then shows it at once
        me->st_.svc.shell.raiseWindow(me->st_.cfg.Title);
        if (auto r = me->tavroRetryUploads(); !r) applog::Printf("retry uploads: {}", r.error().Message());
      });
    };
    uploads_ = std::make_shared<recordings::Queue>(std::move(store), std::move(cfg), std::move(ev), log);
  });
  return *uploads_;
}

void Core::startUploads() { uploads().Start(); }

Result<void> Core::tavroRetryUploads() {
  if (!uploads().RetryNow()) return Error("no recording is waiting to be uploaded");
  return Ok();
}

Result<void> Core::tavroOpenReview(const std::string& sessionID) {
  std::string url;
  {
    std::lock_guard lock(reviewMu_);
    auto it = reviews_.find(sessionID);
    if (it == reviews_.end()) return Error("no review page for this recording");
    url = it->second;
  }
  if (auto r = st_.svc.open(url); !r) return Wrap("open review url: {}", r.error());
  return Ok();
}

void Core::watchDisk(const std::shared_ptr<ActiveSession>& s) {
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
    const std::string warning =
        left < kWarnBelow ? fmt::format("Low disk space: {} free", recordings::HumanBytes(left)) : "";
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
