// A page reloaded after its web process ended gets the program's state back: the recording
// bar during a recording, otherwise the last view the program chose, then the pickers.
#include "fixture.h"

namespace tavro::testing {
namespace {

using session::Action;
using namespace app::push;

class Restore : public CoreFixture {};

std::vector<Push> firstN(const std::vector<Push>& v, std::size_t n) {
  return {v.begin(), v.begin() + static_cast<std::ptrdiff_t>(std::min(n, v.size()))};
}

TEST_F(Restore, TheRecordingBarComesBackWithPhaseClockAndLevel) {
  struct Case {
    std::vector<Action> actions;  // applied to the phase machine after the start
    SetPhase phase;
  } cases[] = {
      {{}, SetPhase{Phase::recording}},
      {{Action::pause}, SetPhase{Phase::paused}},
      {{Action::pause, Action::resume}, SetPhase{Phase::recording}},
      {{Action::finish}, SetPhase{Phase::finishing}},
      {{Action::finish, Action::videoFinalized}, SetPhase{Phase::finishing}},  // uploading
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
    SCOPED_TRACE(app::Script(c.phase));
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
    page->ClearPushes();
    core->restore().restorePage();
    EXPECT_EQ(firstN(page->Pushes(), 5),
              (std::vector<Push>{WindowMode{Mode::capsule}, Show{View::recording}, c.phase, Tick{65.7},
                                 MicLevel{0.42}}));
    WaitIdle();
    // The pickers come after, for the setup view behind the bar; the bar stays in front.
    auto evals = page->Pushes();
    EXPECT_EQ(evals.back(), Show{View::recording});
    EXPECT_NE(std::find(evals.begin(), evals.end(), BrowserAvailable{false}), evals.end());
  }
  // The start's own shell calls and the tray leaving its recording state when the helper
  // died: the restore leaves the window in its shape.
  EXPECT_EQ(rec->get(rec->shell), (std::vector<std::string>{"hide", "mode 2", "recording on", "recording off"}));
  core->state().clearSession();
}

TEST_F(Restore, WithoutARecordingTheLastViewTheProgramChose) {
  struct Case {
    const char* name;
    std::vector<Push> pushed;  // what the program pushed before the page died
    std::vector<Push> restored;
  } cases[] = {
      {"nothing chosen yet: the page's own first view", {}, {WindowMode{Mode::form}}},
      {"a view",
       {Show{View::signin}, Show{View::onboarding}, Tick{1}},
       {WindowMode{Mode::form}, Show{View::onboarding}}},
      {"after a finished stop",
       {Show{View::recording}, StopFinished{}},
       {WindowMode{Mode::form}, Show{View::setup}}},
      {"after a failed stop",
       {Show{View::recording}, StopFailed{"upload video: refused"}},
       {WindowMode{Mode::form}, StopFailed{"upload video: refused"}}},
      {"the bar of a recording that is over", {Show{View::recording}}, {WindowMode{Mode::form}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MakeCore();
    SignIn();
    for (const auto& p : c.pushed) core->view().Post(p);
    page->ClearPushes();
    core->restore().restorePage();
    EXPECT_EQ(firstN(page->Pushes(), c.restored.size()), c.restored);
    WaitIdle();
    auto evals = page->Pushes();
    auto views = std::count_if(evals.begin(), evals.end(), [](const Push& p) {
      return std::holds_alternative<Show>(p) || std::holds_alternative<StopFailed>(p);
    });
    EXPECT_EQ(views, static_cast<long>(c.restored.size()) - 1);  // nothing else chooses a view
    auto pushed = [&]<class T>(T*) {
      return std::any_of(evals.begin(), evals.end(), [](const Push& p) { return std::holds_alternative<T>(p); });
    };
    EXPECT_TRUE(pushed(static_cast<Projects*>(nullptr))) << ::testing::PrintToString(evals);
    EXPECT_TRUE(pushed(static_cast<Targets*>(nullptr)));
    EXPECT_TRUE(pushed(static_cast<BrowserAvailable*>(nullptr)));
  }
  EXPECT_EQ(rec->get(rec->shell), std::vector<std::string>{});  // the form's shape stays as it is
}

TEST_F(Restore, AReloadDuringTheCountdownReturnsTheWindowToTheForm) {
  core->wireWebview();
  WaitIdle();
  ASSERT_TRUE(page->Call("tavroCountdownMode", "[true]").ok);
  page->ClearPushes();
  core->restore().restorePage();
  EXPECT_EQ(rec->get(rec->shell), (std::vector<std::string>{"mode 1", "mode 0"}));
  EXPECT_EQ(page->Pushes().front(), WindowMode{Mode::form});
  WaitIdle();
  // Back in the form: a second reload leaves the window alone.
  core->restore().restorePage();
  WaitIdle();
  EXPECT_EQ(rec->get(rec->shell), (std::vector<std::string>{"mode 1", "mode 0"}));
}

// The picture of a released page stays over the new one only while nothing pushed for it
// shows something else.
TEST(PictureOfTheReleasedPage, StaysUnlessAnotherViewOrWindowIsPushed) {
  const std::string setup = R"({"view":"setup","fields":{}})";
  struct Case {
    std::string state;
    Push push;
    bool still;
  } cases[] = {
      {setup, Show{View::setup}, true},
      {setup, WindowMode{Mode::form}, true},
      {setup, Projects{}, true},
      {setup, Notice{"Uploaded"}, true},
      {setup, Tick{3}, true},
      {setup, Show{View::onboarding}, false},
      {setup, Show{View::recording}, false},
      {setup, WindowMode{Mode::capsule}, false},
      {setup, StartFailed{"start capture: denied"}, false},
      {R"({"view":"done"})", StopFailed{"x"}, false},
      {R"({"view":"done"})", Retrying{}, false},
      {"null", Show{View::setup}, false},
      {"not json", Show{View::setup}, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.state + " | " + app::Script(c.push));
    EXPECT_EQ(app::PictureStillTrue(c.state, c.push), c.still);
  }
}

}  // namespace
}  // namespace tavro::testing
