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

// The Core has to be owned by a shared_ptr: installShell, tavroGrantScreen and showOnHandOver take
// weak or shared references to it from itself.
std::shared_ptr<Core> Core::New(std::shared_ptr<Page> page, config::Config backend, pavu::desktop::Config cfg,
                                Services svc) {
  return std::shared_ptr<Core>(new Core(std::move(page), std::move(backend), std::move(cfg), std::move(svc)));
}

namespace {

// Runs while the Core's base is being built, so it uses nothing of the Core. The state is filled
// before WindowShape receives it.
Parts makeParts(const std::shared_ptr<Page>& page, config::Config backend, pavu::desktop::Config cfg, Services svc) {
  auto st = std::make_shared<AppState>();
  st->cfg = std::move(cfg);
  st->svc = std::move(svc);
  auto window = std::make_shared<WindowShape>(st);
  return {st, std::make_shared<ViewMemory>(page), std::move(window),
          std::make_shared<const config::Config>(std::move(backend))};
}

}  // namespace

// The base is initialised before the members, so makeParts still sees page before it is moved into
// page_.
Core::Core(std::shared_ptr<Page> page, config::Config backend, pavu::desktop::Config cfg, Services svc)
    : Part(makeParts(page, std::move(backend), std::move(cfg), std::move(svc))), page_(std::move(page)) {
  // The order follows the constructor arguments: SignIn needs the pickers and uploads, and
  // PageRestore needs the pickers and SignIn.
  pickers_ = std::make_shared<Pickers>(parts_);
  uploads_ = std::make_shared<Uploads>(parts_);
  signIn_ = std::make_shared<SignIn>(parts_, pickers_, uploads_);
  restore_ = std::make_shared<PageRestore>(parts_, pickers_, signIn_);
  session_ = std::make_shared<SessionControl>(parts_, pickers_, uploads_);
  // Taken last, so that the counts include whatever references the parts hold to each other. Idle
  // compares against this baseline.
  resting_ = {pickers_.use_count(), uploads_.use_count(), signIn_.use_count(), restore_.use_count(),
              session_.use_count()};
}

// A background task that holds its own reference to a part, such as push-projects below, raises
// that part's count above the baseline until it ends. The answer is a snapshot, since another
// thread can take a reference right after it. A task that holds the Core alone does not change
// these five counts.
bool Core::Idle() const {
  const std::array<long, 5> now{pickers_.use_count(), uploads_.use_count(), signIn_.use_count(), restore_.use_count(),
                                session_.use_count()};
  return now == resting_;
}

