// A take from the helper's point of view: "starting" until the helper reports that it
// records, a start that fails or is given up with Finish, a recording that stops inside the
// helper, and the length sent for a take (from the helper's report, reset by Restart).
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "support/test_env.h"

namespace tavro::testing {
namespace {

using session::Phase;
using namespace app::push;
using PagePhase = app::push::Phase;

class Take : public CoreFixture {
 protected:
  // The "finished" events the backend received on the first session socket.
  std::vector<nlohmann::json> Finished() const {
    std::vector<nlohmann::json> out;
    for (const auto& m : backend.SocketMessages(0)) {
      auto j = nlohmann::json::parse(m, nullptr, false);
      if (j.is_object() && j.value("type", "") == "finished") out.push_back(j);
    }
    return out;
  }
  // The record beside a video: same name, ".json".
  static std::string RecordOf(const std::string& video) {
    return std::filesystem::path(video).replace_extension(".json").string();
  }
  // What every failed start leaves: the backend session closed with 0, nothing uploaded,
  // neither file nor record, no recording, the tray never in its recording state, the form.
  void ExpectFailedStart(const std::string& video) {
    ASSERT_TRUE(backend.WaitMessage(0, "\"finished\""));
    WaitIdle();
    auto finished = Finished();
    ASSERT_EQ(finished.size(), 1u);
    EXPECT_EQ(finished[0]["durationSeconds"], 0);
    EXPECT_TRUE(backend.RequestsTo("POST", "/api/app/sessions/sess-1/upload-url").empty());
    EXPECT_TRUE(backend.RequestsTo("PUT", "/upload/").empty());
    EXPECT_FALSE(std::filesystem::exists(video));
    EXPECT_FALSE(std::filesystem::exists(RecordOf(video)));
    EXPECT_EQ(Current(), nullptr);
    auto shell = rec->get(rec->shell);
    EXPECT_EQ(std::find(shell.begin(), shell.end(), "recording on"), shell.end());
    EXPECT_EQ(shell.back(), "recording off");
    EXPECT_NE(std::find(shell.begin(), shell.end(), "mode 0"), shell.end());
    auto evals = page->Pushes();
    EXPECT_EQ(std::find(evals.begin(), evals.end(), SetPhase{PagePhase::recording}), evals.end());
    EXPECT_EQ(std::find(evals.begin(), evals.end(), StopFinished{}), evals.end());
  }
};

TEST_F(Take, AHelperErrorBeforeRecordingIsAFailedStart) {
  page->ClearPushes();
  ASSERT_TRUE(core->session().tavroStartSession("s1", "display-9", "qa", "", "false", "true"));
  const std::string video = Current() ? Current()->outputPath : "";
  EXPECT_EQ(page->WaitFor<StartFailed>(),
            StartFailed{"start capture: unknown capture target display-9"});
  ExpectFailedStart(video);
  // Nothing is left to stop: a Finish now is refused as without a recording.
  core->session().runStop();
  EXPECT_EQ(page->Pushes().back(), StopFailed{"no active recording"});
}

TEST_F(Take, AHelperThatEndsBeforeRecordingIsAFailedStart) {
  ScopedEnv how("TAVRO_FAKE_HELPER_START", "exit");
  MakeCore();
  SignIn();
  ASSERT_TRUE(core->session().tavroStartSession("s1", "display-0", "qa", "", "false", "true"));
  const std::string video = Current()->outputPath;
  EXPECT_EQ(page->WaitFor<StartFailed>(),
            StartFailed{"start capture: capture: the capture helper ended before it recorded (exit status 1)"});
  ExpectFailedStart(video);
}

TEST_F(Take, FinishWhileStartingGivesUpTheShareAndEndsAsAFailedStart) {
  ScopedEnv how("TAVRO_FAKE_HELPER_START", "wait");
  MakeCore();
  SignIn();
  page->ClearPushes();
  ASSERT_TRUE(core->session().tavroStartSession("s1", "display-0", "qa", "", "false", "true"));
  auto s = Current();
  ASSERT_NE(s, nullptr);
  const std::string video = s->outputPath;
  EXPECT_EQ(page->Pushes(), (std::vector<Push>{WindowMode{Mode::capsule}, Show{View::recording},
                                                     SetPhase{PagePhase::starting}}));
  // Starting: the controls that need a recording are refused, and the take has no length.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(s->phase(), Phase::setup);
  auto paused = core->session().tavroPause();
  ASSERT_FALSE(paused);
  EXPECT_EQ(paused.error().Message(), "cannot pause: invalid transition: setup \u2192 pause");
  EXPECT_EQ(s->duration(clock->now()), 0);

  core->session().runStop();  // the share dialog is open: SIGTERM makes the helper give it up
  EXPECT_EQ(page->Pushes().back(),
            StartFailed{"start capture: capture: screen-cast portal: Start was cancelled"});
  EXPECT_TRUE(LogSinceStart().find("stop: Finish before the recording started; giving up the start") !=
              std::string::npos);
  ExpectFailedStart(video);
}

TEST_F(Take, ARecordingThatStopsInTheHelperIsShownAndFinishUploadsIt) {
  ScopedEnv fail("TAVRO_FAKE_HELPER_FAIL_AFTER", "400");
  MakeCore();
  SignIn();
  StartRecording();
  auto s = Current();
  const auto pushed = page->WaitFor<Stopped>(5s);
  EXPECT_EQ(pushed, Stopped{"File too large"});
  EXPECT_EQ(s->haltReason(), "output: write: File too large");
  EXPECT_EQ(rec->get(rec->shell).back(), "recording off");
  EXPECT_TRUE(WaitLog("the recording stopped in the capture helper: output: write: File too large"));
  auto r = core->session().tavroResume();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "cannot resume: the recording has stopped");

