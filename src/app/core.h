// The application core: the state, the page and the backend configuration of one run, and
// every operation that ties the subsystems together — pickers, session start, helper events
// and controls, the stop and upload pipeline, the page bindings and the shell's call-backs.
//
// Thread contract: bindings run on the UI thread, one at a time; background tasks (helper
// events, diagnostics forwarders, the stop task, target and project pushes, tray call-backs)
// hold a shared reference to the Core, so it outlives them. Shared state is AppState's (see
// state.h for its locks).
#pragma once

#include <array>
#include <atomic>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <stop_token>
#include <string>
#include <vector>

#include "app/page.h"
#include "app/page_script.h"
#include "app/state.h"
#include "app/view_memory.h"
#include "base/error.h"
#include "base/serial.h"
#include "recordings/queue.h"
#include "settings/config.h"

namespace tavro::app {

// The bar's short form of a helper error: without its leading component names ("output:
// write: File too large" gives "File too large"); the log keeps the whole text.
std::string shortReason(const std::string& message);
// Refuses a start when the recordings folder's filesystem has less free space than the
// preference asks (2 GiB unless set); an unknown amount is logged and let through.
Result<void> checkFreeSpace(const Services& svc);

// Thins upload progress to one push per 150 ms (the first and the last report always go
// out) and pushes the fraction sent.
std::function<void(std::int64_t sent, std::int64_t total)> progressReporter(
    std::shared_ptr<PageView> page, std::function<Clock::time_point()> now);

struct PauseSide;

class Core : public std::enable_shared_from_this<Core> {
 public:
  static std::shared_ptr<Core> New(std::shared_ptr<Page> page, config::Config backend,
                                   pavu::desktop::Config cfg, Services svc);

  AppState& state() { return st_; }
  // Every push of the program goes here.
  PageView& view() { return view_; }
  // The page has loaded again (its web process ended and the host reloaded it): pushes the
  // state back — during a recording the bar with its phase, clock and level, otherwise the
  // form with the last view the program showed; then the pickers. UI thread; returns at once.
  void restorePage();
  // Whether the page may be let go while the window is hidden: not during a recording or its
  // stop (the capsule stays live), nor while a browser sign-in waits for its call-back.
  bool mayReleasePage();
  // The page has been let go: the program's own heap goes back to the system.
  void pageReleased();
  // A page made again after a release has taken back its own state (view, texts, choices):
  // pushes what only the program holds — browser availability and the pickers' lists.
  // UI thread; returns at once.
  void refillPage();

  // ---- pickers ----
  void pushProjects();
  void pushScenariosFor(const std::string& projectID);
  void pushTargets();

  // ---- session start ----
  Result<void> startSession(std::string scenarioID, bool diagnostics, std::string targetID,
                            std::string mode, const std::string& appURL, bool microphone);
  // The binding: converts the two flag texts ("true" turns diagnostics on, "false" turns the
  // microphone off; anything else leaves the default) and starts.
  Result<void> tavroStartSession(const std::string& scenarioID, const std::string& targetID,
                                 const std::string& mode, const std::string& appURL,
                                 const std::string& diagnostics, const std::string& microphone);

  // ---- helper events and controls ----
  void consumeEvents(const std::shared_ptr<ActiveSession>& s);
  // A take that never recorded ends: its backend session closed with length 0, nothing
  // uploaded, its empty file and record removed, the setup view showing "Could not start: "
  // and message. Called by the one side that won failStart or beginStop's cancelStart.
  void endFailedStart(const std::shared_ptr<ActiveSession>& s, const std::string& message);
  // Finish while starting: asks the helper to give up (the share dialog closes), waits for
  // it to end and ends the take as a failed start.
  void cancelStart(const std::shared_ptr<ActiveSession>& s);
  // The helper stopped recording by itself: the bar says so and why, the tray leaves its
  // recording state; Finish uploads what was recorded, Delete drops it.
  void helperStopped(const std::shared_ptr<ActiveSession>& s, const std::string& reason);
  Result<void> tavroPause();
  Result<void> tavroResume();
  Result<void> tavroRestart();
  Result<void> tavroScreenshot();
  Result<void> tavroMarker();
  Result<void> tavroDelete();

