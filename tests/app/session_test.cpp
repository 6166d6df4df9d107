// Session start, helper events and controls, driven through the real Core with the fake
// capture helper and the loopback backend.
#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <limits>
#include <thread>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "fixture.h"
#include "platform/folders.h"
#include "settings/prefs.h"
#include "support/test_env.h"

namespace tavro::testing {
namespace {

using app::Core;
using session::Phase;
using namespace app::push;
using PagePhase = app::push::Phase;

// Each match overwrites the previous one, so after several starts the newest command is returned.
// Parsing runs without exceptions: a line that is not JSON gives a discarded value, which fails
// is_object() and is skipped. With no start in the log the result is null; reading a key from it
// then yields null, so a caller's comparison fails instead of throwing.
nlohmann::json lastStart(const std::vector<std::string>& commands) {
  nlohmann::json last;
  for (const auto& l : commands) {
    auto j = nlohmann::json::parse(l, nullptr, false);
    if (j.is_object() && j.value("type", "") == "start") last = j;
  }
  return last;
}

// The order of sending is kept, so the tests can index the result. The is_object() check has to
// come first, because value() throws on JSON that is not an object.
std::vector<nlohmann::json> messagesOfType(const std::vector<std::string>& msgs, const std::string& type) {
  std::vector<nlohmann::json> out;
  for (const auto& m : msgs) {
    auto j = nlohmann::json::parse(m, nullptr, false);
    if (j.is_object() && j.value("type", "") == type) out.push_back(j);
  }
  return out;
}

class Session : public CoreFixture {};

// Follows one start through its four receivers: the backend session, the helper's command line,
// the page's pushes and the window shell.
TEST_F(Session, StartCreatesTheSessionStartsTheHelperAndSwitchesTheWindow) {
  page->ClearPushes();
  StartRecording("display-0");
  auto created = backend.RequestsTo("POST", "/api/app/sessions");
  ASSERT_EQ(created.size(), 1u);
  auto body = nlohmann::json::parse(created[0].Body);
  EXPECT_EQ(body["scenarioId"], "s1");
  EXPECT_EQ(body["mode"], "qa");
  EXPECT_TRUE(body["appUrl"].is_null());
  EXPECT_TRUE(backend.peer.WaitSockets(1, 5s));

  // The log is read once the start command has shown up in it; read too early, lastStart would
  // return null.
  ASSERT_TRUE(WaitHelperCommand("start"));
  auto start = lastStart(HelperCommands());
  EXPECT_EQ(start["target"], "display-0");
  EXPECT_EQ(start["includeMic"], true);
  EXPECT_EQ(start["mode"], "display");
  EXPECT_EQ(start["showClicks"], true);  // the preference's default
  auto s = Current();
  EXPECT_EQ(start["outputPath"], s->outputPath);
  EXPECT_EQ(s->id, "sess-1");
  EXPECT_EQ(s->phase(), Phase::recording);
  EXPECT_EQ(s->diagCapture, nullptr);

  // The bar shows "starting" until the helper reports that it records; then the phase
  // and the tray follow.
  auto evals = page->PushesWithoutHelperReports();
  // Guards the begin() + 4 below, which would run past the end of a shorter list. Pushes after the
  // fourth are left out of the comparison.
  ASSERT_GE(evals.size(), 4u);
  EXPECT_EQ(std::vector<Push>(evals.begin(), evals.begin() + 4),
            (std::vector<Push>{WindowMode{Mode::capsule}, Show{View::recording},
                                      SetPhase{PagePhase::starting}, SetPhase{PagePhase::recording}}));
  // The countdown card leaves the screen before the helper starts; the capsule comes after.
  EXPECT_EQ(rec->get(rec->shell), (std::vector<std::string>{"hide", "mode 2", "recording on"}));
  // The helper's events reach the page: its status, then the clock.
  EXPECT_TRUE(page->WaitPush(Status{"recording"}));
  // The exact value of a tick depends on timing, so one below ten seconds is enough to show that
  // the clock runs from the start of this take.
  EXPECT_TRUE(page->WaitFor<Tick>(10s, [](const Tick& t) { return t.seconds < 10; }));
  EXPECT_TRUE(page->WaitFor<MicLevel>());
}

// The setup view's system-sound switch is a preference: off until turned on, then every
// start asks the helper for the system sound until it is turned off again.
TEST_F(Session, TheSystemSoundSwitchDecidesWhetherTheHelperRecordsIt) {
  EXPECT_FALSE(core->tavroRecordSystemSound());
  // The last round matters as much as the second: it shows that switching off takes effect again
  // after a take with system sound.
  for (bool on : {false, true, false}) {
    SCOPED_TRACE(on);
    ASSERT_TRUE(core->tavroSetRecordSystemSound(on));
    EXPECT_EQ(core->tavroRecordSystemSound(), on);
    const std::size_t before = HelperCommands().size();
    StartRecording("display-0");
    ASSERT_TRUE(WaitHelperCommand("start"));
    const std::vector<std::string> commands = HelperCommands();
    ASSERT_GE(commands.size(), before);
    auto start = lastStart(commands);
    // When the switch is off the key is absent, not false. This is checked with contains() because
    // operator[] on a missing key would insert it.
    EXPECT_EQ(start.contains("includeSystemAudio"), on) << start.dump();
    if (on) {
      EXPECT_EQ(start["includeSystemAudio"], true);
    }
    // Ends the take before the next round; a start during a live recording is refused.
    ASSERT_TRUE(core->session().tavroDelete());
    WaitIdle();
  }
}

// The microphone stays on unless the text is exactly "false": "False", "no", an empty text and
// "false " with its trailing space all leave it on. The capture kind is "window" for "window-1",
// but "window-" with nothing after the dash and "windows-2" count as displays. An empty target
// becomes "main".
TEST_F(Session, FlagTextsAndTargetIdsDecideMicrophoneAndCaptureKind) {
  struct Case {
    std::string target, mic;
    std::string wantTarget;
    bool wantMic;
    std::string wantMode;
  };
  const std::vector<Case> cases = {
      {"window-1", "false", "window-1", false, "window"},
      {"window-", "False", "window-", true, "display"},
      {"", "", "main", true, "display"},
      {"display-0", "no", "display-0", true, "display"},
      {"windows-2", "false ", "windows-2", true, "display"},
  };
  // The helper's log keeps the start lines of earlier cases, so waiting for just any start would
  // be satisfied by an old one. The wait below therefore counts them: in the third case it goes on
  // until three are there.
  std::size_t starts = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.target + " / " + c.mic);
    ASSERT_TRUE(core->session().tavroStartSession("s1", c.target, "design", "", "false", c.mic));
    ++starts;
    const auto deadline = std::chrono::steady_clock::now() + 10s;
    std::size_t seen = 0;
    do {
      seen = 0;
      // The comparison adds 0 or 1 for each line. It matches the compact JSON spelling, with no
      // space after the colon.
      for (const auto& l : HelperCommands()) seen += l.find("\"type\":\"start\"") != std::string::npos;
      std::this_thread::sleep_for(10ms);
    } while (seen < starts && std::chrono::steady_clock::now() < deadline);
    auto start = lastStart(HelperCommands());
    EXPECT_EQ(start["target"], c.wantTarget);
    EXPECT_EQ(start["includeMic"], c.wantMic);
    EXPECT_EQ(start["mode"], c.wantMode);
    // The stand-in helper records only its own two targets; for the others the start fails.
    if (c.wantTarget == "display-0" || c.wantTarget == "window-1") {
      WaitLive();
      ASSERT_TRUE(core->session().tavroDelete());
    } else {
      // tavroStartSession has already returned success here; the helper refuses the target later,
      // so the failure reaches the page as a push and not as the call's result.
      EXPECT_TRUE(page->WaitFor<StartFailed>(10s, [](const StartFailed& f) {
        return f.message.starts_with("start capture: unknown capture target");
      }));
      WaitIdle();
      // The session must be gone before the next case, whose start would otherwise be refused as a
      // second recording.
      ASSERT_EQ(Current(), nullptr);
    }
  }
}