void Core::wireWebview() {
  // The page lives inside the Core, so its bindings hold plain pointers back (no cycle).
  Core* self = this;
  // Raw pointers also keep the use counts at their baseline. A binding that captured one of these
  // shared pointers would hold its count up for as long as the binding exists, and Idle would not
  // return true again.
  SessionControl* session = session_.get();
  Pickers* pickers = pickers_.get();
  SignIn* signIn = signIn_.get();
  Uploads* uploads = uploads_.get();
  Page& p = *page_;
  auto bind = [&](const char* name, pavu::desktop::Binding b) { (void)p.Bind(name, std::move(b)); };
  // Bindings that wait on the network, the credential store or a child process never run on
  // the UI thread: each call gets a task of its own, or the session lane where order matters.
  auto task = [](std::string name) -> pavu::desktop::Runner {
    // Each call gets its own task, so two calls of the same binding can overlap. The name is
    // copied for every call because the runner is used again.
    return [name = std::move(name)](std::function<void()> job) { spawnTask(name, std::move(job)); };
  };
  // Start, pause, resume, restart, delete, screenshot and marker calls from the page all go
  // through this one lane.
  pavu::desktop::Runner lane = [session](std::function<void()> job) { session->post(std::move(job)); };
  using pavu::desktop::MakeAsyncBinding;

  bind("tavroSignIn",
       MakeAsyncBinding(task("bind-signin"), [signIn](std::string token) { return signIn->tavroSignIn(token); }));
  bind("tavroStartSession",
       MakeAsyncBinding(lane, [session](std::string scenario, std::string target, std::string mode, std::string appURL,
                                        std::string diagnostics, std::string mic) {
         return session->tavroStartSession(scenario, target, mode, appURL, diagnostics, mic);
       }));
  // The lambda returns nothing, so the page's call yields no scenarios as its result; they are
  // left to pushScenariosFor.
  bind("tavroSelectProject", MakeAsyncBinding(task("bind-scenarios"), [pickers](std::string projectID) {
         pickers->pushScenariosFor(projectID);
       }));
  bind("tavroCreateScenario",
       MakeAsyncBinding(task("bind-scenario"), [pickers](std::string projectID, std::string name) {
         return pickers->tavroCreateScenario(projectID, name);
       }));
  bind("tavroCreateProject",
       MakeAsyncBinding(task("bind-project"), [pickers](std::string name, std::string description) {
         return pickers->tavroCreateProject(name, description);
       }));
  bind("tavroConfirm", MakeBinding([self](std::string title, std::string message, std::string label) {
         return self->st_.svc.shell.confirm(title, message, label);
       }));
  bind("tavroHideWindow", MakeBinding([self] { self->st_.svc.shell.putAwayWindow(self->st_.cfg.Title); }));
  // The page names the chosen target with the countdown, so that it shows on that monitor.
  bind("tavroCountdownMode", MakeBinding([self, pickers](bool on, std::vector<std::string> target) {
         // The aim is set before the mode changes, so that the countdown already has its monitor.
         // Only the first element counts; an empty list leaves the earlier aim, and switching the
         // countdown off ignores the target.
         if (on && !target.empty()) pickers->aimAtTarget(target.front());
         self->setWindowMode(on ? shell::WindowCountdown : shell::WindowForm);
       }));
  // Unlike the other session controls this one is not posted to the lane, so the call does not
  // queue behind jobs already waiting there.
  bind("tavroStop", MakeBinding([session] { session->startStopTask(); }));
  bind("tavroPause", MakeAsyncBinding(lane, [session] { return session->tavroPause(); }));
  bind("tavroResume", MakeAsyncBinding(lane, [session] { return session->tavroResume(); }));
  bind("tavroRestart", MakeAsyncBinding(lane, [session] { return session->tavroRestart(); }));
  bind("tavroDelete", MakeAsyncBinding(lane, [session] { return session->tavroDelete(); }));
  bind("tavroScreenshot", MakeAsyncBinding(lane, [session] { return session->tavroScreenshot(); }));
  bind("tavroMarker", MakeAsyncBinding(lane, [session] { return session->tavroMarker(); }));
  bind("tavroOnboardingDone", MakeAsyncBinding(task("bind-onboarding"), [self] { return self->tavroOnboardingDone(); }));
  bind("tavroQuitRelaunch", MakeBinding([self] {
         applog::Printf("onboarding \u2192 Quit & Relaunch");
         // The diagnostics capture is stopped first, since nothing after relaunch can be counted
         // on to run.
         self->endDiagnostics();
         self->st_.svc.shell.relaunch();
       }));
  // Only the screen entry is looked up. The two microphone entries are constants, and
  // tavroGrantMic below is accordingly an empty call.
  bind("tavroPermissions", MakeBinding([] {
         return std::map<std::string, bool>{
             {"screen", screencast::ScreenAccessGranted()}, {"mic", true}, {"micUndecided", false}};
       }));
  bind("tavroGrantScreen", MakeBinding([self] { self->tavroGrantScreen(); }));
  bind("tavroDragWindow", MakeBinding([self] { self->st_.svc.shell.dragMove(self->st_.cfg.Title); }));
  bind("tavroCapsuleRect", MakeBinding([self](double x, double y, double w, double h) {
         // The page sends fractions. Each value is rounded by itself to the nearest integer,
         // halves away from zero: x 10.5 with w 20.5 becomes 11 and 21.
         auto px = [](double v) { return static_cast<int>(std::lround(v)); };
         self->st_.svc.shell.setCapsuleRegion(self->st_.cfg.Title, px(x), px(y), px(w), px(h));
       }));
  bind("tavroGrantMic", MakeBinding([] {}));
  bind("tavroAccountInfo", MakeBinding([self] { return self->tavroAccountInfo(); }));
  bind("tavroSignInBrowser",
       MakeAsyncBinding(task("bind-signin-web"), [signIn] { return signIn->tavroSignInBrowser(); }));
  bind("tavroCancelSignIn", MakeBinding([signIn] { signIn->tavroCancelSignIn(); }));
  bind("tavroSignOut", MakeAsyncBinding(task("bind-signout"), [signIn] { return signIn->tavroSignOut(); }));
  bind("tavroShouldShowWarning", MakeBinding([self] { return self->tavroShouldShowWarning(); }));
  bind("tavroSetSkipWarning", MakeBinding([self](bool skip) { return self->tavroSetSkipWarning(skip); }));
  bind("tavroRecordSystemSound", MakeBinding([self] { return self->tavroRecordSystemSound(); }));
  bind("tavroSetRecordSystemSound", MakeBinding([self](bool on) { return self->tavroSetRecordSystemSound(on); }));
  bind("tavroRetryUploads", MakeBinding([uploads] { return uploads->tavroRetryUploads(); }));
  bind("tavroOpenReview", MakeBinding([uploads](std::string id) { return uploads->tavroOpenReview(id); }));
  bind("tavroShortcutKeys", MakeBinding([self] {
         // Read through self at call time, so the page gets the keys that installShell stored even
         // if that happened after the binding was made.
         std::map<std::string, std::string> out;
         for (int i = 0; i < shell::kControlCount; ++i) {
           out[shell::ControlKey(static_cast<shell::Control>(i))] = self->shortcutKeys_[i];
         }
         return out;
       }));
  bind("tavroShowClicks", MakeBinding([] {
         const Result<prefs::Prefs> p = prefs::Load();
         // Preferences that cannot be loaded count as showing clicks.
         return !p || p->ShowClicks;
       }));
  bind("tavroSetShowClicks", MakeBinding([](bool on) -> Result<void> {
         // TRY leaves the lambda with the load error, so nothing is saved over preferences that
         // could not be read. Loading first also keeps the other preferences as they are.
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
    // The flag is copied and the probe time stamped under the lock, but the tasks start after it
    // is released. The stamp belongs to the push-targets task started below.
    std::lock_guard lock(st_.mu);
    signedIn = st_.signedI;
    st_.lastTargetProbe = now;
  }
  // The task owns a reference to the pickers, so they outlive the task even if the Core goes
  // first.
  if (signedIn) spawnTask("push-projects", [p = pickers_] { p->pushProjects(); });
  spawnTask("push-targets", [p = pickers_] { p->pushTargets(); });
}

// Call it after New has returned: inside the constructor weak_from_this would be empty and the
// call-backs would do nothing.
void Core::installShell() {
  // The tray keeps its call-backs for the whole run; they reach the Core while it exists.
  auto call = [w = weak_from_this()](void (Core::*fn)()) {
    // The lock holds the Core alive until the call-back returns; once the Core is gone the
    // call-back does nothing.
    return [w, fn] {
      if (auto self = w.lock()) (self.get()->*fn)();
    };
  };
  // The tray shows the shortcuts in force, so they are settled first.
  if (st_.svc.shell.setShortcutKeys) {
    // The defaults are the base and the file replaces single entries, so a control the file does
    // not name keeps its default.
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
    // What the shell returns is kept, not what was asked for, and tavroShortcutKeys passes exactly
    // this on to the page. Without the service shortcutKeys_ is left untouched.
    shortcutKeys_ = st_.svc.shell.setShortcutKeys(keys);
  }
  st_.svc.shell.setupTray(st_.cfg.Title, st_.cfg.Version, call(&Core::trayNewSession), call(&Core::traySettings),
                          call(&Core::trayViewLogs), call(&Core::trayQuit));
  // This service is optional, like setShortcutKeys above, so it is tested before use; setupTray
  // and makeFloating are called without a test and must be set.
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
    // No page call is waiting for this result, so it is dropped.
    st_.svc.shell.setControlAction(shell::Control::Marker, [w = weak_from_this()] {
      if (auto self = w.lock()) (void)self->session().tavroMarker();
    });
  }
  st_.svc.shell.makeFloating(st_.cfg.Title);
}

// The preference is saved before the state in memory changes. If loading or saving fails,
// onboardingDone stays as it was, the view does not move and the page gets the error.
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
  // The pushes run inline, because the binding already gave this call a task of its own. A
  // signed-out user is shown the onboarding view instead.
  if (signedIn) {
    view_.Show(push::View::setup);
    pickers_->pushProjects();
    pickers_->pushTargets();
  } else {
    view_.Show(push::View::onboarding);
  }
  return Ok();
}

