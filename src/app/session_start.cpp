// Session start: checks the user's choices, creates the backend session (which opens its
// event socket), starts the capture helper, optionally browser diagnostics, and publishes
// the recording.
#include <chrono>
#include <filesystem>

#include <fmt/format.h>

#include "app/session_control.h"
#include "applog/applog.h"
#include "base/format.h"
#include "base/task.h"
#include "ipc/target.h"
#include "platform/folders.h"
#include "settings/prefs.h"
#include "shell/geometry.h"

namespace tavro::app {

namespace {

// "window" for a window target, "display" otherwise (an id the helper does not know is
// refused by the helper, with its own words).
ipc::Mode captureKind(const std::string& targetID) {
  const Result<ipc::Target> t = ipc::ParseTarget(targetID);
  return t ? ipc::TargetMode(*t) : ipc::Mode::kDisplay;
}

}  // namespace

Result<void> SessionControl::tavroStartSession(const std::string& scenarioID, const std::string& targetID,
                                               const std::string& mode, const std::string& appURL,
                                               const std::string& diagnostics, const std::string& microphone) {
  return startSession(scenarioID, diagnostics == "true", targetID, mode, appURL, microphone != "false");
}

Result<void> SessionControl::startSession(std::string scenarioID, bool diagnostics, std::string targetID,
                                          std::string mode, const std::string& appURL, bool microphone) {
  if (scenarioID.empty()) {
    if (const char* env = std::getenv("TAVRO_SCENARIO_ID")) scenarioID = env;
  }
  if (scenarioID.empty()) return Error("no scenario selected");
  if (targetID.empty()) targetID = "main";

  std::shared_ptr<backend::Client> bk;
  bool recording = false;
  {
    std::lock_guard lock(st_.mu);
    bk = st_.bk;
    recording = st_.cur != nullptr;
  }
  if (!bk) return Error("not signed in");
  if (recording) return Error("a recording is already in progress");
  TRY(checkFreeSpace(st_.svc));

  if (mode.empty()) mode = "qa";
  // Only a web address is ever handed to the browser (another value could be read as one of
  // its switches, a file or a script).
  if (!appURL.empty() && !diag::CheckAppURL(appURL)) {
    return Error("the application URL must be an http:// or https:// address");
  }
  auto created = bk->CreateSession(scenarioID, mode,
                                    appURL.empty() ? std::nullopt : std::optional<std::string>(appURL));
  if (!created) return Wrap("create session: {}", created.error());
  const std::string sessionID = created->ID;

  // The id becomes part of the file and profile folder names: an unusable one ends the start
  // and closes the backend session it names.
  auto output = videoOutputPath(sessionID);
  if (output) {
    if (auto made = createPrivateFile(*output); !made) output = made.error();
  }
  if (!output) {
    (void)bk->MarkFinished(sessionID, 0);
    if (!isSafeNamePart(sessionID)) return Wrap("create session: {}", output.error());
    return Wrap("start capture: {}", output.error());
  }

  auto s = std::make_shared<ActiveSession>();
  s->id = sessionID;
  s->bk = bk;
  s->outputPath = *output;
  s->driver = capture::NewDriver(capture::WithHelperPath(helperBinaryPath()),
                                 capture::WithStopTimeout(st_.svc.helperStopTimeout));

  // The hand-over record exists from the start, so that a crash leaves something to recover.
  s->record.SessionID = sessionID;
  s->record.Origin = backend_.BackendURL;
  s->record.WsURL = created->WsURL;
  s->record.File = std::filesystem::path(s->outputPath).filename().string();
  s->record.StartedAt =
      std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  s->videoLock = recordings::TakeLock::TryLock(s->outputPath);
  if (!s->videoLock) {
    applog::Printf("start: the take's lock {} could not be taken; another copy of the program may recover it",
                   recordings::TakeLock::LockPath(s->outputPath));
  }
  if (auto saved = uploads_->queue().store().Save(s->record); !saved)
    applog::Printf("start: {}", saved.error().Message());

  // The browser under test opens first (it takes seconds), so that it is already on the screen
  // when the recording begins.
  if (diagnostics && !appURL.empty()) {
    auto capture = st_.svc.newCapture();
    Result<void> r = Ok();
    if (auto profile = createProfileDir(sessionID); !profile) {
      r = Wrap("diag: Capture.Start: {}", profile.error());
    } else {
      r = capture->Start(appURL, *profile);
    }
    if (!r) {
      st_.svc.stdoutLine(fmt::format("[tavro] diagnostics: Start failed (continuing without): {}\n",
                                     r.error().Message()));
    } else {
      s->diagCapture = std::move(capture);
    }
  }

  // Our countdown card leaves the screen before the helper's first frame; the capsule comes
  // once the helper runs.
  st_.svc.shell.hideWindow(st_.cfg.Title);
  st_.svc.shell.flushWindow();
  // Click rings follow the preference (on unless turned off; unreadable preferences: on);
  // the system sound as the setup view's switch left it (unreadable preferences: off).
  const Result<prefs::Prefs> p = prefs::Load();
  const bool showClicks = !p || p->ShowClicks;
  const bool systemSound = p && p->RecordSystemSound;
  if (auto started = s->driver->Start(targetID, microphone, s->outputPath, captureKind(targetID), showClicks,
                                      systemSound);
      !started) {
    if (s->diagCapture) s->diagCapture->Stop();
    (void)bk->MarkFinished(sessionID, 0);
    std::error_code ignored;
    std::filesystem::remove(s->outputPath, ignored);  // the empty file made above
    (void)uploads_->queue().store().Remove(s->record);
    return Wrap("start capture: {}", started.error());
  }
  // Starting until the helper reports that it records (the event task makes it live).
  (void)s->apply(session::Action::openSetup);

  {
    std::lock_guard lock(st_.mu);
    st_.cur = s;
  }
  if (s->diagCapture) {
    auto self = shared_from_this();
    spawnTask("diag-console", [self, s] { self->forward(s, true); });
    spawnTask("diag-network", [self, s] { self->forward(s, false); });
  }
  {
    auto self = shared_from_this();
    spawnTask("helper-events", [self, s] { self->consumeEvents(s); });
    spawnTask("disk-guard", [self, s] { self->watchDisk(s); });
  }
  // The bar shows at once, with Finish, which gives up a start that waits (the desktop's
  // share dialog); the clock and the tray follow once the helper records.
  view_.WindowMode(push::Mode::capsule);
  view_.Show(push::View::recording);
  view_.SetPhase(push::Phase::starting);
  pickers_->aimAtTarget(targetID);
  setWindowMode(shell::WindowCapsule);
  return Ok();
}

void SessionControl::endFailedStart(const std::shared_ptr<ActiveSession>& s, const std::string& message) {
  applog::Printf("start: session {}: {}", s->id, message);
  (void)s->driver->Discard();  // a helper that waits for commands ends; one that has gone, has
  if (auto r = s->bk->MarkFinished(s->id, 0); !r) applog::Printf("MarkFinished: {}", r.error().Message());
  // File and record go while the take's lock is held: no other copy finds half of them.
  std::error_code ec;
  if (const auto size = std::filesystem::file_size(s->outputPath, ec); !ec && size > 0) {
    applog::Printf("start: the helper had begun writing before the start was given up ({} bytes)", size);
  }
  std::filesystem::remove(s->outputPath, ec);
  if (auto r = uploads_->queue().store().Remove(s->record); !r) applog::Printf("start: {}", r.error().Message());
  s->videoLock.reset();
  {
    std::lock_guard lock(st_.mu);
    if (st_.cur == s) st_.cur.reset();
  }
  setWindowMode(shell::WindowForm);
  st_.svc.shell.setRecording(false);
  view_.StartFailed(message);
  if (s->diagCapture) s->diagCapture->Stop();
}

void SessionControl::cancelStart(const std::shared_ptr<ActiveSession>& s) {
  applog::Printf("stop: Finish before the recording started; giving up the start");
  if (auto r = s->driver->InterruptHelper(); !r) applog::Printf("capture InterruptHelper: {}", r.error().Message());
  // Every event handled (the helper's error among them) once the slot closes.
  auto until = [&](Clock::time_point deadline) {
    std::string ignored;
    RecvStatus got;
    while ((got = s->finished->ReceiveUntil(deadline, ignored)) == RecvStatus::kOk) {
    }
    return got == RecvStatus::kClosed;
  };
  if (!until(Clock::now() + s->driver->StopTimeout())) {
    applog::Printf("stop: the helper did not end after the start was given up; killing it");
    (void)s->driver->KillHelper();
    (void)until(Clock::now() + st_.svc.helperKillGrace);
  }
  std::string why = s->lastError();
  if (why.empty()) why = "capture: the recording was given up before it started";
  endFailedStart(s, "start capture: " + why);
}

void SessionControl::forward(const std::shared_ptr<ActiveSession>& s, bool console) {
  const std::string& id = s->id;
  if (console) {
    while (auto rec = s->diagCapture->ConsoleQueue().Receive()) {
      if (auto r = s->bk->SendConsoleLog(id, *rec); !r) applog::Printf("SendConsoleLog: {}", r.error().Message());
    }
  } else {
    while (auto rec = s->diagCapture->NetworkQueue().Receive()) {
      if (auto r = s->bk->SendNetworkRequest(id, *rec); !r) {
        applog::Printf("SendNetworkRequest: {}", r.error().Message());
      }
    }
  }
}

bool SessionControl::post(std::function<void()> job) {
  if (sessionLane_.Post(std::move(job))) return true;
  applog::Printf("session lane full; a page call was refused");
  return false;
}

}  // namespace tavro::app
