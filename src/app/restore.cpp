// Bringing a new page back to the program's state. The host reloads the page when its web
// process ends; the new page starts from its own first view with empty pickers, so the Core
// pushes what the user saw: the recording bar during a recording, otherwise the view the
// program last chose, then the pickers. While the window is hidden the host may also let the
// page go; the page made again when it shows carries its own state and needs only the lists.
#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/core.h"
#include "applog/applog.h"
#include "base/format.h"
#include "base/task.h"
#include "platform/memory.h"
#include "shell/geometry.h"

namespace tavro::app {

namespace {

constexpr std::string_view kShowRecording = "window.tavroShow('recording')";

// The bar's phase for a phase of the machine.
const char* barPhase(session::Phase p) {
  switch (p) {
    case session::Phase::setup:
      return "starting";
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
      js.starts_with("window.tavroDone(") || js.starts_with("window.tavroStartFailed(")) {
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
  applog::Printf("window hidden: page released");
  // The page's buffers went back to malloc and the libraries only the window used sit in
  // memory: hand both back while the program waits in the tray. Library pages still mapped by
  // another process stay, so this waits for WebKit's processes to have ended (up to 5 s).
  spawnTask("release-memory", [] {
    // WebKit's processes are this program's children (through their sandbox); nothing else
    // runs as a child while the window waits in the tray.
    const auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
    while (platform::HasChildProcesses() && std::chrono::steady_clock::now() < deadline) {
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    const platform::MemoryReleased r = platform::ReleaseIdleMemory();
    applog::Printf("idle memory handed back ({} MiB of read-only file mappings paged out)", r.bytes >> 20);
  });
}

bool Core::pictureStillTrue(const std::string& state, const std::string& js) {
  // The quoted name in "<prefix>'name')", if js is such a call.
  auto named = [&js](std::string_view prefix) -> std::optional<std::string> {
    if (!js.starts_with(prefix)) return std::nullopt;
    const std::size_t end = js.find('\'', prefix.size());
    if (end == std::string::npos) return std::string();
    return js.substr(prefix.size(), end - prefix.size());
  };
  if (auto mode = named("window.tavroWindowMode('")) return *mode == "form";  // the picture is of the form
  if (auto view = named("window.tavroShow('")) {
    const auto saved = nlohmann::json::parse(state, nullptr, false);
    return saved.is_object() && saved.value("view", std::string()) == *view;
  }
  // The done view's texts and buttons are the page's own once set.
  return !js.starts_with("window.tavroDone(") && !js.starts_with("window.tavroStopFailed(") &&
         !js.starts_with("window.tavroRetrying(") && !js.starts_with("window.tavroStartFailed(");
}

void Core::refillPage() {
  applog::Printf("page made again; refilling its lists");
  bool signedIn = false;
  {
    std::lock_guard lock(st_.mu);
    signedIn = st_.signedI;
  }
  auto self = shared_from_this();
  spawnTask("refill-page", [self, signedIn] { self->pushPageLists(signedIn); });
}

void Core::pushPageLists(bool signedIn) {
  push(st_.svc.findBrowser() ? "window.tavroBrowserAvailable(true)" : "window.tavroBrowserAvailable(false)");
  if (signedIn) pushProjects();
  pushTargets();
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
    if (auto why = s->haltReason()) push(fmt::format("window.tavroStopped({})", Quote(shortReason(*why))));
  } else {
    // A reload during the countdown leaves the window in the countdown's shape.
    if (windowMode_.load() != shell::WindowForm) setWindowMode(shell::WindowForm);
    push("window.tavroWindowMode('form')");
    if (!view.empty() && view != kShowRecording) push(view);
  }
  // Browser discovery, the backend and the helper's target listing take time: off the UI thread.
  auto self = shared_from_this();
  spawnTask("restore-page", [self, signedIn] {
    self->pushPageLists(signedIn);
    // An empty project list opens the wizard; the bar stays in front while recording.
    if (self->st_.current()) self->push(std::string(kShowRecording));
  });
}

}  // namespace tavro::app