// The click rings follow the preference as it is when the take starts.
TEST_F(Session, TheStartAsksForClickRingsAsThePreferenceSays) {
  // Starts from the stored preferences, or the defaults if none can be loaded, so that saving
  // changes the click rings and leaves the other settings as they were.
  tavro::prefs::Prefs off = tavro::prefs::Load().value_or(tavro::prefs::Prefs{});
  off.ShowClicks = false;
  ASSERT_TRUE(tavro::prefs::Save(off));
  StartRecording("display-0");
  ASSERT_TRUE(WaitHelperCommand("start"));
  EXPECT_EQ(lastStart(HelperCommands())["showClicks"], false);
  // Puts the preference back to its default, which the first start test expects to find.
  off.ShowClicks = true;
  ASSERT_TRUE(tavro::prefs::Save(off));
}

// The switch takes the exact text "true" together with a URL. The factory counts the captures
// made, and its launch function fails on purpose, so no real browser is needed for the failure
// path.
TEST_F(Session, DiagnosticsOnlyForExactlyTrueWithAnAppURL) {
  int captures = 0;
  // Replaced before MakeCore(), so that the core under test is built with this factory.
  svc.newCapture = [&] {
    ++captures;
    return diag::NewCapture({[](diag::Capture& c) {
      c.launchFn = [](const std::string&, const std::string&) -> Result<diag::Launched> {
        return Error("diag: no Chromium-family browser found; checked 3 candidates");
      };
    }});
  };
  MakeCore();
  SignIn();
  // Off: other spellings, or no URL to open.
  for (auto [flag, url] : std::vector<std::pair<std::string, std::string>>{
           {"True", "http://127.0.0.1:9/app"}, {"1", "http://127.0.0.1:9/app"}, {"true", ""}}) {
    ASSERT_TRUE(core->session().tavroStartSession("s1", "display-0", "qa", url, flag, "true"));
    WaitLive();
    ASSERT_TRUE(core->session().tavroDelete());
  }
  // With diagnostics off not even a capture object is made, and nothing is printed about it.
  EXPECT_EQ(captures, 0);
  EXPECT_TRUE(rec->get(rec->stdoutLines).empty());
  // On, and the browser cannot start: the recording goes on without diagnostics.
  ASSERT_TRUE(core->session().tavroStartSession("s1", "display-0", "qa", "http://127.0.0.1:9/app", "true", "true"));
  WaitLive();
  // The capture was made and its launch tried; after the failure the session holds no capture,
  // while WaitLive() above has shown that the recording itself runs.
  EXPECT_EQ(captures, 1);
  EXPECT_EQ(Current()->diagCapture, nullptr);
  EXPECT_EQ(rec->get(rec->stdoutLines),
            (std::vector<std::string>{"[tavro] diagnostics: Start failed (continuing without): diag: Capture.Start "
                                      "launch: diag: no Chromium-family browser found; checked 3 candidates\n"}));
  // The application URL still goes to the backend when diagnostics fail. back() picks this last
  // start, the fourth in the test.
  auto body = nlohmann::json::parse(backend.RequestsTo("POST", "/api/app/sessions").back().Body);
  EXPECT_EQ(body["appUrl"], "http://127.0.0.1:9/app");
}

