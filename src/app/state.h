// The application state shared by every page binding, background task and tray call-back,
// the record of the recording in progress, and the two path rules of a recording.
//
// Thread contract: `AppState::mu` guards every field of AppState except `cfg` and `svc`, which
// are set before the state is shared and never change. It is held only for short reads and
// writes: nobody calls into another subsystem, pushes to the page or takes another lock while
// holding it; readers copy `bk` and `cur` (shared pointers) and work without it.
//
// ActiveSession: `id`, `bk`, `driver`, `outputPath`, `finished`, `diagCapture` and `record`
// are set before the record is published in `cur` and never change; `videoLock`
// too, until the stop task (alone) releases it for the upload queue. `bk` is the backend client
// the recording started with: it (and its session socket) serves the recording until its
// stop pipeline ends, whatever sign-out or sign-in happens meanwhile. `machine` and `screenshotSeq`
// change from the UI thread (controls), the helper-event task and the stop task; they, and
// the take's clock and end (`startedAt`, the helper's stop and its reason, the start error),
// are guarded by the record's own `stateMu` (taken only inside the small accessors below,
// never while `AppState::mu` is held). `latestElapsed`, `latestMicLevel` and `room` are atomics.
//
// A take is "starting" (machine phase setup) from the start command until the helper
// reports that it records; the helper-event task and the stop race for what comes next, and
// the machine, changed under `stateMu`, lets exactly one of them win: the helper's report
// (start: recording), its failure or a Finish (cancelSetup: the start failed or was given up).
#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

#include "app/services.h"
#include "backend/client.h"
#include "base/channel.h"
#include "base/error.h"
#include "capture/driver.h"
#include "diag/capture.h"
#include "pavu/desktop/app.h"
#include "recordings/disk.h"
#include "recordings/record.h"
#include "session/machine.h"

namespace tavro::app {

using Clock = std::chrono::steady_clock;

// How a stop begins (ActiveSession::beginStop).
enum class StopKind {
  finish,       // a recording (live or stopped in the helper): finishing
  cancelStart,  // still starting: the start is given up
  none,         // nothing to stop: a failed start is ending, or a stop already runs
};

struct ActiveSession {
  std::string id;
  std::shared_ptr<backend::Client> bk;
  std::shared_ptr<capture::Driver> driver;
  std::string outputPath;
  // The helper's finished video path: one slot, closed when the helper's events end.
  std::shared_ptr<Channel<std::string>> finished = std::make_shared<Channel<std::string>>(1);
  std::shared_ptr<diag::Capture> diagCapture;  // null without browser diagnostics
  // The hand-over record, written when the recording starts, and the take's lock that keeps
  // other copies of the program from recovering, uploading or deleting it meanwhile (it holds
  // through a Restart, which re-creates the video file).
  recordings::Record record;
  std::shared_ptr<recordings::TakeLock> videoLock;
  std::atomic<double> latestElapsed{0};
  std::atomic<double> latestMicLevel{0};  // the helper's last level, pushed again to a reloaded page
  std::atomic<double> room{-1};  // bytes the helper may still write as it last said; -1: not said

  // Applies an action to the phase machine (refusals carry a session::TransitionError).
  Result<void> apply(session::Action a);
  session::Phase phase() const;

  // The helper reports that it records: a starting take becomes a recording whose clock
  // starts now. False when the take was not starting (already live, or given up).
  bool goLive(Clock::time_point now);
  // The start failed (the helper's error, or its end, before it recorded): true for the one
  // caller that moves the starting take to its end.
  bool failStart();
  // Finish: a recording goes to finishing, a starting take is given up.
  StopKind beginStop();
  // Restart: the take's clock starts again now; a stop in the helper no longer applies.
  void restartClock(Clock::time_point now);
  // The helper stopped recording by itself (a write error, the target gone, its death):
  // true the first time, while the take records.
  bool halt(Clock::time_point now, std::string reason);
  // Why the helper stopped, nullopt while it records.
  std::optional<std::string> haltReason() const;
  // The take's length at now: from the helper's report of recording (or the last restart)
  // to now or to the helper's stop, paused time included; 0 for a take that never recorded.
  double duration(Clock::time_point now) const;
  // The helper's last error text, kept for a start that fails and a stop in the helper.
  void noteError(std::string message);
  std::string lastError() const;
  // The number of the next screenshot, counting it as taken.
  std::int64_t takeScreenshotSeq();
  void resetScreenshotSeq();

 private:
  mutable std::mutex stateMu;  // guards every field below
  session::Machine machine;
  std::int64_t screenshotSeq = 0;
  std::optional<Clock::time_point> startedAt;  // set when the helper reports recording
  struct Halt {
    Clock::time_point at;
    std::string why;
  };
  std::optional<Halt> halted;  // set when the helper stops by itself
  std::string lastErr;
};

struct AppState {
  pavu::desktop::Config cfg;
  Services svc;

  std::mutex mu;  // guards the fields below
  std::shared_ptr<backend::Client> bk;
  std::shared_ptr<ActiveSession> cur;
  bool signedI = false;
  bool stopping = false;
  bool onboardingDone = false;
  bool targetsOK = false;
  Clock::time_point lastTargetProbe{};

  // Drops the recording in progress from the state.
  void clearSession();
  // Copies of bk and cur taken under mu.
  std::shared_ptr<backend::Client> client();
  std::shared_ptr<ActiveSession> current();
};

// The capture helper to run: TAVRO_HELPER_PATH when set and not empty (unchecked), else
// CaptureHelper beside the running executable, else the installed copy in
// ../lib/tavro-desktop/ from the executable's folder, else the build tree's copy below the
// executable's folder, else that build-tree path relative to the current folder.
std::string helperBinaryPath();
// helperBinaryPath for a given executable path ("" when unknown); for tests.
std::string helperBinaryPathFor(const std::string& executable);

// Whether an id from outside (the backend's session id) may become part of a file or folder
// name: 1–128 bytes of ASCII letters, digits, '-', '_' and '.', and neither "." nor "..".
bool isSafeNamePart(std::string_view id);

// "<recordings folder>/tavro-<session id>-<unix seconds>.mp4", the folder created owner-only.
// Refuses an id that isSafeNamePart rejects.
Result<std::string> videoOutputPath(const std::string& sessionID);

// Creates the recording's file, empty and owner-only (0600), so that the helper writes into a
// private file whatever its own file mode; an existing file is refused.
Result<void> createPrivateFile(const std::string& path);

// "<temp folder>/tavro-cdp-profile-<session id>", created here and now (0700). A folder of
// that name that already exists is not ours and is refused, so that the program only ever
// removes a folder it made.
Result<std::string> createProfileDir(const std::string& sessionID);

// The running executable's path, "" when it cannot be read.
std::string executablePath();

}  // namespace tavro::app
