// Projects, scenarios and capture targets pushed to the page.
#include <sys/stat.h>

#include "fixture.h"
#include "support/test_env.h"

namespace tavro::testing {
namespace {

using namespace app::push;

class Pickers : public CoreFixture {
 protected:
  // A helper stand-in: a shell script with the given body.
  std::string Script(const std::string& body) {
    // The counter gives every script of a test its own file, so a new one never overwrites one
    // that may still be running.
    const std::string path = dir.path() + "/helper-" + std::to_string(++scripts) + ".sh";
    WriteFile(path, "#!/bin/sh\n" + body + "\n");
    ::chmod(path.c_str(), 0755);
    return path;
  }
  // The one push of a target listing.
  Targets TargetsPush() {
    // Clearing first means that the count below covers this listing alone. The pushes are read
    // straight after the call, so pushTargets must have posted by the time it returns.
    page->ClearPushes();
    core->pickers().pushTargets();
    auto evals = page->Pushes();
    EXPECT_EQ(evals.size(), 1u);
    const Targets* t = evals.size() == 1 ? std::get_if<Targets>(&evals[0]) : nullptr;
    EXPECT_NE(t, nullptr);
    // The placeholder differs from an empty Targets, so a caller that expects an empty listing
    // fails as well instead of passing by accident.
    return t != nullptr ? *t : Targets{{{"unexpected pushes", ""}}, {}};
  }
  TempDir dir;
  int scripts = 0;
};

TEST_F(Pickers, ProjectsThenTheFirstProjectsScenarios) {
  backend.SetProjects(R"([{"id":"p\"1","name":"Shop \\ \"new\""},{"id":"p2","name":"Admin"}])");
  backend.SetScenarios(R"([{"id":"s1","name":"Check\tout"},{"id":"s2","name":"</script>"}])");
  core->pickers().pushProjects();
  EXPECT_EQ(page->Pushes(),
            (std::vector<Push>{Projects{{{"p\"1", "Shop \\ \"new\""}, {"p2", "Admin"}}, Listing::listed},
                               Scenarios{{{"s1", "Check\tout"}, {"s2", "</script>"}}, "p\"1"}}));
  auto scen = backend.RequestsTo("GET", "/api/app/projects/");
  ASSERT_EQ(scen.size(), 1u);
  // The id is p"1, and its quote must be escaped in the path: "p", "%22", "1".
  EXPECT_EQ(scen[0].Target, "/api/app/projects/p%221/scenarios");
}

TEST_F(Pickers, EmptyFailedAndSignedOutProjectLists) {
  backend.SetProjects("[]");
  core->pickers().pushProjects();
  const std::vector<Push> none{Projects{{}, Listing::listed}, Scenarios{}};
  EXPECT_EQ(page->Pushes(), none);
  page->ClearPushes();
  // A JSON null in place of the list has to behave exactly like an empty one.
  backend.SetProjects("null");
  core->pickers().pushProjects();
  EXPECT_EQ(page->Pushes(), none);

  page->ClearPushes();
  backend.failProjects = true;
  core->pickers().pushProjects();
  // A failure differs from an empty list only in its Listing value; the scenarios are emptied in
  // both cases.
  EXPECT_EQ(page->Pushes(), (std::vector<Push>{Projects{{}, Listing::failed}, Scenarios{}}));
  EXPECT_TRUE(WaitLog("pushProjects: listProjects failed: backend: GET /api/app/projects HTTP 500: projects down"));

  page->ClearPushes();
  SetClient(nullptr);
  core->pickers().pushProjects();
  core->pickers().pushScenariosFor("p1");
  // Signed out, neither call pushes anything, not even an empty list.
  EXPECT_TRUE(page->Pushes().empty());
}

TEST_F(Pickers, AFixedScenarioFromTheEnvironmentAsksNoBackend) {
  ScopedEnv id("TAVRO_SCENARIO_ID", "dev-scenario");
  // With no name set, the id serves as the name too.
  ScopedEnv noName("TAVRO_SCENARIO_NAME", nullptr);
  SetClient(nullptr);
  core->pickers().pushProjects();
  EXPECT_EQ(page->Pushes(),
            (std::vector<Push>{Projects{{}, Listing::given}, Scenarios{{{"dev-scenario", "dev-scenario"}}}}));
  page->ClearPushes();
  SignIn();
  ScopedEnv name("TAVRO_SCENARIO_NAME", "Dev \"flow\"");
  core->pickers().pushProjects();
  EXPECT_EQ(page->Pushes().back(), (Scenarios{{{"dev-scenario", "Dev \"flow\""}}}));
  // The prefix covers the scenario requests as well, so this rules out both kinds, even after the
  // sign-in above.
  EXPECT_TRUE(backend.RequestsTo("GET", "/api/app/projects").empty());
}

