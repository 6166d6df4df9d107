/*
 * Connects the queue of waiting recordings to the rest of the program: it supplies tokens,
 * preferences and upload options, and turns the queue's events into page messages, desktop
 * notifications and the tray's waiting count. The queue is built on first use, whether by start, a
 * retry or the stop task. Its call-backs hold the Uploads object weakly and do nothing once it is
 * gone. A landed recording leaves its review address in a map, from which tavroOpenReview later
 * opens it.
 */
#include <algorithm>
#include <ctime>
#include <thread>

#include <fmt/format.h>

#include "app/uploads.h"

#include "app/session_control.h"
#include "applog/applog.h"
#include "base/format.h"
#include "base/task.h"
#include "platform/folders.h"
#include "settings/prefs.h"
#include "shell/geometry.h"

namespace tavro::app {

namespace {

// "2026-12-15 14:05", local time, for the page's texts about a recording.
std::string localTime(double unixSeconds) {
  const std::time_t t = static_cast<std::time_t>(unixSeconds);
  // localtime_r fills this local struct, so concurrent callers do not share the static buffer that
  // localtime uses.
  std::tm tm{};
  ::localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%d %H:%M", &tm);
  return buf;
}

}  // namespace

recordings::Queue& Uploads::queue() {
  // Concurrent first callers wait here until one of them has built the queue. weak_from_this needs
  // an object already owned by a shared_ptr, so this cannot move into the constructor. Strong
  // captures in the call-backs would form a cycle, because this object owns the queue that holds
  // them.
  std::call_once(once_, [this] {
    auto dir = platform::RecordingsDir();
    // A missing folder is only logged, because queue() returns a reference and so must build a
    // queue in either case.
    if (!dir) applog::Printf("recordings: {}", dir.error().Message());
    auto log = [](const std::string& line) { applog::Write(line); };
    auto store = std::make_shared<recordings::Store>(dir ? *dir : std::string(), log);
    std::weak_ptr<Uploads> w = weak_from_this();

    recordings::QueueConfig cfg;
    // The stored token, for records of the configured backend; other origins wait. Read at
    // each attempt: a sign-out deletes it, while a backend that was unreachable at start-up
    // (the run then starts signed out) does not keep a stored token from being used.
    cfg.tokenFor = [w](const std::string& origin) -> std::optional<std::string> {
      auto self = w.lock();
      // The comparison is exact text, so even a trailing slash makes another origin. This keeps
      // the token from going to a backend other than the configured one.
      if (!self || origin != self->backend_.BackendURL) return std::nullopt;
      auto token = self->st_.svc.tokenGet();
      if (!token || token->empty()) return std::nullopt;
      return *token;
    };
    cfg.keepFiles = [] {
      // Loaded at each call, so a changed preference applies without a restart; a failed load
      // counts as not keeping the files.
      auto p = prefs::Load();
      return p && p->KeepRecordings;
    };
    cfg.uploadOptions = st_.svc.uploadOptions;
    // This reporter lives as long as the queue, so its 150 ms spacing carries over from one upload
    // to the next: an early report may be dropped, but the one where sent equals total goes
    // through.
    cfg.progress = progressReporter(parts_.view, st_.svc.now);
    cfg.backoff = st_.svc.retryBackoff;

    recordings::QueueEvents ev;
    ev.landed = [w](const recordings::Record& r, bool userAsked) {
      auto self = w.lock();
      if (!self) return;
      {
        // Stored before the page and the desktop hear of it, so that an immediate click on "Open
        // review" finds the entry. The lock ends before those calls.
        std::lock_guard lock(self->reviewMu_);
        self->reviews_[r.SessionID] = fmt::format("{}/sessions/{}/review", r.Origin, r.SessionID);
      }
      const std::string text = fmt::format("The recording from {} was uploaded.", localTime(r.StartedAt));
      self->view_.UploadLanded(r.SessionID, text, userAsked);
      // Landed in the background while the window is away: the desktop says it.
      if (self->st_.svc.shell.notifyWhileAway) {
        self->st_.svc.shell.notifyWhileAway(self->st_.cfg.Title, "Recording uploaded", text, "Open review",
                                            [w, id = r.SessionID] {
                                              // The click may come long after this event, hence
                                              // the id captured by value and a fresh lock of the
                                              // weak pointer.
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
      // With state gone and LastError "not found", the text reads "the backend no longer has its
      // session (not found)"; in another state LastError stands alone as the reason.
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
        // Asked at the click, not when the count was set, since a recording may have begun in
        // between.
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
    // The queue takes over the configuration and events here, so they must be filled in above this
    // line; ev.gone keeps its own reference to the store.
    queue_ = std::make_shared<recordings::Queue>(std::move(store), std::move(cfg), std::move(ev), log);
  });
  return *queue_;
}

void Uploads::start() { queue().Start(); }

// Success means only that a retry was set going; how it ends reaches the page through the events
// set up in queue().
Result<void> Uploads::tavroRetryUploads() {
  if (!queue().RetryNow()) return Error("no recording is waiting to be uploaded");
  return Ok();
}

Result<void> Uploads::tavroOpenReview(const std::string& sessionID) {
  std::string url;
  {
    // The address is copied out so that the lock is not held while the browser is opened. The
    // caller passes only an id, so the addresses opened here are those that ev.landed built.
    std::lock_guard lock(reviewMu_);
    auto it = reviews_.find(sessionID);
    if (it == reviews_.end()) return Error("no review page for this recording");
    url = it->second;
  }
  if (auto r = st_.svc.open(url); !r) return Wrap("open review url: {}", r.error());
  return Ok();
}

}  // namespace tavro::app