// Only a web address is handed to the browser: a value starting with "--" would become one of
// its switches (a program to run), a file: URL a file to show.
TEST_F(Session, AnApplicationURLThatIsNoWebAddressIsAStartError) {
  int captures = 0;
  svc.newCapture = [&] {
    ++captures;
    return diag::NewCapture();
  };
  MakeCore();
  SignIn();
  for (const char* url : {"--renderer-cmd-prefix=/bin/touch /tmp/pwned", "file:///etc/passwd", "shop.example"}) {
    // The address is checked with diagnostics off as well, when no browser would be opened.
    for (const char* diagnostics : {"true", "false"}) {
      auto r = core->session().tavroStartSession("s1", "display-0", "qa", url, diagnostics, "true");
      ASSERT_FALSE(r) << url;
      EXPECT_EQ(r.error().Message(), "the application URL must be an http:// or https:// address");
    }
  }
  // The refusal comes before anything is made: no capture, no backend session, no current
  // recording. That is also why the loop needs no delete between its rounds.
  EXPECT_EQ(captures, 0);
  EXPECT_TRUE(backend.RequestsTo("POST", "/api/app/sessions").empty());
  EXPECT_EQ(Current(), nullptr);
}

// An argument wins over TAVRO_SCENARIO_ID, the variable fills in for an empty argument, and with
// neither the start is refused before the backend is asked.
TEST_F(Session, ScenarioIdComesFromTheArgumentThenTheEnvironment) {
  {
    // The inner block ends this guard's life before the next one sets the same variable.
    ScopedEnv none("TAVRO_SCENARIO_ID", nullptr);
    auto r = core->session().tavroStartSession("", "display-0", "qa", "", "false", "true");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "no scenario selected");
    EXPECT_TRUE(backend.RequestsTo("POST", "/api/app/sessions").empty());
  }
  ScopedEnv env("TAVRO_SCENARIO_ID", "env-scenario");
  ASSERT_TRUE(core->session().tavroStartSession("", "display-0", "", "", "false", "true"));
  WaitLive();
  ASSERT_TRUE(core->session().tavroDelete());
  // The variable is still set here, so the id in the second request shows that the argument takes
  // precedence.
  ASSERT_TRUE(core->session().tavroStartSession("arg-scenario", "display-0", "", "", "false", "true"));
  WaitLive();
  auto created = backend.RequestsTo("POST", "/api/app/sessions");
  ASSERT_EQ(created.size(), 2u);
  EXPECT_EQ(nlohmann::json::parse(created[0].Body)["scenarioId"], "env-scenario");
  EXPECT_EQ(nlohmann::json::parse(created[0].Body)["mode"], "qa");  // empty mode
  EXPECT_EQ(nlohmann::json::parse(created[1].Body)["scenarioId"], "arg-scenario");
}

