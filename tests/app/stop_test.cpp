// The stop and upload pipeline: waiting for the helper's video, the fallback path, the
// upload with progress, the review page and every failure's push.
#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <nlohmann/json.hpp>

#include "fixture.h"
#include "settings/prefs.h"
#include "support/test_env.h"

namespace tavro::testing {
namespace {

using session::Phase;
using namespace app::push;
using PagePhase = app::push::Phase;

// Whether p tells how a stop ended.
bool stopOutcome(const Push& p) {
  return std::holds_alternative<StopFinished>(p) || std::holds_alternative<StopFailed>(p) ||
         std::holds_alternative<StopQueued>(p) || std::holds_alternative<StopGone>(p);
}

class Stop : public CoreFixture {
 protected:
  // Runs the stop task's body and returns the outcome push.
  Push RunStop() {
    core->session().runStop();
    auto evals = page->Pushes();
    for (auto it = evals.rbegin(); it != evals.rend(); ++it) {
      if (stopOutcome(*it)) return *it;
    }
    return Notice{"no stop outcome"};
  }
};

TEST_F(Stop, UploadsTheReportedVideoAndOpensTheReviewPage) {
  ScopedEnv delay("TAVRO_FAKE_HELPER_STOP", "delay:300");
  prefs::Prefs keep;
  keep.KeepRecordings = true;
  ASSERT_TRUE(prefs::Save(keep));
  StartRecording();
  const std::string video = Current()->outputPath;
  clock->offsetMs += 65500;  // the recording lasted 65.5 s
  page->ClearPushes();
  EXPECT_EQ(RunStop(), StopFinished{});

  auto evals = page->PushesWithoutHelperReports();
  EXPECT_EQ(evals.front(), SetPhase{PagePhase::finishing});
  EXPECT_EQ(evals.back(), StopFinished{});
  auto uploads = Uploads();
  ASSERT_EQ(uploads.size(), 1u);
  EXPECT_EQ(uploads[0].Body, ReadFile(video));
  EXPECT_EQ(uploads[0].Header("Content-Type"), "video/mp4");
  auto confirm = backend.RequestsTo("POST", "/api/app/sessions/sess-1/video-uploaded");
  ASSERT_EQ(confirm.size(), 1u);
  EXPECT_EQ(nlohmann::json::parse(confirm[0].Body)["key"], "key-1");
  ASSERT_TRUE(backend.WaitMessage(0, "\"finished\""));
  auto last = nlohmann::json::parse(backend.SocketMessages(0).back());
  EXPECT_EQ(last["type"], "finished");
  // Measured at stop, before the wait for the helper and the upload.
  EXPECT_NEAR(last["durationSeconds"].get<double>(), 65.5, 0.25);
  EXPECT_EQ(rec->get(rec->opened), (std::vector<std::string>{backend.URL() + "/sessions/sess-1/review"}));
  auto shell = rec->get(rec->shell);
  EXPECT_EQ(std::vector<std::string>(shell.end() - 2, shell.end()), (std::vector<std::string>{"recording off", "put away"}));
  EXPECT_EQ(Current(), nullptr);
  EXPECT_FALSE(core->state().stopping);
  EXPECT_TRUE(Exists(video));  // kept after the upload, as the preference asks
  EXPECT_FALSE(Exists(video.substr(0, video.size() - 4) + ".json"));  // its hand-over record is done
  ASSERT_TRUE(prefs::Save({}));
  const std::string log = LogSinceStart();
  EXPECT_EQ(log.find("timed out waiting"), std::string::npos);
  EXPECT_EQ(log.find("no finished event"), std::string::npos);
  // The last progress report is always pushed.
  EXPECT_TRUE(page->WaitPush(UploadProgress{1}, 0ms));
}

TEST_F(Stop, AHelperThatNeverFinishesIsKilledAndTheOutputPathUploaded) {
  ScopedEnv ignore("TAVRO_FAKE_HELPER_STOP", "ignore");
  svc.helperStopTimeout = 700ms;
  MakeCore();
  SignIn();
  StartRecording();
  const std::string video = Current()->outputPath;
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(RunStop(), StopFinished{});
  EXPECT_GE(std::chrono::steady_clock::now() - t0, 700ms);
  const std::string log = LogSinceStart();
  const auto timedOut = log.find("stop: timed out waiting for finished event; killing helper");
  const auto fallback = log.find("no finished event; trying fallback path " + video);
  ASSERT_NE(timedOut, std::string::npos);
  ASSERT_NE(fallback, std::string::npos);
  EXPECT_LT(timedOut, fallback);
  ASSERT_EQ(Uploads().size(), 1u);
}

// Without a finished event the known output path goes up only up to its last whole fragment
// (a torn, zero-filled tail cut off), and not at all when no whole video frame is in it: then
// the record says why, the file stays and the page says so.
TEST_F(Stop, TheFallbackVideoIsCutAndOneWithoutAFrameIsNotUploaded) {
  ScopedEnv ignore("TAVRO_FAKE_HELPER_STOP", "ignore");
  svc.helperStopTimeout = 300ms;
  prefs::Prefs keep;
  keep.KeepRecordings = true;
  ASSERT_TRUE(prefs::Save(keep));
  MakeCore();
  SignIn();
  {
    ScopedEnv torn("TAVRO_FAKE_HELPER_VIDEO", "torn");
    StartRecording();
  }
  ASSERT_TRUE(page->WaitPush(Status{"recording"}));  // its file is written by then
  std::string video = Current()->outputPath;
  const auto tornSize = std::filesystem::file_size(video);
  EXPECT_EQ(RunStop(), StopFinished{});
  ASSERT_EQ(Uploads().size(), 1u);
  EXPECT_EQ(Uploads()[0].Body, ReadFile(video));
  EXPECT_LT(Uploads()[0].Body.size() + 4096, tornSize);
  EXPECT_EQ(std::system(("ffmpeg -hide_banner -nostdin -v error -i " + video + " -f null - 2>" + video + ".err").c_str()), 0);
  EXPECT_EQ(ReadFile(video + ".err"), "");

  {
    ScopedEnv empty("TAVRO_FAKE_HELPER_VIDEO", "empty");
    StartRecording();
  }
  video = Current()->outputPath;
  page->ClearPushes();
  EXPECT_EQ(RunStop(), StopFailed{"nothing playable was recorded (no whole video frame); the file is kept at " + video});
  EXPECT_EQ(Uploads().size(), 1u);
  EXPECT_EQ(backend.RequestsTo("POST", "/api/app/sessions/sess-2/upload-url").size(), 0u);
  EXPECT_TRUE(Exists(video));
  auto record = recordings::Decode(ReadFile(video.substr(0, video.size() - 4) + ".json"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, recordings::State::failed);
  EXPECT_EQ(record->LastError, "nothing playable was recorded (no whole video frame)");
  EXPECT_EQ(Current(), nullptr);
  EXPECT_EQ(rec->get(rec->shell).back(), "mode 0");
  EXPECT_TRUE(rec->get(rec->opened).size() == 1u);  // the first take's review page only
  ASSERT_TRUE(prefs::Save({}));
}

// A "finished" the stop could not send (its session socket gone) is kept in the record and
// sent from the upload queue on a socket of its own; the video is not uploaded again.
TEST_F(Stop, AFinishedThatCouldNotBeSentIsSentLater) {
  svc.retryBackoff.waits = {100ms};
  SignInWithQueue(kGoodToken);
  StartRecording();
  const std::string video = Current()->outputPath;
  Current()->bk->CloseSessionSocket();
  EXPECT_EQ(RunStop(), StopFinished{});
  EXPECT_TRUE(WaitLog("MarkFinished: backend: MarkFinished: no active WebSocket for session sess-1"));
  ASSERT_TRUE(backend.WaitMessage(1, "\"finished\""));
  EXPECT_EQ(Uploads().size(), 1u);
  EXPECT_EQ(backend.RequestsTo("POST", "/api/app/sessions/sess-1/video-uploaded").size(), 1u);
  for (int i = 0; i < 100 && core->uploads().queue().Waiting() != 0; ++i) std::this_thread::sleep_for(20ms);
  EXPECT_EQ(core->uploads().queue().Waiting(), 0);
  EXPECT_FALSE(Exists(video));
  EXPECT_FALSE(Exists(video.substr(0, video.size() - 4) + ".json"));
}

TEST_F(Stop, AHelperWhoseOutputEndedIsNotWaitedFor) {
  StartRecording();
  ASSERT_TRUE(page->WaitPush(Status{"recording"}));  // its file exists from here on
  auto s = Current();
  ASSERT_TRUE(s->driver->KillHelper());
  while (!s->finished->Closed()) std::this_thread::sleep_for(5ms);
  const auto t0 = std::chrono::steady_clock::now();
  EXPECT_EQ(RunStop(), StopFinished{});
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1500ms);  // well below the 2 s stop time-out
  const std::string log = LogSinceStart();
  EXPECT_EQ(log.find("timed out waiting"), std::string::npos);
  EXPECT_NE(log.find("no finished event; trying fallback path " + s->outputPath), std::string::npos);
  EXPECT_NE(log.find("capture StopAsync: "), std::string::npos);
}

TEST_F(Stop, FailuresArePushedAndLogged) {
  // Nothing to stop.
  EXPECT_EQ(RunStop(), StopFailed{"no active recording"});
  EXPECT_TRUE(WaitLog("stop: no active recording"));

  // The backend refuses the upload URL: the recording goes to the upload queue, its file kept.
  StartRecording();
  const std::string video = Current()->outputPath;
  backend.refuseUploadURL = true;
  page->ClearPushes();
  EXPECT_EQ(RunStop(), StopQueued{"request upload url: backend: upload-url HTTP 403: uploads closed"});
  EXPECT_EQ(Current(), nullptr);
  EXPECT_FALSE(core->state().stopping);
  EXPECT_TRUE(Exists(video));
  auto record = recordings::Decode(ReadFile(video.substr(0, video.size() - 4) + ".json"));
  ASSERT_TRUE(record);
  EXPECT_EQ(record->state, recordings::State::queued);
  EXPECT_EQ(record->SessionID, "sess-1");
  EXPECT_EQ(record->Attempts, 1);
  EXPECT_EQ(core->uploads().queue().Waiting(), 1);
  EXPECT_EQ(rec->get(rec->opened).size(), 0u);
  EXPECT_TRUE(WaitLog("stop: request upload url: backend: upload-url HTTP 403: uploads closed"));
  EXPECT_TRUE(WaitLog("stays at " + video));
  auto shell = rec->get(rec->shell);
  EXPECT_EQ(std::vector<std::string>(shell.end() - 2, shell.end()), (std::vector<std::string>{"recording off", "mode 0"}));
  EXPECT_TRUE(rec->get(rec->opened).empty());

}

// The backend answers the confirmation with 404 or 410: the session is gone for good, so
// nothing is queued; the file and its record (state "gone") stay, and the page says so.
TEST_F(Stop, AGoneSessionIsNotQueuedAndItsFileKept) {
  for (int status : {404, 410}) {
    SCOPED_TRACE(status);
    backend.confirmStatus = status;
    StartRecording();
    const std::string video = Current()->outputPath;
    page->ClearPushes();
    EXPECT_EQ(RunStop(),
              StopGone{fmt::format("confirm upload: backend: video-uploaded HTTP {}: session not found", status)});
    EXPECT_TRUE(Exists(video));
    auto record = recordings::Decode(ReadFile(video.substr(0, video.size() - 4) + ".json"));
    ASSERT_TRUE(record);
    EXPECT_EQ(record->state, recordings::State::gone);
    EXPECT_EQ(core->uploads().queue().Waiting(), 0);
    EXPECT_TRUE(rec->get(rec->opened).empty());
  }
}

// Signing out (or in as someone else) mid-recording does not orphan it: the recording keeps
// the client and session socket it started with until its stop ends.
TEST_F(Stop, ASignOutDuringTheRecordingStillUploadsAndFinishes) {
  StartRecording();
  ASSERT_TRUE(core->signIn().tavroSignOut());
  EXPECT_EQ(core->state().client(), nullptr);
  EXPECT_TRUE(core->session().tavroPause());
  EXPECT_TRUE(core->session().tavroResume());
  const std::string video = Current()->outputPath;
  EXPECT_EQ(RunStop(), StopFinished{});
  EXPECT_EQ(Uploads().size(), 1u);
  EXPECT_EQ(backend.RequestsTo("POST", "/api/app/sessions/sess-1/video-uploaded").size(), 1u);
  EXPECT_FALSE(Exists(video));  // deleted once the backend confirmed it
  ASSERT_TRUE(backend.WaitMessage(0, "\"finished\""));
  std::vector<std::string> types;
  for (const auto& m : backend.SocketMessages(0)) types.push_back(nlohmann::json::parse(m)["type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"paused", "resumed", "finished"}));
}

// A sign-in to another account mid-recording (the backend refuses that account's token for
// this session): the recording still finishes with the client it started with.
TEST_F(Stop, ASignInDuringTheRecordingLeavesItItsOwnClient) {
  StartRecording();
  SetClient(backend::NewClient(backend.URL(), "another-account-token"));
  EXPECT_TRUE(core->session().tavroPause());
  EXPECT_TRUE(core->session().tavroResume());
  EXPECT_EQ(RunStop(), StopFinished{});
  EXPECT_EQ(backend.RequestsTo("POST", "/api/app/sessions/sess-1/video-uploaded").size(), 1u);
  ASSERT_TRUE(backend.WaitMessage(0, "\"finished\""));
  EXPECT_EQ(core->state().client()->Me().has_value(), false) << "the new client is the other account's";
}

TEST_F(Stop, ASecondStopAndADeleteWhileFinishingAreRefused) {
  ScopedEnv ignore("TAVRO_FAKE_HELPER_STOP", "ignore");
  svc.helperStopTimeout = 1500ms;
  MakeCore();
  SignIn();
  StartRecording();
  auto s = Current();
  std::thread first([&] { core->session().runStop(); });
  while (s->phase() != Phase::finishing) std::this_thread::sleep_for(5ms);

  auto del = core->session().tavroDelete();
  ASSERT_FALSE(del);
  EXPECT_EQ(del.error().Message(), "cannot delete: invalid transition: finishing \u2192 delete");
  auto pause = core->session().tavroPause();
  ASSERT_FALSE(pause);
  EXPECT_EQ(pause.error().Message(), "cannot pause: invalid transition: finishing \u2192 pause");
  core->session().runStop();
  EXPECT_TRUE(page->WaitPush(StopFailed{"stop already in progress"}, 0ms));
  first.join();
  EXPECT_TRUE(page->WaitPush(StopFinished{}, 0ms));
  EXPECT_EQ(Uploads().size(), 1u);
  EXPECT_EQ(Current(), nullptr);
}

// A diagnostics client whose Close waits for the test: the stop that closes it takes as long
// as the test wants.
struct SlowClosingClient : diag::CDPClientIface {
  std::shared_future<void> release;
  void Close() override { release.wait(); }
  Result<void> Connect(const std::string&, diag::EventCallback) override { return Ok(); }
  Result<std::string> Send(const std::string&, const std::optional<nlohmann::json>&) override {
    return std::string("{}");
  }
};

// A recording started while the previous stop is still closing its diagnostics keeps its
// tray state, capsule and page: the old stop says everything it has to say before the
// recording is cleared.
TEST_F(Stop, ANewRecordingWhileTheLastStopClosesDiagnosticsKeepsItsState) {
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  svc.newCapture = [released] {
    return diag::NewCapture({[released](diag::Capture& c) {
      c.launchFn = [](const std::string&, const std::string& dir) -> Result<diag::Launched> {
        return diag::Launched{.Cmd = nullptr, .Pipe = nullptr, .ProfileDir = dir, .TargetID = "T", .SessionID = "S"};
      };
      c.newClient = [released](const diag::Launched&) {
        auto client = std::make_shared<SlowClosingClient>();
        client->release = released;
        return client;
      };
    }});
  };
  MakeCore();
  SignIn();
  ASSERT_TRUE(core->session().tavroStartSession("s1", "display-0", "qa", "http://127.0.0.1:9/app", "true", "true"));
  WaitLive();
  ASSERT_NE(Current()->diagCapture, nullptr);
  backend.refuseUploadURL = true;  // the failed hand-over closes diagnostics last
  std::thread stop([&] { core->session().runStop(); });
  ASSERT_TRUE(page->WaitFor<StopQueued>());
  while (Current() != nullptr) std::this_thread::sleep_for(5ms);

  backend.refuseUploadURL = false;
  const std::size_t shellBefore = rec->get(rec->shell).size();
  page->ClearPushes();
  ASSERT_TRUE(core->session().tavroStartSession("s1", "display-0", "qa", "", "false", "true"));
  WaitLive();
  release.set_value();
  stop.join();

  auto shell = rec->get(rec->shell);
  std::vector<std::string> after(shell.begin() + static_cast<std::ptrdiff_t>(shellBefore), shell.end());
  EXPECT_EQ(after, (std::vector<std::string>{"hide", "mode 2", "recording on"}));
  for (const auto& p : page->Pushes()) EXPECT_FALSE(stopOutcome(p)) << app::Script(p);
  EXPECT_NE(Current(), nullptr);
  EXPECT_TRUE(core->session().tavroDelete());
}

// The disk guard with a free-space reading the test sets: a start below the preference's
// minimum is refused before any backend session exists; a recording warns under 1 GiB, clears
// the warning above it, and under 300 MiB is stopped and uploaded as if Finish had been
// pressed, with the reason shown.
TEST_F(Stop, TheDiskGuardRefusesWarnsAndStopsAsFinish) {
  constexpr std::uint64_t MiB = 1024 * 1024;
  auto free = std::make_shared<std::atomic<std::uint64_t>>(1900 * MiB);
  svc.freeBytes = [free](const std::string&) -> Result<std::uint64_t> { return free->load(); };
  svc.diskCheckInterval = 50ms;
  MakeCore();
  SignIn();
  auto refused = core->session().tavroStartSession("s1", "display-0", "qa", "", "false", "true");
  ASSERT_FALSE(refused);
  EXPECT_TRUE(refused.error().Message().starts_with("not enough free disk space: 1.9 GiB free where recordings are kept ("))
      << refused.error().Message();
  EXPECT_TRUE(refused.error().Message().ends_with("), 2.0 GiB needed"));
  EXPECT_TRUE(backend.RequestsTo("POST", "/api/app/sessions").empty());

  prefs::Prefs p;
  p.MinFreeGiB = 1.5;
  ASSERT_TRUE(prefs::Save(p));
  StartRecording();
  const std::string video = Current()->outputPath;
  free->store(900 * MiB);
  EXPECT_TRUE(page->WaitPush(DiskWarning{"Low disk space: 900 MiB free"}));
  free->store(1500 * MiB);
  EXPECT_TRUE(page->WaitPush(DiskWarning{""}));
  free->store(299 * MiB);
  EXPECT_TRUE(page->WaitPush(
      Notice{"The recording was stopped because only 299 MiB was left free on the disk that holds your recordings."}));
  EXPECT_TRUE(page->WaitPush(StopFinished{}, 0ms));
  EXPECT_EQ(Current(), nullptr);
  EXPECT_EQ(Uploads().size(), 1u);
  ASSERT_TRUE(backend.WaitMessage(0, "\"finished\""));
  EXPECT_FALSE(Exists(video));
  EXPECT_TRUE(WaitLog("disk guard: 299 MiB free in "));
  auto shell = rec->get(rec->shell);
  EXPECT_EQ(shell.back(), "raise");
  ASSERT_TRUE(prefs::Save({}));
}

TEST(ProgressReporter, ThinsToOnePushPer150msAndAlwaysSendsTheLast) {
  auto page = std::make_shared<RecordingPage>();
  auto t = app::Clock::now();
  auto report = app::progressReporter(page, [&] { return t; });
  report(0, 0);  // nothing known yet
  report(5, 0);
  EXPECT_TRUE(page->Pushes().empty());
  report(0, 1000);
  t += 30ms;
  report(100, 1000);
  t += 30ms;
  report(200, 1000);
  t += 30ms;
  report(1000, 1000);
  EXPECT_EQ(page->Pushes(), (std::vector<Push>{UploadProgress{0}, UploadProgress{1}}));
  page->ClearPushes();
  t += 150ms;
  report(333, 1000);  // 150 ms after the last push: goes out
  t += 149ms;
  report(400, 1000);
  EXPECT_EQ(page->Pushes(), (std::vector<Push>{UploadProgress{0.333}}));
}

}  // namespace
}  // namespace tavro::testing
