// A recording from start to stop: the start (backend session, helper, optional browser
// diagnostics), the helper's events, the recording bar's controls, the disk guard and the
// stop pipeline (wait, upload with progress, confirm, finish, review page).
//
// Thread contract: session start and the bar's controls run on the session lane, one after
// another in the order the page called them; the stop on a `stop` task; helper events,
// diagnostics forwarders and the disk guard on tasks of their own per recording, which hold a
// shared reference to this. Shared state is AppState's and the ActiveSession's (state.h).
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "app/parts.h"
#include "app/pickers.h"
#include "app/uploads.h"
#include "base/serial.h"

namespace tavro::app {

// The bar's short form of a helper error: without its leading component names ("output:
// write: File too large" gives "File too large"); the log keeps the whole text.
std::string shortReason(const std::string& message);
// Refuses a start when the recordings folder's filesystem has less free space than the
// preference asks (2 GiB unless set); an unknown amount is logged and let through.
Result<void> checkFreeSpace(const Services& svc);
// Thins upload progress to one push per 150 ms (the first and the last report always go
// out) and pushes the fraction sent.
std::function<void(std::int64_t sent, std::int64_t total)> progressReporter(std::shared_ptr<PageView> page,
                                                                            std::function<Clock::time_point()> now);

struct PauseSide;

class SessionControl : public Part, public std::enable_shared_from_this<SessionControl> {
 public:
  SessionControl(Parts p, std::shared_ptr<Pickers> pickers, std::shared_ptr<Uploads> uploads)
      : Part(std::move(p)), pickers_(std::move(pickers)), uploads_(std::move(uploads)) {}

  // Runs job on the session lane; false (and logged) when 32 calls already wait.
  bool post(std::function<void()> job);

  // ---- start ----
  Result<void> startSession(std::string scenarioID, bool diagnostics, std::string targetID, std::string mode,
                            const std::string& appURL, bool microphone);
  // The binding: converts the two flag texts ("true" turns diagnostics on, "false" turns the
  // microphone off; anything else leaves the default) and starts.
  Result<void> tavroStartSession(const std::string& scenarioID, const std::string& targetID, const std::string& mode,
                                 const std::string& appURL, const std::string& diagnostics,
                                 const std::string& microphone);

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

  // ---- stop ----
  Result<void> stopSession(const std::string& backendURL);
  // Runs stopSession on a task of its own and tells the page the outcome.
  void startStopTask();
  // The stop task's body (runs on the calling thread).
  void runStop();
  // Watches the free space of the recordings folder while s records.
  void watchDisk(const std::shared_ptr<ActiveSession>& s);

 private:
  void forward(const std::shared_ptr<ActiveSession>& s, bool console);
  Result<void> pauseOrResume(const PauseSide& side);

  const std::shared_ptr<Pickers> pickers_;
  const std::shared_ptr<Uploads> uploads_;
  // Session start and the recording bar's controls run here, off the UI thread and in the
  // order the user pressed them.
  SerialQueue sessionLane_{"session-lane", 32};
};

}  // namespace tavro::app