TEST_F(Pickers, SelectingAProjectPushesItsScenarios) {
  MakeCore();
  SignIn();
  core->wireWebview();
  WaitIdle();
  auto r = page->Call("tavroSelectProject", R"(["p2"])");
  EXPECT_TRUE(r.ok);
  // A timeout of 0 demands that the push is there when the call returns.
  EXPECT_TRUE(page->WaitPush(Scenarios{{{"s1", "Checkout"}}, "p2"}, 0ms));
  EXPECT_EQ(backend.RequestsTo("GET", "/api/app/projects/p2/scenarios").size(), 1u);
  // An empty id is a selection of nothing and must not reach the backend, so the count taken here
  // has to stay the same.
  const auto before = backend.RequestsTo("GET", "/api/app/projects/").size();
  page->Call("tavroSelectProject", R"([""])");
  EXPECT_EQ(backend.RequestsTo("GET", "/api/app/projects/").size(), before);
}

TEST_F(Pickers, TargetsFromTheHelpersListing) {
  // The fake helper's listing.
  EXPECT_EQ(TargetsPush(), (Targets{{{"display-0", "Fake display 1920x1080"}}, {{"window-1", "Fake window"}}}));
  EXPECT_TRUE(WaitLog("pushTargets: 1 display(s), 1 window(s)"));
  EXPECT_TRUE(core->state().targetsOK);

  struct Case {
    std::string script;
    Targets push;
    std::string log;
    // The flag follows the displays, not the windows: the listing with one window and no display
    // expects false.
    bool targetsOK;
  };
  const Targets empty;
  const std::vector<Case> cases = {
      {R"(printf '%s\n' '{"displays":[{"id":"d\"1","label":"A \\ B"}],"extra":1}')",
       {{{"d\"1", "A \\ B"}}, {}},
       "pushTargets: 1 display(s), 0 window(s)", true},
      {R"(echo '{"windows":[{"id":"window-9","label":"Only"}]}')",
       {{}, {{"window-9", "Only"}}},
       "pushTargets: 0 display(s), 1 window(s)", false},
      {"true", empty, "pushTargets: parse error: unexpected end of JSON input", false},
      {R"(echo '{"displays":[]} {}')", empty, "pushTargets: parse error: ", false},
      {R"(echo '{"displays":"none"}')", empty, "pushTargets: parse error: ", false},
      {"echo 'no display' >&2; exit 3", empty, "list-targets failed: exit status 3 no display", false},
      // A label with invalid UTF-8 shows U+FFFD; both lists stay.
      {R"(printf '{"displays":[{"id":"d1","label":"Bad \377 name"}],"windows":[{"id":"window-2","label":"W\300"}]}')",
       {{{"d1", "Bad \xef\xbf\xbd name"}}, {{"window-2", "W\xef\xbf\xbd"}}},
       "pushTargets: 1 display(s), 1 window(s)", true},
      // Failures of the JSON reader are parse errors, not exceptions.
      {R"(echo '{"displays":[{"id":"d1","label":"A","w":1e999}]}')", empty, "pushTargets: parse error: ", false},
      {R"(echo '{"displays":[{"id":-1e999}]}')", empty, "pushTargets: parse error: ", false},
      {R"(echo '{"displays":[{"id":"d1"}],"windows":[[1e999]]}')", empty, "pushTargets: parse error: ", false},
      {R"(echo '{"displays":[{"id":1}]}')", empty, "pushTargets: parse error: ", false},
      {R"(echo '{"displays":[{"id":"d","label":"x"}' ; head -c 100 /dev/zero)", empty, "pushTargets: parse error: ", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.script);
    // Starts from the opposite value, so a listing that leaves the flag untouched can't pass.
    core->state().targetsOK = !c.targetsOK;
    const std::string path = Script(c.script);
    ScopedEnv helper("TAVRO_HELPER_PATH", path.c_str());
    EXPECT_EQ(TargetsPush(), c.push);
    EXPECT_TRUE(WaitLog(c.log, 0ms)) << LogSinceStart();
    // Rows with an empty push are the failed listings, whose flag isn't compared here; the
    // hanging-helper test below checks that case.
    if (c.push != empty) {
      EXPECT_EQ(core->state().targetsOK, c.targetsOK);
    }
  }
}