  // Minutes later the user presses Finish: what was recorded goes up, its length the take's.
  clock->offsetMs += 120000;
  core->session().runStop();
  EXPECT_EQ(page->Pushes().back(), StopFinished{});
  ASSERT_EQ(backend.RequestsTo("PUT", "/upload/").size(), 1u);
  ASSERT_TRUE(backend.WaitMessage(0, "\"finished\""));
  auto finished = Finished();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_NEAR(finished[0]["durationSeconds"].get<double>(), 0.4, 0.3);
}

TEST_F(Take, AHelperThatDiesWhileRecordingIsShownAtOnce) {
  StartRecording();
  auto s = Current();
  page->ClearPushes();
  ASSERT_TRUE(s->driver->KillHelper());
  EXPECT_EQ(page->WaitFor<Stopped>(1s),
            Stopped{"the capture helper ended unexpectedly (signal: killed)"});
  EXPECT_EQ(rec->get(rec->shell).back(), "recording off");
  // Delete still drops it.
  ASSERT_TRUE(core->session().tavroDelete());
  EXPECT_EQ(Current(), nullptr);
}

TEST_F(Take, TheLengthCountsFromTheHelpersReportAndRestartResetsIt) {
  ScopedEnv slow("TAVRO_FAKE_HELPER_START", "delay:500");
  ASSERT_TRUE(core->session().tavroStartSession("s1", "display-0", "qa", "", "false", "true"));
  clock->offsetMs += 7000;  // set-up time before the helper records does not count
  WaitLive();
  clock->offsetMs += 5000;
  ASSERT_TRUE(core->session().tavroPause());
  clock->offsetMs += 1000;  // paused time counts
  ASSERT_TRUE(core->session().tavroResume());
  EXPECT_NEAR(Current()->duration(clock->now()), 6.0, 0.25);
  ASSERT_TRUE(core->session().tavroRestart());
  clock->offsetMs += 2000;
  core->session().runStop();
  ASSERT_TRUE(backend.WaitMessage(0, "\"finished\""));
  auto finished = Finished();
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_NEAR(finished[0]["durationSeconds"].get<double>(), 2.0, 0.25);
}

TEST_F(Take, TheLowSpaceWarningCountsTheRoomTheHelperSees) {
  // The folder's filesystem has room; the helper's quota or file-size limit leaves 512 MiB.
  constexpr std::uint64_t MiB = 1024 * 1024;
  svc.freeBytes = [](const std::string&) -> Result<std::uint64_t> { return 50 * 1024 * MiB; };
  svc.diskCheckInterval = 50ms;
  ScopedEnv room("TAVRO_FAKE_HELPER_SPACE", "536870912");
  MakeCore();
  SignIn();
  StartRecording();
  EXPECT_TRUE(page->WaitPush(DiskWarning{"Low disk space: 512 MiB free"}));
  EXPECT_EQ(Current()->phase(), Phase::recording);  // a warning only: the write error is the stop
  ASSERT_TRUE(core->session().tavroDelete());
}

TEST(ShortReason, TheHelperErrorWithoutItsComponentNames) {
  const std::pair<std::string, std::string> cases[] = {
      {"output: write: File too large", "File too large"},
      {"output: write: No space left on device", "No space left on device"},
      {"capture: the window was closed", "the window was closed"},
      {"capture: the capture helper ended unexpectedly (signal: killed)",
       "the capture helper ended unexpectedly (signal: killed)"},
      {"capture: screen-cast portal: Start was cancelled", "Start was cancelled"},
      {"no prefix at all", "no prefix at all"},
      {"trailing: ", "trailing: "},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(app::shortReason(in), want) << in;
}

}  // namespace
}  // namespace tavro::testing
