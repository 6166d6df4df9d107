// Bringing a new page back to the program's state. The host reloads the page when its web
// process ends; the new page starts from its own first view with empty pickers, so the Core
// pushes what the user saw: the recording bar during a recording, otherwise the view the
// program last chose, then the pickers. While the window is hidden the host may also let the
// page go; the page made again when it shows carries its own state and needs only the lists.
#include <malloc.h>

#include <fmt/format.h>

#include "app/core.h"
#include "applog/applog.h"
#include "base/format.h"
#include "base/task.h"
#include "shell/geometry.h"

namespace tavro::app {

namespace {

constexpr std::string_view kShowRecording = "window.tavroShow('recording')";

// The bar's phase for a phase of the machine.
const char* barPhase(session::Phase p) {
  switch (p) {
    case session::Phase::paused:
      return "paused";
    case session::Phase::finishing:
    case session::Phase::uploading:
    case session::Phase::done:
      return "finishing";
    default:
      return "recording";
  }
}

}  // namespace

// The pushes that choose the view. Views the page reaches on its own (the wizard, the warning,
// the countdown, "setup" after the done view's OK) are not seen here; after a reload the user
// is on the last view the program chose, or on the page's own first view.
void Core::rememberView(const std::string& js) {
  std::string view;
  if (js.starts_with("window.tavroShow(") || js.starts_with("window.tavroStopFailed(") ||
      js.starts_with("window.tavroStopQueued(") || js.starts_with("window.tavroStopGone(") ||
      js.starts_with("window.tavroDone(")) {
    view = js;
  } else if (js == "window.tavroStopFinished()") {
    view = "window.tavroShow('setup')";
  } else {
    return;
  }
  std::lock_guard lock(viewMu);
  lastView_ = std::move(view);
}

bool Core::mayReleasePage() {
  if (signInsWaiting_.load() > 0) return false;
  std::lock_guard lock(st_.mu);
  return st_.cur == nullptr && !st_.stopping;
}

void Core::pageReleased() {
  // The page's buffers (evaluations, answers, JSON) were freed to malloc's arenas; return
  // what is free to the system, or the process keeps its peak size while it waits in the tray.
  ::malloc_trim(0);
  applog::Printf("window hidden: page released");
}

void Core::refillPage() {
  applog::Printf("window shown: page made again");
  bool signedIn = false;
  {
    std::lock_guard lock(st_.mu);
    signedIn = st_.signedI;
  }
  auto self = shared_from_this();
  spawnTask("refill-page", [self, signedIn] {
    self->push(self->st_.svc.findBrowser() ? "window.tavroBrowserAvailable(true)"
                                           : "window.tavroBrowserAvailable(false)");
    if (signedIn) self->pushProjects();
    self->pushTargets();
  });
}

void Core::restorePage() {
  bool signedIn = false;
  {
    std::lock_guard lock(st_.mu);
    signedIn = st_.signedI;
  }
  std::string view;
  {
    std::lock_guard lock(viewMu);
    view = lastView_;
  }
  auto s = st_.current();
  applog::Printf("page reloaded; restoring {}", s ? "the recording bar" : "the view");
  if (s) {
    push("window.tavroWindowMode('capsule')");
    push(std::string(kShowRecording));
    push(fmt::format("window.tavroSetPhase('{}')", barPhase(s->phase())));
    push(fmt::format("window.tavroTick({})", Quote(fmtClock(s->latestElapsed.load()))));
    push(fmt::format("window.tavroMicLevel({})", FormatG(s->latestMicLevel.load())));
  } else {
    // A reload during the countdown leaves the window in the countdown's shape.
    if (windowMode_.load() != shell::WindowForm) setWindowMode(shell::WindowForm);
    push("window.tavroWindowMode('form')");
    if (!view.empty() && view != kShowRecording) push(view);
  }
  // Browser discovery, the backend and the helper's target listing take time: off the UI thread.
  auto self = shared_from_this();
  spawnTask("restore-page", [self, signedIn] {
    self->push(self->st_.svc.findBrowser() ? "window.tavroBrowserAvailable(true)"
                                           : "window.tavroBrowserAvailable(false)");
    if (signedIn) self->pushProjects();
    self->pushTargets();
    // An empty project list opens the wizard; the bar stays in front while recording.
    if (self->st_.current()) self->push(std::string(kShowRecording));
  });
}

}  // namespace tavro::app
