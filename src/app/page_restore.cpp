#include <chrono>
#include <optional>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/page_restore.h"

#include "app/page_script.h"
#include "app/session_control.h"
#include "applog/applog.h"
#include "base/format.h"
#include "base/task.h"
#include "platform/memory.h"
#include "shell/geometry.h"

namespace tavro::app {

namespace {

const push::Push kShowRecording = push::Show{push::View::recording};

// The bar's phase for a phase of the machine.
push::Phase barPhase(session::Phase p) {
  switch (p) {
    case session::Phase::setup:
      return push::Phase::starting;
    case session::Phase::paused:
      return push::Phase::paused;
    case session::Phase::finishing:
    case session::Phase::uploading:
    case session::Phase::done:
      return push::Phase::finishing;
    default:
      return push::Phase::recording;
  }
}

}  // namespace

bool PageRestore::mayReleasePage() {
  if (signIn_->Waiting()) return false;
  std::lock_guard lock(st_.mu);
  return st_.cur == nullptr && !st_.stopping;
}

void PageRestore::pageReleased() {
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

bool PictureStillTrue(const std::string& state, const push::Push& p) {
  if (const auto* mode = std::get_if<push::WindowMode>(&p)) return mode->mode == push::Mode::form;  // the picture is of the form
  if (const auto* show = std::get_if<push::Show>(&p)) {
    const auto saved = nlohmann::json::parse(state, nullptr, false);
    return saved.is_object() && saved.value("view", std::string()) == ViewName(show->view);
  }
  // The done view's texts and buttons are the page's own once set.
  return !std::holds_alternative<push::StopFailed>(p) && !std::holds_alternative<push::Retrying>(p) &&
         !std::holds_alternative<push::StartFailed>(p);
}

void PageRestore::refillPage() {
  applog::Printf("page made again; refilling its lists");
  bool signedIn = false;
  {
    std::lock_guard lock(st_.mu);
    signedIn = st_.signedI;
  }
  auto self = shared_from_this();
  spawnTask("refill-page", [self, signedIn] { self->pushPageLists(signedIn); });
}

void PageRestore::pushPageLists(bool signedIn) {
  view_.BrowserAvailable(st_.svc.findBrowser().has_value());
  if (signedIn) pickers_->pushProjects();
  pickers_->pushTargets();
}

void PageRestore::restorePage() {
  bool signedIn = false;
  {
    std::lock_guard lock(st_.mu);
    signedIn = st_.signedI;
  }
  const std::optional<push::Push> view = view_.Last();
  auto s = st_.current();
  applog::Printf("page reloaded; restoring {}", s ? "the recording bar" : "the view");
  if (s) {
    view_.WindowMode(push::Mode::capsule);
    view_.Post(kShowRecording);
    view_.SetPhase(barPhase(s->phase()));
    view_.Tick(s->latestElapsed.load());
    view_.MicLevel(s->latestMicLevel.load());
    if (auto why = s->haltReason()) view_.Stopped(shortReason(*why));
  } else {
    // A reload during the countdown leaves the window in the countdown's shape.
    if (parts_.window->Current() != shell::WindowForm) setWindowMode(shell::WindowForm);
    view_.WindowMode(push::Mode::form);
    if (view && *view != kShowRecording) view_.Post(*view);
  }
  // Browser discovery, the backend and the helper's target listing take time: off the UI thread.
  auto self = shared_from_this();
  spawnTask("restore-page", [self, signedIn] {
    self->pushPageLists(signedIn);
    // An empty project list opens the wizard; the bar stays in front while recording.
    if (self->st_.current()) self->view_.Post(kShowRecording);
  });
}

}  // namespace tavro::app
