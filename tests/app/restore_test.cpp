// A page reloaded after its web process ended gets the program's state back: the recording
// bar during a recording, otherwise the last view the program chose, then the pickers.
#include "fixture.h"

namespace tavro::testing {
namespace {

using session::Action;

class Restore : public CoreFixture {};

std::vector<std::string> firstN(const std::vector<std::string>& v, std::size_t n) {
  return {v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(n, v.size()))};
}

TEST_F(Restore, TheRecordingBarComesBackWithPhaseClockAndLevel) {
  struct Case {
    std::vector<Action> actions;  // applied to the phase machine after the start
    const char* phase;
  } cases[] = {
      {{}, "window.tavroSetPhase('recording')"},
      {{Action::pause}, "window.tavroSetPhase('paused')"},
      {{Action::pause, Action::resume}, "window.tavroSetPhase('recording')"},
      {{Action::finish}, "window.tavroSetPhase('finishing')"},
      {{Action::finish, Action::videoFinalized}, "window.tavroSetPhase('finishing')"},  // uploading
  };
  StartRecording();
  // The helper's own reports would move the clock and level on: the fixed values go in
  // after its events have ended.
  auto s = Current();
  ASSERT_TRUE(s->driver->KillHelper());
  std::string ignored;
  ASSERT_EQ(s->finished->ReceiveUntil(std::chrono::steady_clock::now() + 5s, ignored), RecvStatus::kClosed);
  s->latestElapsed.store(65.7);
  s->latestMicLevel.store(0.42);
  for (const auto& c : cases) {
    SCOPED_TRACE(c.phase);
    auto fresh = std::make_shared<app::ActiveSession>();
    fresh->id = s->id;
    fresh->driver = s->driver;
    fresh->latestElapsed.store(65.7);
    fresh->latestMicLevel.store(0.42);
    ASSERT_TRUE(fresh->apply(Action::openSetup));
    ASSERT_TRUE(fresh->apply(Action::start));
    for (Action a : c.actions) ASSERT_TRUE(fresh->apply(a));
    {
      std::lock_guard lock(core->state().mu);
      core->state().cur = fresh;
    }
    page->ClearEvals();
    core->restorePage();
    EXPECT_EQ(firstN(page->Evals(), 5),
              (std::vector<std::string>{"window.tavroWindowMode('capsule')", "window.tavroShow('recording')", c.phase,
                                        "window.tavroTick(\"01:05\")", "window.tavroMicLevel(0.42)"}));
    WaitIdle();
    // The pickers come after, for the setup view behind the bar; the bar stays in front.
    auto evals = page->Evals();
    EXPECT_EQ(evals.back(), "window.tavroShow('recording')");
    EXPECT_NE(std::find(evals.begin(), evals.end(), "window.tavroBrowserAvailable(false)"), evals.end());
  }
  // The start's own shell calls and the tray leaving its recording state when the helper
  // died: the restore leaves the window in its shape.
  EXPECT_EQ(rec->get(rec->shell), (std::vector<std::string>{"hide", "mode 2", "recording on", "recording off"}));
  core->state().clearSession();
}

TEST_F(Restore, WithoutARecordingTheLastViewTheProgramChose) {
  struct Case {
    const char* name;
    std::vector<std::string> pushed;  // what the program pushed before the page died
    std::vector<std::string> restored;
  } cases[] = {
      {"nothing chosen yet: the page's own first view", {}, {"window.tavroWindowMode('form')"}},
      {"a view",
       {"window.tavroShow('signin')", "window.tavroShow('onboarding')", "window.tavroTick(\"00:01\")"},
       {"window.tavroWindowMode('form')", "window.tavroShow('onboarding')"}},
      {"after a finished stop",
       {"window.tavroShow('recording')", "window.tavroStopFinished()"},
       {"window.tavroWindowMode('form')", "window.tavroShow('setup')"}},
      {"after a failed stop",
       {"window.tavroShow('recording')", "window.tavroStopFailed(\"upload video: refused\")"},
       {"window.tavroWindowMode('form')", "window.tavroStopFailed(\"upload video: refused\")"}},
      {"the bar of a recording that is over", {"window.tavroShow('recording')"}, {"window.tavroWindowMode('form')"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeCore();
    SignIn();
    for (const auto& js : c.pushed) core->push(js);
    page->ClearEvals();
    core->restorePage();
    EXPECT_EQ(firstN(page->Evals(), c.restored.size()), c.restored);
    WaitIdle();
    auto evals = page->Evals();
    auto views = std::count_if(evals.begin(), evals.end(), [](const std::string& e) {
      return e.starts_with("window.tavroShow(") || e.starts_with("window.tavroStopFailed(");
    });
    EXPECT_EQ(views, static_cast<long>(c.restored.size()) - 1);  // nothing else chooses a view
    auto pushedPrefix = [&](const std::string& prefix) {
      return std::any_of(evals.begin(), evals.end(), [&](const std::string& e) { return e.starts_with(prefix); });
    };
    EXPECT_TRUE(pushedPrefix("window.tavroProjects([")) << ::testing::PrintToString(evals);
    EXPECT_TRUE(pushedPrefix("window.tavroTargets("));
    EXPECT_TRUE(pushedPrefix("window.tavroBrowserAvailable("));
  }
  EXPECT_EQ(rec->get(rec->shell), std::vector<std::string>{});  // the form's shape stays as it is
}

TEST_F(Restore, AReloadDuringTheCountdownReturnsTheWindowToTheForm) {
  core->wireWebview();
  WaitIdle();
  ASSERT_TRUE(page->Call("tavroCountdownMode", "[true]").ok);
  page->ClearEvals();
  core->restorePage();
  EXPECT_EQ(rec->get(rec->shell), (std::vector<std::string>{"mode 1", "mode 0"}));
  EXPECT_EQ(page->Evals().front(), "window.tavroWindowMode('form')");
  WaitIdle();
  // Back in the form: a second reload leaves the window alone.
  core->restorePage();
  WaitIdle();
  EXPECT_EQ(rec->get(rec->shell), (std::vector<std::string>{"mode 1", "mode 0"}));
}

// The picture of a released page stays over the new one only while nothing pushed for it
// shows something else.
TEST(PictureOfTheReleasedPage, StaysUnlessAnotherViewOrWindowIsPushed) {
  const std::string setup = R"({"view":"setup","fields":{}})";
  struct Case {
    std::string state, js;
    bool still;
  } cases[] = {
      {setup, "window.tavroShow('setup')", true},
      {setup, "window.tavroWindowMode('form')", true},
      {setup, "window.tavroProjects([])", true},
      {setup, "window.tavroNotice('Uploaded')", true},
      {setup, "window.tavroShow('onboarding')", false},
      {setup, "window.tavroShow('recording')", false},
      {setup, "window.tavroWindowMode('capsule')", false},
      {setup, "window.tavroDone('Uploading…', '', false)", false},
      {R"({"view":"done"})", "window.tavroStopFailed('x')", false},
      {R"({"view":"done"})", "window.tavroRetrying()", false},
      {"null", "window.tavroShow('setup')", false},
      {"not json", "window.tavroShow('setup')", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state + " | " + c.js);
    EXPECT_EQ(app::Core::pictureStillTrue(c.state, c.js), c.still);
  }
}

}  // namespace
}  // namespace tavro::testing