// Sets up one refusal after another. The conditions pile up, so each message also tells which
// check comes first.
TEST_F(Session, StartRefusalsInTheirOrder) {
  StartRecording();
  auto second = core->session().tavroStartSession("s1", "display-0", "qa", "", "false", "true");
  ASSERT_FALSE(second);
  EXPECT_EQ(second.error().Message(), "a recording is already in progress");
  // Still the one request of the first start: a second start is refused before a backend session
  // is created for it.
  EXPECT_EQ(backend.RequestsTo("POST", "/api/app/sessions").size(), 1u);
  // Without this the live recording would hide the refusals tested next.
  ASSERT_TRUE(core->session().tavroDelete());

  backend.refuseSession = true;
  auto refused = core->session().tavroStartSession("s1", "display-0", "qa", "", "false", "true");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Message(), "create session: backend: CreateSession HTTP 503: no sessions today");

  // The backend is still set to refuse sessions; getting "not signed in" instead shows that the
  // missing client is noticed first.
  SetClient(nullptr);
  auto signedOut = core->session().tavroStartSession("s1", "display-0", "qa", "", "false", "true");
  ASSERT_FALSE(signedOut);
  EXPECT_EQ(signedOut.error().Message(), "not signed in");
}

// A helper program that cannot be run fails within the call, so the error is its result, unlike an
// unknown target, which the helper reports later. The backend session exists by then and has to be
// closed, with a duration of 0 because nothing was recorded.
TEST_F(Session, AFailedCaptureStartClosesTheBackendSessionWithZero) {
  ScopedEnv missing("TAVRO_HELPER_PATH", "/nonexistent/CaptureHelper");
  auto r = core->session().tavroStartSession("s1", "display-0", "qa", "", "false", "true");
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "start capture: capture: start helper: start /nonexistent/CaptureHelper: No such file or directory");
  EXPECT_EQ(Current(), nullptr);
  // The message travels over the socket, so it is waited for before the messages are read.
  ASSERT_TRUE(backend.WaitMessage(0, "\"finished\""));
  auto finished = messagesOfType(backend.SocketMessages(0), "finished");
  ASSERT_EQ(finished.size(), 1u);
  EXPECT_EQ(finished[0]["durationSeconds"], 0);
  // Only the countdown card was hidden; the page's failure path brings the form back.
  EXPECT_EQ(rec->get(rec->shell), (std::vector<std::string>{"hide"}));
}

