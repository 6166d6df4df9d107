// While a recording runs: the helper-event task that turns helper reports into page pushes
// and session events, and the recording bar's controls (pause, resume, restart, screenshot,
// marker, delete).
#include <cmath>
#include <type_traits>
#include <variant>

#include <fmt/format.h>

#include "app/session_control.h"
#include "applog/applog.h"
#include "base/format.h"
#include "shell/geometry.h"

namespace tavro::app {

std::string shortReason(const std::string& message) {
  // Leading "component: " prefixes go (short, no parenthesis: "output: ", "screen-cast portal: ").
  std::string_view rest = message;
  for (std::size_t at; (at = rest.find(": ")) != std::string_view::npos;) {
    const std::string_view head = rest.substr(0, at);
    if (head.size() > 24 || head.find('(') != std::string_view::npos || at + 2 >= rest.size()) break;
    rest.remove_prefix(at + 2);
  }
  return std::string(rest);
}

void SessionControl::consumeEvents(const std::shared_ptr<ActiveSession>& s) {
  auto events = s->driver->Events();
  bool finishedSeen = false;  // the helper finished its file: its end is no failure
  // The helper records: the take's clock starts, the bar and the tray show it.
  auto live = [&] {
    if (!s->goLive(st_.svc.now())) return;
    applog::Printf("session {}: the helper is recording", s->id);
    view_.SetPhase(push::Phase::recording);
    st_.svc.shell.setRecording(true);
  };
  while (auto ev = events->Receive()) {
    std::visit(
        [&](const auto& e) {
          using T = std::decay_t<decltype(e)>;
          if constexpr (std::is_same_v<T, ipc::StatusEvent>) {
            view_.Status(e.Phase);
            if (e.Phase == "recording") live();
            // The helper's own stop after a failure (the error event came just before).
            if (e.Phase == "stopped") {
              std::string why = s->lastError();
              helperStopped(s, why.empty() ? "capture: the capture helper stopped recording" : why);
            }
          } else if constexpr (std::is_same_v<T, ipc::ErrorEvent>) {
            view_.Status("error: " + e.Message);
            s->noteError(e.Message);
            // Before "recording" an error is the start's failure.
            if (s->failStart()) endFailedStart(s, "start capture: " + e.Message);
          } else if constexpr (std::is_same_v<T, ipc::MicLevelEvent>) {
            s->latestMicLevel.store(e.Value);
            view_.MicLevel(e.Value);
          } else if constexpr (std::is_same_v<T, ipc::ElapsedEvent>) {
            live();  // a clock that runs is a recording
            s->latestElapsed.store(e.Seconds);
            view_.Tick(e.Seconds);
          } else if constexpr (std::is_same_v<T, ipc::SpaceEvent>) {
            s->room.store(e.Bytes);
          } else if constexpr (std::is_same_v<T, ipc::ScreenshotDataEvent>) {
            const std::int64_t seq = s->takeScreenshotSeq();
            if (auto r = s->bk->SendScreenshot(s->id, seq, e.ImageBase64, e.Timestamp); !r) {
              applog::Printf("SendScreenshot: {}", r.error().Message());
            }
          } else if constexpr (std::is_same_v<T, ipc::FinishedEvent>) {
            finishedSeen = true;
            (void)s->finished->TrySend(e.VideoPath);  // the first path wins
            // Finished without a stop (the desktop ended the screen share): finish as the
            // Finish button does; the stop finds the path waiting.
            bool unasked = false;
            {
              std::lock_guard lock(st_.mu);
              unasked = !st_.stopping && st_.cur == s;
            }
            if (unasked) {
              applog::Printf("helper finished the recording by itself; finishing the session");
              startStopTask();
            }
          }
        },
        *ev);
  }
  // The helper has exited. Before it recorded, that is the start's failure; while it
  // recorded (no stop, no delete under way), the recording has stopped.
  const std::string exit = s->driver->ExitText();
  if (s->failStart()) {
    std::string why = s->lastError();
    if (why.empty()) {
      why = "capture: the capture helper ended before it recorded" + (exit.empty() ? "" : " (" + exit + ")");
    }
    endFailedStart(s, "start capture: " + why);
  } else if (!finishedSeen) {
    helperStopped(s, "capture: the capture helper ended unexpectedly" + (exit.empty() ? "" : " (" + exit + ")"));
  }
  s->finished->Close();
}

void SessionControl::helperStopped(const std::shared_ptr<ActiveSession>& s, const std::string& reason) {
  if (!s->halt(st_.svc.now(), reason)) return;
  applog::Printf("session {}: the recording stopped in the capture helper: {}", s->id, reason);
  st_.svc.shell.setRecording(false);
  view_.Stopped(shortReason(reason));
}

// Pause and resume mirror each other: the action and its undo, the helper command, the
// diagnostics capture's switch, the two pushes and the session event.
struct PauseSide {
  session::Action action, undo;
  const char* verb;  // "pause" / "resume"
  Result<void> (capture::Driver::*helperCommand)();
  void (diag::Capture::*diagSwitch)();
  push::Phase phase;
  push::BarStatus status;
  Result<void> (backend::Client::*sendEvent)();
  const char* sendName;
};

namespace {

constexpr PauseSide kPause{session::Action::pause, session::Action::resume, "pause", &capture::Driver::Pause,
                           &diag::Capture::Pause, push::Phase::paused, push::BarStatus::paused,
                           &backend::Client::SendPaused, "SendPaused"};
constexpr PauseSide kResume{session::Action::resume, session::Action::pause, "resume", &capture::Driver::Resume,
                            &diag::Capture::Resume, push::Phase::recording,
                            push::BarStatus::recording, &backend::Client::SendResumed, "SendResumed"};

}  // namespace

Result<void> SessionControl::pauseOrResume(const PauseSide& side) {
  auto s = st_.current();
  if (!s) return Error("no active recording");
  if (s->haltReason()) return Errorf("cannot {}: the recording has stopped", side.verb);
  if (auto r = s->apply(side.action); !r) return Wrap("cannot {}: {}", side.verb, r.error());
  if (auto r = ((*s->driver).*side.helperCommand)(); !r) {
    (void)s->apply(side.undo);  // the phase goes back
    return Wrap("{}: {}", side.verb, r.error());
  }
  if (s->diagCapture) ((*s->diagCapture).*side.diagSwitch)();
  view_.SetPhase(side.phase);
  view_.Status(side.status);
  if (auto r = ((*s->bk).*side.sendEvent)(); !r) applog::Printf("{}: {}", side.sendName, r.error().Message());
  return Ok();
}

Result<void> SessionControl::tavroPause() { return pauseOrResume(kPause); }
Result<void> SessionControl::tavroResume() { return pauseOrResume(kResume); }

Result<void> SessionControl::tavroRestart() {
  auto s = st_.current();
  if (!s) return Error("no active recording");
  if (s->haltReason()) return Error("cannot restart: the recording has stopped");
  if (auto r = s->apply(session::Action::restart); !r) return Wrap("cannot restart: {}", r.error());
  if (auto r = s->driver->Restart(); !r) return Wrap("restart: {}", r.error());
  s->restartClock(st_.svc.now());  // the take's length counts from the new take
  s->resetScreenshotSeq();
  view_.SetPhase(push::Phase::recording);
  view_.Tick(0);
  view_.Status(push::BarStatus::recording);
  return Ok();
}

Result<void> SessionControl::tavroScreenshot() {
  auto s = st_.current();
  if (!s) return Error("no active recording");
  return s->driver->Screenshot();
}

Result<void> SessionControl::tavroMarker() {
  auto s = st_.current();
  if (!s) return Error("no active recording");
  if (auto r = s->bk->SendMarker(s->id, s->latestElapsed.load()); !r) {
    applog::Printf("SendMarker: {}", r.error().Message());
    return r;
  }
  return Ok();
}

Result<void> SessionControl::tavroDelete() {
  auto s = st_.current();
  if (!s) return Error("no active recording");
  if (auto r = s->apply(session::Action::del); !r) return Wrap("cannot delete: {}", r.error());
  if (auto r = s->driver->Discard(); !r) {
    applog::Printf("delete: Discard helper error (continuing): {}", r.error().Message());
  }
  if (s->diagCapture) s->diagCapture->Stop();
  // A deleted take is nothing to recover or upload.
  if (auto r = uploads_->queue().store().Remove(s->record); !r) applog::Printf("delete: {}", r.error().Message());
  st_.clearSession();
  if (auto r = s->bk->DeleteSession(s->id); !r) applog::Printf("delete: DeleteSession error: {}", r.error().Message());
  setWindowMode(shell::WindowForm);
  st_.svc.shell.setRecording(false);
  view_.WindowMode(push::Mode::form);
  view_.Show(push::View::setup);
  pickers_->pushProjects();
  pickers_->pushTargets();
  return Ok();
}

}  // namespace tavro::app