  // ---- stop and upload ----
  Result<void> stopSession(const std::string& backendURL);
  // Runs stopSession on a task of its own and tells the page the outcome.
  void startStopTask();
  // The stop task's body (runs on the calling thread).
  void runStop();

  // ---- the recordings folder: hand-over queue and disk guard ----
  // The queue (made on first use). Its worker starts with startUploads.
  recordings::Queue& uploads();
  // Recovers takes that never finished, starts the retries and shows the waiting count.
  void startUploads();
  // The page's "retry now": every waiting recording is tried at once, with progress.
  Result<void> tavroRetryUploads();
  // Opens the review page of a recording whose queued upload landed in this run.
  Result<void> tavroOpenReview(const std::string& sessionID);
  // Watches the free space of the recordings folder while s records.
  void watchDisk(const std::shared_ptr<ActiveSession>& s);

  // ---- page bindings and shell ----
  void wireWebview();
  void installShell();
  Result<void> tavroSignIn(const std::string& token);
  Result<std::string> tavroSignInBrowser();
  // Gives up a browser sign-in that is waiting; its call-back port is free on return.
  void tavroCancelSignIn();
  Result<void> tavroSignOut();
  Result<void> tavroOnboardingDone();
  Result<void> tavroCreateProject(const std::string& name, const std::string& description);
  Result<void> tavroCreateScenario(const std::string& projectID, const std::string& name);
  bool tavroShouldShowWarning();
  Result<void> tavroSetSkipWarning(bool skip);
  // The setup view's "Record system sound" switch, kept in the preferences.
  bool tavroRecordSystemSound();
  Result<void> tavroSetRecordSystemSound(bool on);
  std::map<std::string, std::string> tavroAccountInfo();
  void tavroGrantScreen();
  // Tray call-backs.
  void trayNewSession();
  void traySettings();
  void trayViewLogs();
  void trayQuit();
  // A later start of the program handed over to this copy: the window comes to the front as
  // the tray's "New Session…" shows it (during a recording, the bar with its recording view).
  // Any thread; the work runs on a task of its own.
  void showOnHandOver();
  // Before the process ends (Quit, relaunch, the window closed): the recording's browser
  // ends and its profile folder goes. Nothing else of the recording is stopped.
  void endDiagnostics();

 private:
  Core(std::shared_ptr<Page> page, config::Config backend, pavu::desktop::Config cfg, Services svc);
  void forward(const std::shared_ptr<ActiveSession>& s, bool console);
  Result<void> pauseOrResume(const PauseSide& side);
  void setWindowMode(int mode);
  // Tells the shell which monitor the countdown and the capsule go on: the listed display
  // with this target id; none for a window, "main" or a display listed without its place.
  void aimAtTarget(const std::string& targetID);
  // Stores a signed-in client and marks the user signed in.
  void adoptClient(std::shared_ptr<backend::Client> c);
  // What a new page gets from the program's listings: browser availability, the projects
  // (when signed in) and the targets. Waits on the backend and the helper: off the UI thread.
  void pushPageLists(bool signedIn);

  AppState st_;
  std::shared_ptr<Page> page_;
  ViewMemory view_;  // the pushes, with the last that chose the view (for restorePage)
  const config::Config backend_;
  // Session start and the recording bar's controls run here, off the UI thread and in the
  // order the user pressed them.
  SerialQueue sessionLane_{"session-lane", 32};
  std::mutex signInMu_;  // guards signInStop_
  std::stop_source signInStop_;  // the browser sign-in waiting now
  std::atomic<int> signInsWaiting_{0};  // browser sign-ins not yet ended
  std::atomic<int> windowMode_{0};  // the shape last asked of the shell (shell::WindowMode)
  // The recording controls' shortcuts in force ("" when off); written by installShell before
  // the page's bindings exist, only read afterwards.
  shell::ShortcutKeys shortcutKeys_{};
  std::mutex displaysMu_;           // guards displayPlaces_
  // Target id → the display's place on the screen (x, y, width, height), from the last listing.
  std::map<std::string, std::array<int, 4>> displayPlaces_;
  std::once_flag uploadsOnce_;
  std::shared_ptr<recordings::Queue> uploads_;  // set once by uploads()
  std::mutex reviewMu_;                          // guards reviews_
  std::map<std::string, std::string> reviews_;   // session id → review page of a landed upload
};

}  // namespace tavro::app