// Numbers start at 0, go up by one for each screenshot and begin again at 0 after a restart, since
// the restarted take replaces the earlier one: three shots, a restart and two more give 0, 1, 2,
// 0, 1.
TEST_F(Session, ScreenshotsAreNumberedAcrossRestartAndStillSentAfterASignOut) {
  StartRecording();
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(core->session().tavroScreenshot());
    ASSERT_TRUE(backend.WaitMessage(0, "\"sequenceNumber\":" + std::to_string(i)));
  }
  ASSERT_TRUE(core->session().tavroRestart());
  // Signed out: the recording keeps the client it started with.
  SetClient(nullptr);
  ASSERT_TRUE(core->session().tavroScreenshot());
  ASSERT_TRUE(core->session().tavroScreenshot());
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  std::vector<nlohmann::json> shots;
  // After the restart the numbers 0 and 1 occur a second time, so waiting for their text would
  // match the earlier messages. The loop waits for the total of five instead.
  do {
    shots = messagesOfType(backend.SocketMessages(0), "screenshot");
    std::this_thread::sleep_for(10ms);
  } while (shots.size() < 5 && std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(shots.size(), 5u);
  std::vector<int> seqs;
  for (auto& s : shots) seqs.push_back(s["payload"]["sequenceNumber"]);
  EXPECT_EQ(seqs, (std::vector<int>{0, 1, 2, 0, 1}));
  EXPECT_EQ(shots[0]["payload"]["sessionId"], "sess-1");
}

// A session id from the backend becomes part of the recording's file name and the browser
// profile's folder name: one that could name another folder ends the start, closes that
// backend session with 0 and creates or removes nothing anywhere (the user's recordings
// folder itself may be made first, for the disk-space check, but stays empty).
TEST_F(Session, AnUnusableSessionIdEndsTheStartAndTouchesNoFolder) {
  const std::string tmp = std::getenv("TMPDIR");
  // The listing starts one level above the temporary folder, so that something made beside it by
  // an id that climbs out is noticed too.
  const std::string root = std::filesystem::path(tmp).parent_path().string();
  // Asked for before the first listing, so that a folder this call may make is in both listings
  // and does not count as a difference.
  const Result<std::string> recordings = platform::RecordingsDir();
  ASSERT_TRUE(recordings);
  auto listing = [&] {
    std::vector<std::string> all;
    for (auto& e : std::filesystem::recursive_directory_iterator(root)) all.push_back(e.path().string());
    // Directory iteration has no fixed order; sorting makes two listings comparable.
    std::sort(all.begin(), all.end());
    return all;
  };
  const auto before = listing();
  // Each refused start has opened a backend socket of its own, so the index moves on with the
  // cases.
  std::size_t socket = 0;
  // The ids are a path that climbs, one with a separator, an empty one, the parent folder's name
  // and one of 129 characters.
  for (const std::string& id : std::vector<std::string>{"../../x", "a/b", "", "..", std::string(129, 'a')}) {
    SCOPED_TRACE(id);
    backend.SetNextSessionID(id);
    // Diagnostics are on with a valid URL, so that a profile folder would be due as well as a
    // recording file.
    auto r = core->session().tavroStartSession("s1", "display-0", "qa", "http://127.0.0.1:9/app", "true", "true");
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "create session: the backend sent an unusable session id " + Quote(id));
    EXPECT_EQ(Current(), nullptr);
    ASSERT_TRUE(backend.WaitMessage(socket, "\"finished\""));
    EXPECT_EQ(messagesOfType(backend.SocketMessages(socket), "finished").at(0)["durationSeconds"], 0);
    ++socket;
  }
  EXPECT_EQ(listing(), before);
  // The id is checked before the helper is started and before the countdown card is hidden; a
  // start that fails at the helper has already made its "hide" call.
  EXPECT_TRUE(HelperCommands().empty());
  EXPECT_TRUE(rec->get(rec->shell).empty());
}

