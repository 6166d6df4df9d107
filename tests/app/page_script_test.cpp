// Each typed push and the exact script the page gets for it.
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "app/page.h"
#include "app/page_script.h"

namespace tavro::app {
namespace {

using namespace push;

// Compares whole scripts as text, so spacing and quoting count. Values that carry data appear as
// JSON in double quotes, while Show, WindowMode, SetPhase and ControlStatus put their fixed words
// in single quotes.
TEST(PageScript, EachPushIsItsPageFunctionsCall) {
  struct Case {
    // The second argument of tavroProjects comes from Listing: listed gives false, failed gives
    // true, and given leaves the argument out. An empty list can thus mean three different things
    // to the page. Scenarios likewise drops its project id when that is empty.
    Push push;
    std::string js;
  };
  // Worked values for the clock: 65.7 loses its fraction and becomes 1 minute 5 seconds, "01:05";
  // 7322 is 122 times 60 plus 2, "122:02". Negative numbers and NaN show as "00:00", and huge ones
  // stop at "9999:59". Upload progress has four decimals, so 0.333 becomes 0.3330, while the
  // microphone level is written as short as it goes.
  const Case cases[] = {
      {BrowserAvailable{true}, "window.tavroBrowserAvailable(true)"},
      {BrowserAvailable{false}, "window.tavroBrowserAvailable(false)"},
      {Projects{{{"p\"1", "Shop \\ \"new\""}, {"p2", "Admin"}}, Listing::listed},
       R"(window.tavroProjects([{"id":"p\"1","name":"Shop \\ \"new\""},{"id":"p2","name":"Admin"}]))"},
      {Projects{{}, Listing::listed}, "window.tavroProjects([], false)"},  // the wizard opens
      {Projects{{}, Listing::failed}, "window.tavroProjects([], true)"},
      {Projects{{}, Listing::given}, "window.tavroProjects([])"},
      {Scenarios{{{"s1", "Check\tout"}, {"s2", "</script>"}}, "p\"1"},
       R"(window.tavroScenarios([{"id":"s1","name":"Check\tout"},{"id":"s2","name":"\u003c/script\u003e"}], "p\"1"))"},
      {Scenarios{{{"dev", "Dev"}}}, R"(window.tavroScenarios([{"id":"dev","name":"Dev"}]))"},
      {Scenarios{}, "window.tavroScenarios([])"},
      {Targets{}, R"(window.tavroTargets({"displays":[],"windows":[]}))"},
      {Targets{{{"display-0", "A \u2028 B"}}, {{"window-1", "W"}, {"window-2", "X"}}},
       R"(window.tavroTargets({"displays":[{"id":"display-0","label":"A \u2028 B"}],)"
       R"("windows":[{"id":"window-1","label":"W"},{"id":"window-2","label":"X"}]}))"},
      {AddProject{{"p-new", "New <project>"}}, R"(window.tavroAddProject({"id":"p-new","name":"New \u003cproject\u003e"}))"},
      {AddScenario{{"s-new", "Sign \"up\""}}, R"(window.tavroAddScenario({"id":"s-new","name":"Sign \"up\""}))"},
      {Show{View::setup}, "window.tavroShow('setup')"},
      {Show{View::signin}, "window.tavroShow('signin')"},
      {Show{View::onboarding}, "window.tavroShow('onboarding')"},
      {Show{View::recording}, "window.tavroShow('recording')"},
      {WindowMode{Mode::form}, "window.tavroWindowMode('form')"},
      {WindowMode{Mode::capsule}, "window.tavroWindowMode('capsule')"},
      {SetPhase{Phase::starting}, "window.tavroSetPhase('starting')"},
      {SetPhase{Phase::recording}, "window.tavroSetPhase('recording')"},
      {SetPhase{Phase::paused}, "window.tavroSetPhase('paused')"},
      {SetPhase{Phase::finishing}, "window.tavroSetPhase('finishing')"},
      {Status{"recording"}, R"(window.tavroStatus("recording"))"},
      {Status{"error: no \"screen\""}, R"(window.tavroStatus("error: no \"screen\""))"},
      {ControlStatus{BarStatus::paused}, "window.tavroStatus('paused')"},
      {ControlStatus{BarStatus::recording}, "window.tavroStatus('recording\u2026')"},
      {Tick{65.7}, R"(window.tavroTick("01:05"))"},
      {Tick{0}, R"(window.tavroTick("00:00"))"},
      {Tick{-3}, R"(window.tavroTick("00:00"))"},
      {Tick{std::numeric_limits<double>::quiet_NaN()}, R"(window.tavroTick("00:00"))"},
      {Tick{7322}, R"(window.tavroTick("122:02"))"},  // minutes do not wrap into hours
      {Tick{1e300}, R"(window.tavroTick("9999:59"))"},
      {MicLevel{0.42}, "window.tavroMicLevel(0.42)"},
      {MicLevel{0}, "window.tavroMicLevel(0)"},
      {MicLevel{1e-7}, "window.tavroMicLevel(1e-07)"},
      {Stopped{"File too large"}, R"(window.tavroStopped("File too large"))"},
      {StartFailed{"start capture: x"}, R"(window.tavroStartFailed("start capture: x"))"},
      {StopFailed{"no active recording"}, R"(window.tavroStopFailed("no active recording"))"},
      {StopQueued{"upload video: 503"}, R"(window.tavroStopQueued("upload video: 503"))"},
      {StopGone{"confirm upload: 404"}, R"(window.tavroStopGone("confirm upload: 404"))"},
      {StopFinished{}, "window.tavroStopFinished()"},
      {UploadProgress{0.333}, "window.tavroUploadProgress(0.3330)"},
      {UploadProgress{1}, "window.tavroUploadProgress(1.0000)"},
      {UploadLanded{"sess-1", "The recording from 2026-12-15 14:05 was uploaded.", true},
       R"(window.tavroUploadLanded("sess-1", "The recording from 2026-12-15 14:05 was uploaded.", true))"},
      {UploadGone{"It stays at /a\\b.", false}, R"(window.tavroUploadGone("It stays at /a\\b.", false))"},
      {UploadRetryFailed{"not signed in"}, R"(window.tavroUploadRetryFailed("not signed in"))"},
      {Retrying{}, "window.tavroRetrying()"},
      {Notice{"line\none"}, R"(window.tavroNotice("line\none"))"},
      {PressControl{Button::pauseResume}, R"(window.tavroPressControl("pauseResume"))"},
      {PressControl{Button::screenshot}, R"(window.tavroPressControl("screenshot"))"},
      {PressControl{Button::finish}, R"(window.tavroPressControl("finish"))"},
      {DiskWarning{""}, R"(window.tavroDiskWarning(""))"},
      {DiskWarning{"Low disk space: 900 MiB free"}, R"(window.tavroDiskWarning("Low disk space: 900 MiB free"))"},
  };
  // One flag for each alternative of Push, sized from the variant itself, so the array grows when
  // a new kind is added.
  bool seen[std::variant_size_v<Push>] = {};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.js);
    EXPECT_EQ(Script(c.push), c.js);
    // Set even when the comparison above failed, so a wrong script isn't reported a second time as
    // a missing case.
    seen[c.push.index()] = true;
  }
  // A kind of push without a row fails here and is named by its index in the variant, which means
  // that adding a kind also requires adding a row.
  for (std::size_t i = 0; i < std::size(seen); ++i) EXPECT_TRUE(seen[i]) << "no case for push " << i;
}

// The page view's methods post the push of their name.
TEST(PageScript, TheViewsMethodsPostTheirPush) {
  // Only Post is replaced. The view's other methods run as they are and end up here, so got holds
  // exactly what a real page would be handed.
  struct Recorder : PageView {
    std::vector<Push> got;
    void Post(Push p) override { got.push_back(std::move(p)); }
  } r;
  r.Show(View::signin);
  // Status has two forms: a BarStatus becomes a ControlStatus push and a text becomes a Status
  // push, although both call the same page function. The next call covers the other form.
  r.Status(BarStatus::paused);
  r.Status("recording");
  // Called without a project id, which must arrive as an empty string.
  r.Scenarios({{"s", "S"}});
  r.Projects({}, Listing::failed);
  // Comparing the whole list also proves the order and that no call posted more than one push.
  EXPECT_EQ(r.got, (std::vector<Push>{Show{View::signin}, ControlStatus{BarStatus::paused}, Status{"recording"},
                                      Scenarios{{{"s", "S"}}, ""}, Projects{{}, Listing::failed}}));
}

}  // namespace
}  // namespace tavro::app