// A display listed with its place on the screen: the countdown for it and the capsule of its
// recording go on that monitor. A window, a display listed without a whole place and an
// unknown id leave the shell to the window's own monitor (0 x 0).
TEST_F(Pickers, TheChosenDisplaysPlaceGoesToTheShell) {
  core->wireWebview();
  WaitIdle();
  {
    // Four displays, of which two have a usable place: "display-2" has a text as its width and
    // "display-3" a width of 0. The window carries numbers of its own, which must be ignored.
    const std::string path = Script(
        R"(printf '%s\n' '{"displays":[{"id":"display-1","label":"L","x":0,"y":0,"width":1280,"height":720},)"
        R"({"id":"display-0","label":"R","x":1280,"y":0,"width":1280,"height":720},)"
        R"({"id":"display-2","label":"Half","x":5,"y":0,"width":"wide","height":720},)"
        R"({"id":"display-3","label":"Flat","x":0,"y":0,"width":0,"height":720}],)"
        R"("windows":[{"id":"window-9","label":"W","x":1,"y":1,"width":9,"height":9}]}')");
    // Ends with this block, so the countdown calls below must work from the remembered listing,
    // and StartRecording gets the fake helper back.
    ScopedEnv helper("TAVRO_HELPER_PATH", path.c_str());
    EXPECT_EQ(TargetsPush().displays.size(), 4u);
  }
  struct Case {
    std::string target, monitor;
  };
  for (const Case& c : std::vector<Case>{{"display-0", "1280,0,1280,720"},
                                         {"display-1", "0,0,1280,720"},
                                         {"window-9", "0,0,0,0"},
                                         {"display-2", "0,0,0,0"},
                                         {"display-3", "0,0,0,0"},
                                         {"display-7", "0,0,0,0"}}) {
    SCOPED_TRACE(c.target);
    const auto before = rec->get(rec->monitors).size();
    ASSERT_TRUE(page->Call("tavroCountdownMode", "[true,\"" + c.target + "\"]").ok);
    auto monitors = rec->get(rec->monitors);
    // Every countdown reports exactly one monitor, even when it is 0 x 0; otherwise the shell
    // would keep the one from the previous choice.
    ASSERT_EQ(monitors.size(), before + 1);
    EXPECT_EQ(monitors.back(), c.monitor);
    EXPECT_EQ(rec->get(rec->shell).back(), "mode 1");
  }
  // Leaving the countdown names no monitor.
  const auto before = rec->get(rec->monitors).size();
  ASSERT_TRUE(page->Call("tavroCountdownMode", "[false]").ok);
  EXPECT_EQ(rec->get(rec->monitors).size(), before);

  // The recording's capsule goes on the chosen monitor too.
  SignIn();
  StartRecording("display-0");
  auto monitors = rec->get(rec->monitors);
  ASSERT_FALSE(monitors.empty());
  EXPECT_EQ(monitors.back(), "1280,0,1280,720");
}

TEST_F(Pickers, AHangingOrMissingHelperGivesEmptyTargets) {
  // Set before MakeCore, which passes svc to the new Core.
  svc.targetListDeadline = 300ms;
  MakeCore();
  core->state().targetsOK = true;
  // With exec the shell becomes the sleep instead of starting it as a child, so killing the
  // helper's process ends the sleep too and leaves nothing holding its output open.
  const std::string hang = Script("exec sleep 30");
  {
    ScopedEnv helper("TAVRO_HELPER_PATH", hang.c_str());
    const auto t0 = std::chrono::steady_clock::now();
    EXPECT_EQ(TargetsPush(), Targets{});
    // Far above the 300 ms deadline, to allow for a slow machine, yet far below the 30 seconds the
    // script would take.
    EXPECT_LT(std::chrono::steady_clock::now() - t0, 5s);
    EXPECT_TRUE(WaitLog("pushTargets: " + hang + " list-targets failed: killed after the 300 ms deadline", 0ms))
        << LogSinceStart();
  }
  ScopedEnv missing("TAVRO_HELPER_PATH", "/nonexistent/helper");
  EXPECT_EQ(TargetsPush(), Targets{});
  EXPECT_TRUE(core->state().targetsOK);  // failures leave the flag alone
}

}  // namespace
}  // namespace tavro::testing
