// The page bindings as the page calls them (JSON arguments in, settlement out), preferences,
// and the tray's call-backs.
#include <filesystem>
#include <thread>

#include "applog/applog.h"
#include "app/state.h"
#include "fixture.h"
#include "settings/prefs.h"
#include "support/test_env.h"

namespace tavro::testing {
namespace {

using namespace app::push;

// Calls the page bindings by name with JSON arguments and checks what comes back on three paths:
// the settlement, the pushes recorded by the page, and the shell calls recorded in rec. Hooks in
// svc are replaced before MakeCore builds the core that is to use them, and the bindings are wired
// before the page calls them. Some effects arrive on tasks of their own, so the tests wait for
// those pushes instead of reading them at once. The predicate here makes such a wait pass over a
// Projects push with an empty list.
bool listed(const Projects& p) { return !p.list.empty(); }

using Bindings = PrefsCoreFixture;

TEST_F(Bindings, WiringBindsEveryBindingInOrderAndTellsWhetherABrowserExists) {
  core->wireWebview();
  // The whole list is compared, so a binding that is added, removed or moved must be changed here
  // at the same position.
  EXPECT_EQ(page->BindingNames(),
            (std::vector<std::string>{
                "tavroSignIn", "tavroStartSession", "tavroSelectProject", "tavroCreateScenario", "tavroCreateProject",
                "tavroConfirm", "tavroHideWindow", "tavroCountdownMode", "tavroStop", "tavroPause", "tavroResume",
                "tavroRestart", "tavroDelete", "tavroScreenshot", "tavroMarker", "tavroOnboardingDone",
                "tavroQuitRelaunch", "tavroPermissions", "tavroGrantScreen", "tavroDragWindow", "tavroCapsuleRect",
                "tavroGrantMic", "tavroAccountInfo", "tavroSignInBrowser", "tavroCancelSignIn", "tavroSignOut",
                "tavroShouldShowWarning",
                "tavroSetSkipWarning", "tavroRecordSystemSound", "tavroSetRecordSystemSound", "tavroRetryUploads",
                "tavroOpenReview", "tavroShortcutKeys", "tavroShowClicks", "tavroSetShowClicks", "tavroStartAtLogin",
                "tavroSetStartAtLogin"}));
  // Browser availability has to be the very first push, ahead of whatever the start-up tasks send.
  EXPECT_EQ(page->Pushes().front(), BrowserAvailable{false});
  // Signed in: projects and targets follow on tasks of their own.
  EXPECT_TRUE(page->WaitFor<Projects>(10s, listed));
  EXPECT_TRUE(page->WaitFor<Targets>());

  svc.findBrowser = []() -> Result<std::string> { return std::string("/usr/bin/chromium"); };
  // A fresh page starts without the pushes of the first core, which would otherwise satisfy the
  // checks below.
  page = std::make_shared<RecordingPage>();
  MakeCore();
  core->wireWebview();
  EXPECT_EQ(page->Pushes().front(), BrowserAvailable{true});
  // Signed out: only the targets.
  EXPECT_TRUE(page->WaitFor<Targets>());
  // Absence cannot be waited for, so a stray Projects push gets 100 ms to show up before the look
  // without waiting.
  std::this_thread::sleep_for(100ms);
  EXPECT_FALSE(page->WaitFor<Projects>(0ms));
}

TEST_F(Bindings, SimpleBindingsReachTheShellAndAnswerThePage) {
  Wire();
  // json is the exact settlement text. An empty shell means that the call must not reach the
  // shell.
  struct Case {
    std::string name, args, json, shell;
  };
  // The capsule row also pins down rounding to the nearest whole number: 10.4 becomes 10 and 20.6
  // becomes 21.
  for (const auto& c : std::vector<Case>{
           {"tavroPermissions", "[]", R"({"mic":true,"micUndecided":false,"screen":true})", ""},
           {"tavroConfirm", R"(["Delete?","Really?","Delete"])", "true", "confirm Delete?"},
           {"tavroHideWindow", "[]", "null", "put away"},
           {"tavroCountdownMode", "[true]", "null", "mode 1"},
           {"tavroCountdownMode", "[false]", "null", "mode 0"},
           {"tavroDragWindow", "[]", "null", "drag"},
           {"tavroCapsuleRect", "[10.4,20.6,300,48]", "null", "capsule 10,21,300,48"},
           {"tavroGrantMic", "[]", "null", ""},
           {"tavroStop", "[]", "null", ""},
       }) {
    SCOPED_TRACE(c.name + c.args);
    // The record grows over all rows, so each row is measured against the count just before its
    // own call.
    const auto before = rec->get(rec->shell).size();
    auto r = page->Call(c.name, c.args);
    EXPECT_TRUE(r.ok);
    EXPECT_EQ(r.json, c.json);
    auto shell = rec->get(rec->shell);
    if (c.shell.empty()) {
      // The stop goes on in its own task after the call has settled, so its row makes no claim
      // about the shell count.
      if (c.name != "tavroStop") {
        EXPECT_EQ(shell.size(), before);
      }
    } else {
      // Fatal on a mismatch, so that back() is not reached on an empty record.
      ASSERT_EQ(shell.size(), before + 1);
      EXPECT_EQ(shell.back(), c.shell);
    }
  }
  // The stop with no recording fails on its own task.
  EXPECT_TRUE(page->WaitPush(StopFailed{"no active recording"}));
  // An argument of the wrong JSON type must reject the call rather than be converted to a flag.
  auto bad = page->Call("tavroCountdownMode", R"(["yes"])");
  EXPECT_FALSE(bad.ok);
}

TEST_F(Bindings, CreatingProjectsAndScenarios) {
  Wire();
  page->ClearPushes();
  EXPECT_EQ(page->Call("tavroCreateScenario", R"(["", "x"])").json, R"("no project selected")");
  EXPECT_TRUE(backend.RequestsTo("POST", "/api/app/projects").empty());
  EXPECT_TRUE(page->Call("tavroCreateScenario", R"(["p1", "Sign up"])").ok);
  EXPECT_TRUE(page->Call("tavroCreateProject", R"(["Shop", "the shop"])").ok);
  // The page gives only a name for a scenario, yet the request still carries a description, as an
  // empty string.
  EXPECT_EQ(backend.RequestsTo("POST", "/api/app/projects/p1/scenarios").at(0).Body,
            R"({"name":"Sign up","description":""})");
  EXPECT_EQ(backend.RequestsTo("POST", "/api/app/projects").back().Body, R"({"name":"Shop","description":"the shop"})");
  // The start-up pushes of wiring may come in between.
  EXPECT_EQ(page->All<AddScenario>(), (std::vector<AddScenario>{{{"s-new", "Sign \"up\""}}}));
  EXPECT_EQ(page->All<AddProject>(), (std::vector<AddProject>{{{"p-new", "New <project>"}}}));
  SignOutState();
  // The project id is empty here as well, so this answer shows that the sign-in check comes before
  // the project check.
  EXPECT_EQ(page->Call("tavroCreateScenario", R"(["", "x"])").json, R"("not signed in")");
  EXPECT_EQ(page->Call("tavroCreateProject", R"(["x", ""])").json, R"("not signed in")");
}

TEST_F(Bindings, WarningAndOnboardingPreferences) {
  Wire();
  EXPECT_EQ(page->Call("tavroShouldShowWarning").json, "true");
  EXPECT_TRUE(page->Call("tavroSetSkipWarning", "[true]").ok);
  EXPECT_EQ(page->Call("tavroShouldShowWarning").json, "false");

  SignOutState();
  page->ClearPushes();
  EXPECT_TRUE(page->Call("tavroOnboardingDone").ok);
  EXPECT_TRUE(prefs::Load()->OnboardingComplete);
  // Completion must be both saved to the preferences and set in the running core's state.
  EXPECT_TRUE(core->state().onboardingDone);
  // Pushes were cleared before the call, so this demands exactly one push, with no window mode
  // change beside it.
  EXPECT_EQ(page->Pushes(), (std::vector<Push>{Show{View::onboarding}}));

  // An unreadable preferences folder.
  prefs::SetDirFunc([]() -> Result<std::string> { return Error("no config folder"); });
  // When the preferences cannot be read, the warning is shown, although skipping it was saved
  // earlier in this test.
  EXPECT_EQ(page->Call("tavroShouldShowWarning").json, "true");
  auto r = page->Call("tavroSetSkipWarning", "[true]");
  EXPECT_FALSE(r.ok);
  // The settlement is JSON text, so an error message begins with a quote character before its
  // prefix.
  EXPECT_TRUE(r.json.starts_with("\"prefs: ")) << r.json;
  EXPECT_FALSE(page->Call("tavroOnboardingDone").ok);
  EXPECT_EQ(page->Call("tavroAccountInfo").json, R"({"email":"","state":"out"})");
}

// "Start at login" writes the autostart entry for this very program and removes it.
TEST_F(Bindings, StartAtLoginWritesAndRemovesTheAutostartEntry) {
  Wire();
  TempDir cfg;
  // Set before the first call, so the entry is written under the temporary folder and not in the
  // configuration of the user running the tests.
  ScopedEnv env("XDG_CONFIG_HOME", cfg.path().c_str());
  const std::string entry = cfg.path() + "/autostart/com.tolvane.TavroDesktop.desktop";
  EXPECT_EQ(page->Call("tavroStartAtLogin").json, "false");
  EXPECT_TRUE(page->Call("tavroSetStartAtLogin", "[true]").ok);
  EXPECT_EQ(page->Call("tavroStartAtLogin").json, "true");
  // The newlines on both sides make this match a whole line, so an argument after the program path
  // would fail the test.
  EXPECT_NE(ReadFile(entry).find("\nExec=" + app::executablePath() + "\n"), std::string::npos) << ReadFile(entry);
  EXPECT_TRUE(page->Call("tavroSetStartAtLogin", "[false]").ok);
  EXPECT_FALSE(Exists(entry));
  EXPECT_EQ(page->Call("tavroStartAtLogin").json, "false");
  // A file where the folder should be: the page gets the error.
  std::filesystem::remove_all(cfg.path() + "/autostart");
  WriteFile(cfg.path() + "/autostart", "");
  auto r = page->Call("tavroSetStartAtLogin", "[true]");
  EXPECT_FALSE(r.ok);
  EXPECT_TRUE(r.json.starts_with("\"autostart: ")) << r.json;
}

TEST_F(Bindings, TrayCallBacks) {
  std::function<void()> newSession, settings, viewLogs, quit;
  svc.shell.setupTray = [&](std::string name, std::string version, std::function<void()> a,
                            std::function<void()> b, std::function<void()> c, std::function<void()> d) {
    rec->add(rec->shell, "tray " + name + " " + version);
    newSession = a, settings = b, viewLogs = c, quit = d;
  };
  MakeCore();
  SignIn();
  core->installShell();
  EXPECT_EQ(rec->get(rec->shell), (std::vector<std::string>{"tray Tavro 0.1.12", "float"}));

  // Idle and signed in: the form, raised, with fresh pickers.
  page->ClearPushes();
  newSession();
  auto first = page->Pushes();
  // Fatal when there are fewer than two pushes, since begin() + 2 would then run past the end.
  // Only the first two are compared because the picker data comes in the same list.
  ASSERT_GE(first.size(), 2u);
  EXPECT_EQ(std::vector<Push>(first.begin(), first.begin() + 2),
            (std::vector<Push>{WindowMode{Mode::form}, Show{View::setup}}));
  // With no time to wait, the targets must already have been pushed.
  EXPECT_TRUE(page->WaitFor<Targets>(0ms));

  // During a recording: New Session only re-shows the recording; Settings keeps the mode.
  StartRecording();
  // The tray turns to recording on the helper's event task once the take is live.
  for (auto end = std::chrono::steady_clock::now() + 5s; std::chrono::steady_clock::now() < end;
       std::this_thread::sleep_for(10ms)) {
    // A new copy is taken on each pass because the event task may add to the record meanwhile.
    auto shell = rec->get(rec->shell);
    if (std::find(shell.begin(), shell.end(), "recording on") != shell.end()) break;
  }
  {
    // Other tasks write to this record, so it is cleared under its mutex. What remains afterwards
    // stems from the two call-backs below.
    std::lock_guard lock(rec->mu);
    rec->shell.clear();
  }
  page->ClearPushes();
  newSession();
  settings();
  EXPECT_EQ(page->All<Show>(), (std::vector<Show>{{View::recording}, {View::onboarding}}));
  // One raise for both call-backs together, and no mode call: the window keeps its recording form.
  EXPECT_EQ(rec->get(rec->shell), (std::vector<std::string>{"raise"}));
  // The recording is removed first, so that the next New Session meets an idle core and its answer
  // depends on sign-in alone.
  ASSERT_TRUE(core->session().tavroDelete());

  // Signed out: the sign-in view.
  {
    std::lock_guard lock(core->state().mu);
    // Only the flag is flipped, under the state's lock, without running a real sign-out and the
    // pushes that might come with it.
    core->state().signedI = false;
  }
  page->ClearPushes();
  newSession();
  EXPECT_EQ(page->PushesWithoutHelperReports(),
            (std::vector<Push>{WindowMode{Mode::form}, Show{View::signin}}));

  viewLogs();
  EXPECT_EQ(rec->get(rec->opened).back(), applog::LogDir());
  quit();
  // The exit is recorded rather than carried out, which is why the test can go on after quit() and
  // check for a single exit with code 0.
  EXPECT_EQ(rec->exits, (std::vector<int>{0}));
  // No waiting time is given: the log line must be there once quit() has returned.
  EXPECT_TRUE(WaitLog("tray \u2192 Quit", 0ms));
}

}  // namespace
}  // namespace tavro::testing