// The browser profile folder is made by the session start itself; a folder of that name that
// is already there is somebody else's: diagnostics are off for that recording and the folder
// survives the stop untouched.
TEST_F(Session, AProfileFolderThatAlreadyExistsIsNeitherUsedNorRemoved) {
  int launches = 0;
  // Counts the launches, so the test can tell a browser that was never tried from one that failed
  // to start.
  svc.newCapture = [&] {
    return diag::NewCapture({[&](diag::Capture& c) {
      c.launchFn = [&](const std::string&, const std::string&) -> Result<diag::Launched> {
        ++launches;
        return Error("diag: not in this test");
      };
    }});
  };
  MakeCore();
  SignIn();
  // The folder name ends in the session id, here the backend's usual "sess-1". It has to exist
  // before the start for the collision to happen.
  const std::string foreign = std::string(std::getenv("TMPDIR")) + "/tavro-cdp-profile-sess-1";
  std::filesystem::create_directories(foreign);
  WriteFile(foreign + "/keep.txt", "theirs");
  ASSERT_TRUE(core->session().tavroStartSession("s1", "display-0", "qa", "http://127.0.0.1:9/app", "true", "true"));
  WaitLive();
  // Creating the folder fails first, so the launch function is not reached.
  EXPECT_EQ(launches, 0);
  EXPECT_EQ(Current()->diagCapture, nullptr);
  auto lines = rec->get(rec->stdoutLines);
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_TRUE(lines[0].starts_with("[tavro] diagnostics: Start failed (continuing without): diag: Capture.Start: "
                                   "create profile folder " + foreign + ": File exists"))
      << lines[0];
  // The stop is where a session's own profile folder would be cleaned up; the file inside this one
  // must still be there afterwards.
  core->session().runStop();
  EXPECT_EQ(ReadFile(foreign + "/keep.txt"), "theirs");
  std::filesystem::remove_all(foreign);  // later tests' sessions reuse the id
}

// The recording is private: its folder only the user can enter, the file only the user can
// read, during the recording and after it.
TEST_F(Session, TheRecordingIsPrivate) {
  StartRecording();
  const std::string video = Current()->outputPath;
  // Masks out the file type and keeps the permission bits. The zeroed struct gives mode 0 if stat
  // fails, so the callers' comparisons fail too.
  auto mode = [](const std::string& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st.st_mode & 0777;
  };
  EXPECT_EQ(std::filesystem::path(video).parent_path(),
            std::filesystem::path(std::getenv("HOME")) / ".local/share/Tavro/Recordings");
  EXPECT_EQ(mode(std::filesystem::path(video).parent_path()), 0700u);
  // The file is looked at once the helper has reported that it records.
  ASSERT_TRUE(page->WaitPush(Status{"recording"}));
  EXPECT_EQ(mode(video), 0600u);
  // The hand-over record lies beside the video under the same name: the last four characters, a
  // dot and a three-letter extension, are replaced by ".json".
  EXPECT_EQ(mode(video.substr(0, video.size() - 4) + ".json"), 0600u);  // its hand-over record
  // With the upload refused the files stay on disk after the stop, so their permissions can be
  // checked a second time.
  backend.refuseUploadURL = true;  // kept for a later upload
  core->session().runStop();
  EXPECT_EQ(mode(video), 0600u);
  EXPECT_EQ(mode(video.substr(0, video.size() - 4) + ".json"), 0600u);
}

// Six controls are called and two are refused. The four that succeed each push a phase and a
// status, and the refused ones leave no trace at the page, the backend or the helper.
TEST_F(Session, PauseResumeRestartWithTheirPushesEventsAndRefusals) {
  StartRecording();
  page->ClearPushes();
  ASSERT_TRUE(core->session().tavroPause());
  EXPECT_EQ(Current()->phase(), Phase::paused);
  auto again = core->session().tavroPause();
  ASSERT_FALSE(again);
  EXPECT_EQ(again.error().Message(), "cannot pause: invalid transition: paused \u2192 pause");
  ASSERT_TRUE(core->session().tavroRestart());  // from paused: recording again, no resumed event
  EXPECT_EQ(Current()->phase(), Phase::recording);
  ASSERT_TRUE(core->session().tavroPause());
  ASSERT_TRUE(core->session().tavroResume());
  auto bad = core->session().tavroResume();
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Message(), "cannot resume: invalid transition: recording \u2192 resume");

  // A restart from paused looks the same to the page as a resume, phase and status "recording";
  // its clock reset is checked separately because this list leaves out ticks.
  EXPECT_EQ(page->PushesWithoutHelperReports(),
            (std::vector<Push>{SetPhase{PagePhase::paused}, ControlStatus{BarStatus::paused},
                                      SetPhase{PagePhase::recording}, ControlStatus{BarStatus::recording}, SetPhase{PagePhase::paused},
                                      ControlStatus{BarStatus::paused}, SetPhase{PagePhase::recording},
                                      ControlStatus{BarStatus::recording}}));
  // A wait of 0 ms accepts just what is already there: the restart must have pushed its zero
  // before returning.
  EXPECT_TRUE(page->WaitPush(Tick{0}, 0ms));  // the restart's clock (among the helper's own)
  // "resumed" is the last of the three messages, so once it has arrived the earlier ones can be
  // read as well.
  ASSERT_TRUE(backend.WaitMessage(0, "resumed"));
  std::vector<std::string> simple;
  for (const auto& m : backend.SocketMessages(0)) {
    if (m == R"({"type":"paused"})" || m == R"({"type":"resumed"})") simple.push_back(m);
  }
  // Two pauses but one resume: the restart ended the first pause without an event of its own.
  EXPECT_EQ(simple, (std::vector<std::string>{R"({"type":"paused"})", R"({"type":"paused"})", R"({"type":"resumed"})"}));
  // The resume is the last command sent, so the log is complete when it appears.
  ASSERT_TRUE(WaitHelperCommand("resume"));
  std::vector<std::string> types;
  for (const auto& l : HelperCommands()) types.push_back(nlohmann::json::parse(l)["type"]);
  EXPECT_EQ(types, (std::vector<std::string>{"start", "pause", "restart", "pause", "resume"}));
}

