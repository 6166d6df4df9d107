// Finishing a recording: stop the helper, wait for the video (or fall back to the known
// output path), upload it with progress, confirm it, close the backend session with the
// recording's length and open the review page. Runs on a task of its own.
#include <fmt/format.h>

#include "app/session_control.h"
#include "applog/applog.h"
#include "backend/http.h"
#include "backend/upload.h"
#include "base/format.h"
#include "base/task.h"
#include "recordings/fmp4.h"
#include "shell/geometry.h"

namespace tavro::app {

namespace {

constexpr auto kProgressInterval = std::chrono::milliseconds(150);

// Runs fn when it goes out of scope.
template <class F>
class Finally {
 public:
  explicit Finally(F f) : f_(std::move(f)) {}
  ~Finally() { f_(); }
  Finally(const Finally&) = delete;
  Finally& operator=(const Finally&) = delete;

 private:
  F f_;
};

}  // namespace

std::function<void(std::int64_t, std::int64_t)> progressReporter(std::shared_ptr<PageView> page,
                                                                  std::function<Clock::time_point()> now) {
  struct State {
    std::optional<Clock::time_point> last;  // none until the first push
  };
  auto st = std::make_shared<State>();
  return [page = std::move(page), now = std::move(now), st](std::int64_t sent, std::int64_t total) {
    if (total < 1) return;
    const Clock::time_point t = now();
    if (sent < total && st->last && t - *st->last < kProgressInterval) return;
    st->last = t;
    page->UploadProgress(static_cast<double>(sent) / static_cast<double>(total));
  };
}

void SessionControl::startStopTask() {
  auto self = shared_from_this();
  spawnTask("stop", [self] { self->runStop(); });
}

void SessionControl::runStop() {
  if (auto r = stopSession(backend_.BackendURL); !r) applog::Printf("stop: {}", r.error().Message());
}

// The recording stays current (so no new one can start) until the window, tray and page have
// been told how the stop ended; only then is it cleared. Closing diagnostics, which can take
// seconds, comes after: a recording started meanwhile keeps its tray state, capsule and page.
Result<void> SessionControl::stopSession(const std::string& backendURL) {
  // Refused before anything was stopped: the page goes back to its form.
  auto refused = [&](Error err) -> Result<void> {
    setWindowMode(shell::WindowForm);
    view_.StopFailed(err.Message());
    return err;
  };
  std::shared_ptr<ActiveSession> s;
  bool busy = false;
  {
    std::lock_guard lock(st_.mu);
    busy = st_.stopping;
    if (!busy) {
      st_.stopping = true;
      s = st_.cur;
    }
  }
  if (busy) return refused(Error("stop already in progress"));
  std::shared_ptr<diag::Capture> diagToStop;
  Finally finalSteps([&] {
    {
      std::lock_guard lock(st_.mu);
      st_.stopping = false;
    }
    if (diagToStop) diagToStop->Stop();
  });

  if (!s) return refused(Error("no active recording"));
  diagToStop = s->diagCapture;
  const std::shared_ptr<backend::Client>& bk = s->bk;

  // A take still starting is given up, not uploaded; one whose start failed is ending already.
  switch (s->beginStop()) {
    case StopKind::finish:
      break;
    case StopKind::cancelStart:
      cancelStart(s);
      return Ok();
    case StopKind::none:
      applog::Printf("stop: the take of session {} has already ended", s->id);
      return Ok();
  }
  view_.SetPhase(push::Phase::finishing);
  const double duration = s->duration(st_.svc.now());

  if (auto r = s->driver->StopAsync(); !r) applog::Printf("capture StopAsync: {}", r.error().Message());

  std::string path;
  RecvStatus got = s->finished->ReceiveUntil(Clock::now() + s->driver->StopTimeout(), path);
  if (got == RecvStatus::kTimeout) {
    applog::Printf("stop: timed out waiting for finished event; killing helper");
    (void)s->driver->KillHelper();
    got = s->finished->ReceiveUntil(Clock::now() + st_.svc.helperKillGrace, path);
  }
  const bool clean = got == RecvStatus::kOk && !path.empty();
  if (!clean) {
    path = s->outputPath;
    applog::Printf("no finished event; trying fallback path {}", path);
  }

  recordings::Record record = s->record;
  record.StoppedAt = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  record.Duration = duration;

  // A failed hand-over leaves the recording to the upload queue, which retries it until the
  // backend takes it (or says the session is gone); the file stays in the recordings folder.
  auto failed = [&](Error err) -> Result<void> {
    applog::Printf("stop: the video of session {} stays at {}", s->id, path);
    st_.svc.shell.setRecording(false);
    setWindowMode(shell::WindowForm);
    // The session's socket closes without "finished"; the retry that lands sends it.
    bk->CloseSessionSocket();
    s->videoLock.reset();
    uploads_->queue().Enqueue(record, err);
    const bool gone = recordings::SessionGone(err);
    if (gone) {
      view_.StopGone(err.Message());
    } else {
      view_.StopQueued(err.Message());
    }
    st_.clearSession();
    return err;
  };
  // A video its helper did not close goes up only up to its last whole fragment, and not at
  // all without a frame in it: then the record says why and the file stays.
  if (!clean) {
    if (auto prepared = recordings::PrepareUpload(path); !prepared) {
      if (!Is(prepared.error(), recordings::kNothingPlayable)) return failed(Wrap("prepare video: {}", prepared.error()));
      record.state = recordings::State::failed;
      record.LastError = prepared.error().Message();
      if (auto saved = uploads_->queue().store().Save(record); !saved)
        applog::Printf("stop: {}", saved.error().Message());
      st_.svc.shell.setRecording(false);
      bk->CloseSessionSocket();
      s->videoLock.reset();
      Error err = Errorf("{}; the file is kept at {}", record.LastError, path);
      setWindowMode(shell::WindowForm);
      view_.StopFailed(err.Message());
      st_.clearSession();
      return err;
    }
  }
  auto upload = bk->RequestUploadURL(s->id);
  if (!upload) return failed(Wrap("request upload url: {}", upload.error()));
  std::vector<backend::UploadOption> opts = st_.svc.uploadOptions;
  opts.push_back(backend::WithProgress(progressReporter(parts_.view, st_.svc.now)));
  if (auto r = backend::UploadVideo(upload->URL, path, opts); !r) return failed(Wrap("upload video: {}", r.error()));
  if (auto r = bk->ConfirmVideoUploaded(s->id, upload->Key); !r) return failed(Wrap("confirm upload: {}", r.error()));
  if (s->diagCapture) s->diagCapture->Stop();
  auto finishedSent = bk->MarkFinished(s->id, duration);
  s->videoLock.reset();
  if (finishedSent) {
    uploads_->queue().Landed(record);
  } else {
    // The video is there; "finished" waits in the record for the next try.
    applog::Printf("MarkFinished: {}", finishedSent.error().Message());
    uploads_->queue().FinishLater(record, Wrap("MarkFinished: {}", finishedSent.error()));
  }
  if (auto r = st_.svc.open(fmt::format("{}/sessions/{}/review", backendURL, s->id)); !r) {
    applog::Printf("open review url: {}", r.error().Message());
  }
  st_.svc.shell.setRecording(false);
  st_.svc.shell.putAwayWindow(st_.cfg.Title);
  view_.StopFinished();
  st_.clearSession();
  return Ok();
}

}  // namespace tavro::app