// When the preferences cannot be loaded the warning is shown, so a read error does not silence it.
bool Core::tavroShouldShowWarning() {
  auto p = prefs::Load();
  return !p || prefs::ShouldShowRecordWarning(*p);
}

// Here a load error means off, the opposite of the click rings and the warning: system sound is
// recorded only on a stored yes.
bool Core::tavroRecordSystemSound() {
  auto p = prefs::Load();
  return p && p->RecordSystemSound;
}

// Nothing is cached in the Core: the getter above loads the preferences again on each call, so a
// successful save is all that is needed.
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

// The state comes from memory and the email from the preferences, so an answer of "out" can still
// carry an email. A failed load gives an empty one.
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

// Returns at once on both paths; the helper run and the target push happen on a task that holds
// the Core alive.
void Core::tavroGrantScreen() {
  applog::Printf("grant screen: opening Privacy pane + helper probe");
  const Clock::time_point now = st_.svc.now();
  {
    std::lock_guard lock(st_.mu);
    // Stamped before the task starts, so the state already counts this probe while the dialog may
    // still be open.
    st_.lastTargetProbe = now;
  }
  auto self = shared_from_this();
  if (screencast::ChooseCapturePath() == screencast::CapturePath::kPortal) {
    // On Wayland the grant is the desktop's own share dialog: the helper asks for the screen
    // once and keeps the restore token; the onboarding's refresh then shows the row granted.
    spawnTask("grant-screen", [self] {
      const std::string helper = helperBinaryPath();
      // The limit is 310 seconds against the helper's own 300, which leaves it ten seconds to give
      // up by itself and report why before the deadline ends it.
      auto run = platform::RunWithDeadline(helper, {"grant-screen"}, kGrantScreenLimit);
      if (!run) {
        // Three outcomes are told apart: no finished run to judge, a run that ended with a failure
        // status and its error text, and success.
        applog::Printf("grant screen: {}", run.error().Message());
      } else if (!run->status.Success()) {
        applog::Printf("grant screen: {} {}", run->status.String(), run->stderrText);
      } else {
        applog::Printf("grant screen: the desktop granted screen sharing");
      }
      // Pushed whatever the outcome, and only after the helper has finished, so the listing
      // reflects the user's answer.
      self->pickers_->pushTargets();
    });
    return;
  }
  // Off the portal path no dialog has to be waited for, so listing the targets again is enough.
  spawnTask("push-targets", [self] { self->pickers_->pushTargets(); });
}