TEST_F(Session, PauseWithTheHelperGoneFailsAndKeepsThePhase) {
  StartRecording();
  auto s = Current();
  ASSERT_TRUE(s->driver->KillHelper());
  std::string ignored;
  // The closed channel marks the end of the helper's events. Calling the controls before that
  // would race with the handling of its death.
  ASSERT_EQ(s->finished->ReceiveUntil(std::chrono::steady_clock::now() + 5s, ignored), RecvStatus::kClosed);
  // The helper's death has stopped the recording: the controls that would command it refuse.
  for (auto fn : {&app::SessionControl::tavroPause, &app::SessionControl::tavroRestart}) {
    auto r = (core->session().*fn)();
    ASSERT_FALSE(r);
    // Just the end of the text is compared, because its beginning differs between the two
    // controls.
    EXPECT_TRUE(r.error().Message().ends_with(": the recording has stopped")) << r.error().Message();
  }
  // The refused controls have not moved the phase machine; a pause applied before its refusal
  // would show as paused here.
  EXPECT_EQ(s->phase(), Phase::recording);
}

// The six controls share one signature, so a table of member pointers can run them all; the name
// is there for the failure output.
TEST_F(Session, ControlsWithoutARecording) {
  for (auto [name, fn] : std::vector<std::pair<std::string, Result<void> (app::SessionControl::*)()>>{
           {"pause", &app::SessionControl::tavroPause},
           {"resume", &app::SessionControl::tavroResume},
           {"restart", &app::SessionControl::tavroRestart},
           {"screenshot", &app::SessionControl::tavroScreenshot},
           {"marker", &app::SessionControl::tavroMarker},
           {"delete", &app::SessionControl::tavroDelete}}) {
    auto r = (core->session().*fn)();
    ASSERT_FALSE(r) << name;
    EXPECT_EQ(r.error().Message(), "no active recording") << name;
  }
}

TEST_F(Session, MarkersCarryTheLatestElapsedTime) {
  // Set before the start, so that the helper sends no ticks that would overwrite the elapsed time
  // written by hand below.
  ScopedEnv noTicks("TAVRO_FAKE_HELPER_TICKS", "0");
  StartRecording();
  ASSERT_TRUE(core->session().tavroMarker());
  ASSERT_TRUE(backend.WaitMessage(0, "\"marker\""));
  // Stands in for a tick: the next marker must take this value, while the first, made before any
  // tick, carries 0.
  Current()->latestElapsed = 12.25;
  ASSERT_TRUE(core->session().tavroMarker());
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  std::vector<nlohmann::json> markers;
  // Both messages have the same type, so the loop waits for their number rather than for a text.
  do {
    markers = messagesOfType(backend.SocketMessages(0), "marker");
  } while (markers.size() < 2 && std::chrono::steady_clock::now() < deadline);
  ASSERT_EQ(markers.size(), 2u);
  EXPECT_EQ(markers[0]["payload"]["timestamp"], 0);
  EXPECT_EQ(markers[1]["payload"]["timestamp"], 12.25);

  // Signed out meanwhile: the recording's own client still carries its markers.
  SetClient(nullptr);
  // With the core's client gone, a third marker can arrive only through the one the session kept.
  ASSERT_TRUE(core->session().tavroMarker());
  do {
    markers = messagesOfType(backend.SocketMessages(0), "marker");
  } while (markers.size() < 3 && std::chrono::steady_clock::now() < deadline + 5s);
  EXPECT_EQ(markers.size(), 3u);
}

