// The page bindings (everything the page may call), the shell's tray call-backs and the
// sign-in, sign-out and preference operations behind them.
#include <cmath>

#include <fmt/format.h>

#include "app/core.h"
#include "applog/applog.h"
#include "base/format.h"
#include "base/task.h"
#include "platform/autostart.h"
#include "platform/keychain.h"
#include "platform/process.h"
#include "screencast/screencast.h"
#include "settings/config.h"
#include "settings/prefs.h"
#include "shell/geometry.h"

namespace tavro::app {

using pavu::desktop::MakeBinding;

std::shared_ptr<Core> Core::New(std::shared_ptr<Page> page, config::Config backend, pavu::desktop::Config cfg,
                                Services svc) {
  return std::shared_ptr<Core>(new Core(std::move(page), std::move(backend), std::move(cfg), std::move(svc)));
}

Core::Core(std::shared_ptr<Page> page, config::Config backend, pavu::desktop::Config cfg, Services svc)
    : page_(std::move(page)), view_(page_), backend_(std::move(backend)) {
  st_.cfg = std::move(cfg);
  st_.svc = std::move(svc);
}

void Core::adoptClient(std::shared_ptr<backend::Client> c) {
  {
    std::lock_guard lock(st_.mu);
    st_.bk = std::move(c);
    st_.signedI = true;
  }
  uploads().Wake();  // queued recordings that waited for a token
}

void Core::wireWebview() {
  // The page lives inside the Core, so its bindings hold a plain pointer back (no cycle).
  Core* self = this;
  Page& p = *page_;
  auto bind = [&](const char* name, pavu::desktop::Binding b) { (void)p.Bind(name, std::move(b)); };
  // Bindings that wait on the network, the credential store or a child process never run on
  // the UI thread: each call gets a task of its own, or the session lane where order matters.
  auto task = [](std::string name) -> pavu::desktop::Runner {
    return [name = std::move(name)](std::function<void()> job) { spawnTask(name, std::move(job)); };
  };
  pavu::desktop::Runner lane = [self](std::function<void()> job) {
    if (!self->sessionLane_.Post(std::move(job))) applog::Printf("session lane full; a page call was refused");
  };
  using pavu::desktop::MakeAsyncBinding;

  bind("tavroSignIn", MakeAsyncBinding(task("bind-signin"), [self](std::string token) { return self->tavroSignIn(token); }));
  bind("tavroStartSession",
       MakeAsyncBinding(lane, [self](std::string scenario, std::string target, std::string mode, std::string appURL,
                                     std::string diagnostics, std::string mic) {
         return self->tavroStartSession(scenario, target, mode, appURL, diagnostics, mic);
       }));
  bind("tavroSelectProject",
       MakeAsyncBinding(task("bind-scenarios"), [self](std::string projectID) { self->pushScenariosFor(projectID); }));
  bind("tavroCreateScenario", MakeAsyncBinding(task("bind-scenario"), [self](std::string projectID, std::string name) {
         return self->tavroCreateScenario(projectID, name);
       }));
  bind("tavroCreateProject", MakeAsyncBinding(task("bind-project"), [self](std::string name, std::string description) {
         return self->tavroCreateProject(name, description);
       }));
  bind("tavroConfirm", MakeBinding([self](std::string title, std::string message, std::string label) {
         return self->st_.svc.shell.confirm(title, message, label);
       }));
  bind("tavroHideWindow", MakeBinding([self] { self->st_.svc.shell.putAwayWindow(self->st_.cfg.Title); }));
  // The page names the chosen target with the countdown, so that it shows on that monitor.
  bind("tavroCountdownMode", MakeBinding([self](bool on, std::vector<std::string> target) {
         if (on && !target.empty()) self->aimAtTarget(target.front());
         self->setWindowMode(on ? shell::WindowCountdown : shell::WindowForm);
       }));
  bind("tavroStop", MakeBinding([self] { self->startStopTask(); }));
  bind("tavroPause", MakeAsyncBinding(lane, [self] { return self->tavroPause(); }));
  bind("tavroResume", MakeAsyncBinding(lane, [self] { return self->tavroResume(); }));
  bind("tavroRestart", MakeAsyncBinding(lane, [self] { return self->tavroRestart(); }));
  bind("tavroDelete", MakeAsyncBinding(lane, [self] { return self->tavroDelete(); }));
  bind("tavroScreenshot", MakeAsyncBinding(lane, [self] { return self->tavroScreenshot(); }));
  bind("tavroMarker", MakeAsyncBinding(lane, [self] { return self->tavroMarker(); }));
  bind("tavroOnboardingDone", MakeAsyncBinding(task("bind-onboarding"), [self] { return self->tavroOnboardingDone(); }));
  bind("tavroQuitRelaunch", MakeBinding([self] {
         applog::Printf("onboarding \u2192 Quit & Relaunch");
         self->endDiagnostics();
         self->st_.svc.shell.relaunch();
       }));
  bind("tavroPermissions", MakeBinding([] {
         return std::map<std::string, bool>{
             {"screen", screencast::ScreenAccessGranted()}, {"mic", true}, {"micUndecided", false}};
       }));
  bind("tavroGrantScreen", MakeBinding([self] { self->tavroGrantScreen(); }));
  bind("tavroDragWindow", MakeBinding([self] { self->st_.svc.shell.dragMove(self->st_.cfg.Title); }));
  bind("tavroCapsuleRect", MakeBinding([self](double x, double y, double w, double h) {
         auto px = [](double v) { return static_cast<int>(std::lround(v)); };
         self->st_.svc.shell.setCapsuleRegion(self->st_.cfg.Title, px(x), px(y), px(w), px(h));
       }));
  bind("tavroGrantMic", MakeBinding([] {}));
  bind("tavroAccountInfo", MakeBinding([self] { return self->tavroAccountInfo(); }));
  bind("tavroSignInBrowser", MakeAsyncBinding(task("bind-signin-web"), [self] { return self->tavroSignInBrowser(); }));
  bind("tavroCancelSignIn", MakeBinding([self] { self->tavroCancelSignIn(); }));
  bind("tavroSignOut", MakeAsyncBinding(task("bind-signout"), [self] { return self->tavroSignOut(); }));
  bind("tavroShouldShowWarning", MakeBinding([self] { return self->tavroShouldShowWarning(); }));
  bind("tavroSetSkipWarning", MakeBinding([self](bool skip) { return self->tavroSetSkipWarning(skip); }));
  bind("tavroRecordSystemSound", MakeBinding([self] { return self->tavroRecordSystemSound(); }));
  bind("tavroSetRecordSystemSound", MakeBinding([self](bool on) { return self->tavroSetRecordSystemSound(on); }));
  bind("tavroRetryUploads", MakeBinding([self] { return self->tavroRetryUploads(); }));
  bind("tavroOpenReview", MakeBinding([self](std::string id) { return self->tavroOpenReview(id); }));
  bind("tavroShortcutKeys", MakeBinding([self] {
         std::map<std::string, std::string> out;
         for (int i = 0; i < shell::kControlCount; ++i) {
           out[shell::ControlKey(static_cast<shell::Control>(i))] = self->shortcutKeys_[i];
         }
         return out;
       }));
  bind("tavroShowClicks", MakeBinding([] {
         const Result<prefs::Prefs> p = prefs::Load();
         return !p || p->ShowClicks;
       }));
  bind("tavroSetShowClicks", MakeBinding([](bool on) -> Result<void> {
         prefs::Prefs p = TRY(prefs::Load());
         p.ShowClicks = on;
         return prefs::Save(p);
       }));
  bind("tavroStartAtLogin", MakeBinding([] { return platform::autostart::Enabled(); }));
  bind("tavroSetStartAtLogin", MakeBinding([](bool on) { return platform::autostart::Set(on, executablePath()); }));

  view_.BrowserAvailable(st_.svc.findBrowser().has_value());

  bool signedIn = false;
  const Clock::time_point now = st_.svc.now();
  {
    std::lock_guard lock(st_.mu);
    signedIn = st_.signedI;
    st_.lastTargetProbe = now;
  }
  auto shared = shared_from_this();
  if (signedIn) spawnTask("push-projects", [shared] { shared->pushProjects(); });
  spawnTask("push-targets", [shared] { shared->pushTargets(); });
}

void Core::installShell() {
  // The tray keeps its call-backs for the whole run; they reach the Core while it exists.
  auto call = [w = weak_from_this()](void (Core::*fn)()) {
    return [w, fn] {
      if (auto self = w.lock()) (self.get()->*fn)();
    };
  };
  // The tray shows the shortcuts in force, so they are settled first.
  if (st_.svc.shell.setShortcutKeys) {
    shell::ShortcutKeys keys = shell::DefaultShortcutKeys();
    for (const auto& [name, text] : config::ShortcutsFromFile()) {
      bool known = false;
      for (int i = 0; i < shell::kControlCount; ++i) {
        if (name != shell::ControlKey(static_cast<shell::Control>(i))) continue;
        keys[i] = text;
        known = true;
      }
      if (!known) applog::Printf("config: no control is named \"{}\" in \"shortcuts\"; ignored", name);
    }
    shortcutKeys_ = st_.svc.shell.setShortcutKeys(keys);
  }
  st_.svc.shell.setupTray(st_.cfg.Title, st_.cfg.Version, call(&Core::trayNewSession), call(&Core::traySettings),
                          call(&Core::trayViewLogs), call(&Core::trayQuit));
  if (st_.svc.shell.setControlAction) {
    // Pause/resume, screenshot and finish press the bar's own button, so that the page shows
    // what it shows for a click and the same binding runs; the page ignores a press while its
    // button is disabled or the bar is not shown. The marker has no button: its binding runs.
    auto press = [w = weak_from_this()](push::Button button) {
      return [w, button] {
        if (auto self = w.lock()) self->view_.PressControl(button);
      };
    };
    st_.svc.shell.setControlAction(shell::Control::PauseResume, press(push::Button::pauseResume));
    st_.svc.shell.setControlAction(shell::Control::Screenshot, press(push::Button::screenshot));
    st_.svc.shell.setControlAction(shell::Control::Finish, press(push::Button::finish));
    st_.svc.shell.setControlAction(shell::Control::Marker, [w = weak_from_this()] {
      if (auto self = w.lock()) (void)self->tavroMarker();
    });
  }
  st_.svc.shell.makeFloating(st_.cfg.Title);
}

Result<void> Core::tavroSignIn(const std::string& token) {
  auto client = backend::NewClient(backend_.BackendURL, token);
  if (auto me = client->Me(); !me) return Wrap("invalid token ({})", me.error());
  if (auto r = st_.svc.tokenSet(token); !r) return Wrap("could not store token: {}", r.error());
  adoptClient(client);
  view_.Show(push::View::setup);
  pushProjects();
  pushTargets();
  return Ok();
}

namespace {

// Stores the e-mail in the preferences; load and save errors are ignored.
void rememberEmail(const std::string& email) {
  if (auto p = prefs::Load()) {
    p->Email = email;
    (void)prefs::Save(*p);
  }
}

}  // namespace

Result<std::string> Core::tavroSignInBrowser() {
  ++signInsWaiting_;
  struct Ended {
    std::atomic<int>& n;
    ~Ended() { --n; }
  } ended{signInsWaiting_};
  std::stop_source mine;
  {
    // A new sign-in replaces one still waiting (the page may have been reloaded meanwhile).
    std::lock_guard lock(signInMu_);
    signInStop_.request_stop();
    signInStop_ = mine;
  }
  auto signedIn = TRY(st_.svc.signInWithBrowser(mine.get_token(), backend_.BackendURL));
  if (auto r = st_.svc.tokenSet(signedIn.Token); !r) return Wrap("could not store token: {}", r.error());
  std::string email = signedIn.Email;
  rememberEmail(email);
  auto client = backend::NewClient(backend_.BackendURL, signedIn.Token);
  if (email.empty()) {
    if (auto me = client->Me()) {
      email = me->Email;
      rememberEmail(email);
    }
  }
  adoptClient(client);
  pushProjects();
  pushTargets();
  return email;
}

void Core::tavroCancelSignIn() {
  std::lock_guard lock(signInMu_);
  if (!signInStop_.stop_requested()) applog::Printf("browser sign-in cancelled");
  signInStop_.request_stop();
}

Result<void> Core::tavroSignOut() {
  if (auto r = st_.svc.tokenDelete(); !r && !Is(r.error(), platform::keychain::kNotFound)) {
    return Wrap("could not remove token: {}", r.error());
  }
  rememberEmail("");
  std::lock_guard lock(st_.mu);
  st_.bk.reset();
  st_.signedI = false;
  return Ok();
}

Result<void> Core::tavroOnboardingDone() {
  auto p = prefs::Load();
  if (!p) return Wrap("prefs: load: {}", p.error());
  p->OnboardingComplete = true;
  if (auto r = prefs::Save(*p); !r) return Wrap("prefs: save: {}", r.error());
  bool signedIn = false;
  {
    std::lock_guard lock(st_.mu);
    st_.onboardingDone = true;
    signedIn = st_.signedI;
  }
  if (signedIn) {
    view_.Show(push::View::setup);
    pushProjects();
    pushTargets();
  } else {
    view_.Show(push::View::onboarding);
  }
  return Ok();
}

Result<void> Core::tavroCreateProject(const std::string& name, const std::string& description) {
  auto bk = st_.client();
  if (!bk) return Error("not signed in");
  auto p = bk->CreateProject(name, description);
  if (!p) return Wrap("create project: {}", p.error());
  view_.AddProject({p->ID, p->Name});
  return Ok();
}

Result<void> Core::tavroCreateScenario(const std::string& projectID, const std::string& name) {
  auto bk = st_.client();
  if (!bk) return Error("not signed in");
  if (projectID.empty()) return Error("no project selected");
  auto s = bk->CreateScenario(projectID, name);
  if (!s) return Wrap("create scenario: {}", s.error());
  view_.AddScenario({s->ID, s->Name});
  return Ok();
}

bool Core::tavroShouldShowWarning() {
  auto p = prefs::Load();
  return !p || prefs::ShouldShowRecordWarning(*p);
}

bool Core::tavroRecordSystemSound() {
  auto p = prefs::Load();
  return p && p->RecordSystemSound;
}

Result<void> Core::tavroSetRecordSystemSound(bool on) {
  auto p = prefs::Load();
  if (!p) return Wrap("prefs: load: {}", p.error());
  p->RecordSystemSound = on;
  if (auto r = prefs::Save(*p); !r) return Wrap("prefs: save: {}", r.error());
  return Ok();
}

Result<void> Core::tavroSetSkipWarning(bool skip) {
  auto p = prefs::Load();
  if (!p) return Wrap("prefs: load: {}", p.error());
  p->SkipRecordWarning = skip;
  if (auto r = prefs::Save(*p); !r) return Wrap("prefs: save: {}", r.error());
  return Ok();
}

std::map<std::string, std::string> Core::tavroAccountInfo() {
  bool signedIn = false;
  {
    std::lock_guard lock(st_.mu);
    signedIn = st_.signedI;
  }
  auto p = prefs::Load();
  return {{"state", signedIn ? "in" : "out"}, {"email", p ? p->Email : ""}};
}

namespace {
// The desktop's dialog waits for the user; the helper gives up after five minutes.
constexpr auto kGrantScreenLimit = std::chrono::seconds(310);
}  // namespace

void Core::tavroGrantScreen() {
  applog::Printf("grant screen: opening Privacy pane + helper probe");
  const Clock::time_point now = st_.svc.now();
  {
    std::lock_guard lock(st_.mu);
    st_.lastTargetProbe = now;
  }
  auto self = shared_from_this();
  if (screencast::ChooseCapturePath() == screencast::CapturePath::kPortal) {
    // On Wayland the grant is the desktop's own share dialog: the helper asks for the screen
    // once and keeps the restore token; the onboarding's refresh then shows the row granted.
    spawnTask("grant-screen", [self] {
      const std::string helper = helperBinaryPath();
      auto run = platform::RunWithDeadline(helper, {"grant-screen"}, kGrantScreenLimit);
      if (!run) {
        applog::Printf("grant screen: {}", run.error().Message());
      } else if (!run->status.Success()) {
        applog::Printf("grant screen: {} {}", run->status.String(), run->stderrText);
      } else {
        applog::Printf("grant screen: the desktop granted screen sharing");
      }
      self->pushTargets();
    });
    return;
  }
  spawnTask("push-targets", [self] { self->pushTargets(); });
}

void Core::trayNewSession() {
  bool signedIn = false;
  bool recording = false;
  {
    std::lock_guard lock(st_.mu);
    signedIn = st_.signedI;
    recording = st_.cur != nullptr;
  }
  if (recording) {
    view_.Show(push::View::recording);
    return;
  }
  setWindowMode(shell::WindowForm);
  view_.WindowMode(push::Mode::form);
  // The view goes to the page before the window shows, so the window never shows the one before.
  view_.Show(signedIn ? push::View::setup : push::View::signin);
  st_.svc.shell.raiseWindow(st_.cfg.Title);
  if (signedIn) {
    pushProjects();
    pushTargets();
  }
}

void Core::showOnHandOver() {
  spawnTask("hand-over-show", [self = shared_from_this()] {
    self->trayNewSession();
    // The tray's item leaves a recording's bar where it is; the user who started the program
    // again is looking for it.
    if (self->st_.current()) self->st_.svc.shell.raiseWindow(self->st_.cfg.Title);
  });
}

void Core::traySettings() {
  if (!st_.current()) {
    setWindowMode(shell::WindowForm);
    view_.WindowMode(push::Mode::form);
  }
  view_.Show(push::View::onboarding);
  st_.svc.shell.raiseWindow(st_.cfg.Title);
}

void Core::trayViewLogs() { (void)st_.svc.open(applog::LogDir()); }

void Core::trayQuit() {
  applog::Printf("tray \u2192 Quit");
  endDiagnostics();
  st_.svc.exit(0);
}

void Core::endDiagnostics() {
  if (auto s = st_.current(); s && s->diagCapture) s->diagCapture->Stop();
}

}  // namespace tavro::app