void Core::trayNewSession() {
  bool signedIn = false;
  bool recording = false;
  {
    // Both flags are read under one lock, so they describe the same moment; the window and page
    // calls run after it is released.
    std::lock_guard lock(st_.mu);
    signedIn = st_.signedI;
    recording = st_.cur != nullptr;
  }
  if (recording) {
    // During a recording the window keeps its mode and is not raised; only the page's view is set.
    view_.Show(push::View::recording);
    return;
  }
  // The first call shapes the window and the second tells the page, so the two have to name the
  // same mode.
  setWindowMode(shell::WindowForm);
  view_.WindowMode(push::Mode::form);
  // The view goes to the page before the window shows, so the window never shows the one before.
  view_.Show(signedIn ? push::View::setup : push::View::signin);
  st_.svc.shell.raiseWindow(st_.cfg.Title);
  if (signedIn) {
    pickers_->pushProjects();
    pickers_->pushTargets();
  }
}

void Core::showOnHandOver() {
  // The task holds a shared reference, so the Core cannot go away between showing the view and
  // raising the window.
  spawnTask("hand-over-show", [self = shared_from_this()] {
    self->trayNewSession();
    // The tray's item leaves a recording's bar where it is; the user who started the program
    // again is looking for it.
    if (self->st_.current()) self->st_.svc.shell.raiseWindow(self->st_.cfg.Title);
  });
}

// With a session current the window mode stays as it is, and only the view changes before the
// window is raised.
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
  // Stopped before exit, because the process may end inside that call.
  endDiagnostics();
  st_.svc.exit(0);
}

// Does nothing without a current session or when that session has no diagnostics capture, so the
// quit and relaunch paths call it unconditionally.
void Core::endDiagnostics() {
  if (auto s = st_.current(); s && s->diagCapture) s->diagCapture->Stop();
}

}  // namespace tavro::app