// Deletes from the paused phase and checks each place that knows of the recording: the page, the
// window, the backend, the recovery record and the video itself.
TEST_F(Session, DeleteDiscardsTheRecordingAndReturnsToSetup) {
  StartRecording();
  const std::string video = Current()->outputPath;
  const std::string record = video.substr(0, video.size() - 4) + ".json";
  // The record is there while the recording runs, which gives its absence after the delete a
  // meaning.
  EXPECT_TRUE(Exists(record));
  ASSERT_TRUE(core->session().tavroPause());
  page->ClearPushes();
  ASSERT_TRUE(core->session().tavroDelete());
  EXPECT_EQ(Current(), nullptr);
  EXPECT_FALSE(Exists(record));  // nothing left to recover
  auto evals = page->PushesWithoutHelperReports();
  ASSERT_GE(evals.size(), 2u);
  EXPECT_EQ(evals[0], WindowMode{Mode::form});
  EXPECT_EQ(evals[1], Show{View::setup});
  EXPECT_TRUE(page->WaitPush(Projects{{{"p1", "Web shop"}, {"p2", "Admin"}}, Listing::listed}));
  EXPECT_TRUE(page->WaitFor<Targets>());
  auto shell = rec->get(rec->shell);
  // The start's own shell calls come first in the list, so the last two entries are compared.
  EXPECT_EQ(std::vector<std::string>(shell.end() - 2, shell.end()),
            (std::vector<std::string>{"mode 0", "recording off"}));
  EXPECT_EQ(backend.RequestsTo("DELETE", "/api/app/sessions/sess-1").size(), 1u);
  EXPECT_TRUE(backend.WaitMessage(0, R"({"type":"deleted"})"));
  ASSERT_TRUE(WaitHelperCommand("discard"));
  // The helper removes its file when told to discard.
  const auto deadline = std::chrono::steady_clock::now() + 5s;
  while (Exists(video) && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(10ms);
  EXPECT_FALSE(Exists(video));
}

// Fractions are dropped, not rounded, so 59.9 shows 00:59. Minutes have at least two digits and go
// on past 59: 3725 seconds are 62 minutes and 5 seconds, and 6000 give 100:00.
TEST(FmtClock, MinutesAreNotWrappedIntoHours) {
  for (auto [secs, want] : std::vector<std::pair<double, std::string>>{
           {0, "00:00"}, {59.9, "00:59"}, {60, "01:00"}, {3725, "62:05"}, {6000, "100:00"}}) {
    EXPECT_EQ(app::fmtClock(secs), want) << secs;
  }
}

// Values no recording has (the helper's number is data): zero below, a week's clock above.
TEST(FmtClock, NaNNegativeAndHugeValuesAreDefined) {
  constexpr double kInf = std::numeric_limits<double>::infinity();
  for (auto [secs, want] : std::vector<std::pair<double, std::string>>{
           {std::numeric_limits<double>::quiet_NaN(), "00:00"},
           {-std::numeric_limits<double>::quiet_NaN(), "00:00"},
           {-0.0, "00:00"},
           {-0.5, "00:00"},
           {-61, "00:00"},
           {-kInf, "00:00"},
           {-1e300, "00:00"},
           {599999, "9999:59"},
           {599999.99, "9999:59"},
           {600000, "9999:59"},
           {9.3e18, "9999:59"},  // just beyond a 64-bit integer
           {1e300, "9999:59"},
           {kInf, "9999:59"},
           {std::numeric_limits<double>::max(), "9999:59"}}) {
    EXPECT_EQ(app::fmtClock(secs), want) << secs;
  }
}

}  // namespace
}  // namespace tavro::testing
