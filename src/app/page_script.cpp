/*
 * Turns one typed push into the text of one JavaScript call on the page's window object. Script
 * gets the function's name from FunctionName, which looks it up by the variant's index, then
 * visits the value to build the arguments: free texts go through Quote, lists and records become
 * JSON text, and enum values become fixed words. Nothing here keeps state between calls. The name
 * table follows the order of the alternatives in push::Push, so the two must change together.
 */
#include "app/page_script.h"

#include <cmath>
#include <type_traits>

#include <fmt/format.h>

#include "base/format.h"

namespace tavro::app {

namespace {

using namespace push;

const char* modeName(Mode m) { return m == Mode::capsule ? "capsule" : "form"; }

// The switch has no default, so a compiler that warns about unhandled enumerators can point at a
// new phase; the return after it covers values outside the enum.
const char* phaseName(Phase p) {
  switch (p) {
    case Phase::starting:
      return "starting";
    case Phase::recording:
      return "recording";
    case Phase::paused:
      return "paused";
    case Phase::finishing:
      return "finishing";
  }
  return "recording";
}

const char* jsBool(bool b) { return b ? "true" : "false"; }

// Doubled braces are fmt's escape for literal ones. Quote adds the quotation marks itself, so the
// format has none around the values: id p1 and name Demo give {"id":"p1","name":"Demo"}.
std::string named(const Named& n) { return fmt::format("{{\"id\":{},\"name\":{}}}", Quote(n.id), Quote(n.name)); }

std::string target(const Target& t) { return fmt::format("{{\"id\":{},\"label\":{}}}", Quote(t.id), Quote(t.label)); }

// Joins the items with commas, one before each item but the first, so an empty vector gives "[]"
// and there is no trailing comma.
template <class T, class F>
std::string list(const std::vector<T>& items, F item) {
  std::string out = "[";
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += item(items[i]);
  }
  return out + "]";
}

std::string call(const char* fn, const std::string& args = {}) { return fmt::format("window.{}({})", fn, args); }

}  // namespace

// Fractions are cut, not rounded, and minutes run past 59: 75.9 gives "01:15" and 3600 gives
// "60:00".
std::string fmtClock(double seconds) {
  // The value comes from the helper: NaN and negative times read as zero, and anything past
  // "9999:59" (about a week) as that, so the conversion to an integer is always defined.
  constexpr double kMaxSeconds = 9999 * 60 + 59;
  double s = std::floor(seconds);
  // Written as a negated comparison because NaN compares false with everything: !(s > 0) catches
  // it, while s <= 0 would let it through to the cast.
  if (!(s > 0)) s = 0;
  if (s > kMaxSeconds) s = kMaxSeconds;
  const auto whole = static_cast<long long>(s);
  return fmt::format("{:02d}:{:02d}", whole / 60, whole % 60);
}

// PictureStillTrue compares these words with the "view" in the page's saved state, so changing one
// here also changes that check.
const char* ViewName(push::View v) {
  switch (v) {
    case push::View::setup:
      return "setup";
    case push::View::signin:
      return "signin";
    case push::View::onboarding:
      return "onboarding";
    case push::View::recording:
      return "recording";
  }
  return "setup";
}

const char* FunctionName(const push::Push& p) {
  // Indexed by p.index(), so the entries stand in the order of push::Push: Show is alternative 6
  // and finds "tavroShow". "tavroStatus" appears twice because Status and ControlStatus call the
  // same page function.
  static constexpr const char* kNames[] = {
      "tavroBrowserAvailable", "tavroProjects",   "tavroScenarios",   "tavroTargets",     "tavroAddProject",
      "tavroAddScenario",      "tavroShow",       "tavroWindowMode",  "tavroSetPhase",    "tavroStatus",
      "tavroStatus",           "tavroTick",       "tavroMicLevel",    "tavroStopped",     "tavroStartFailed",
      "tavroStopFailed",       "tavroStopQueued", "tavroStopGone",    "tavroStopFinished", "tavroUploadProgress",
      "tavroUploadLanded",     "tavroUploadGone", "tavroUploadRetryFailed", "tavroRetrying", "tavroNotice",
      "tavroPressControl", "tavroDiskWarning"};
  // Compares only the counts; two entries in swapped places would still compile.
  static_assert(std::size(kNames) == std::variant_size_v<push::Push>);
  return kNames[p.index()];
}

std::string Script(const push::Push& p) {
  const char* fn = FunctionName(p);
  return std::visit(
      [fn](const auto& v) -> std::string {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, BrowserAvailable>) {
          return call(fn, jsBool(v.available));
        } else if constexpr (std::is_same_v<T, Projects>) {
          // The second argument tells empty lists apart: a failed listing gives ([], true), an
          // empty backend listing ([], false), and a scenario given by the environment just ([]).
          // A listing with entries also goes without it.
          std::string args = list(v.list, named);
          // The page opens the wizard for an empty list unless the listing failed.
          if (v.state == Listing::failed) {
            args += ", true";
          } else if (v.state == Listing::listed && v.list.empty()) {
            args += ", false";
          }
          return call(fn, args);
        } else if constexpr (std::is_same_v<T, Scenarios>) {
          std::string args = list(v.list, named);
          // Scenarios of no particular project leave the argument out instead of sending an empty
          // string.
          if (!v.projectID.empty()) args += ", " + Quote(v.projectID);
          return call(fn, args);
        } else if constexpr (std::is_same_v<T, Targets>) {
          return call(fn, fmt::format("{{\"displays\":{},\"windows\":{}}}", list(v.displays, target),
                                      list(v.windows, target)));
        } else if constexpr (std::is_same_v<T, AddProject>) {
          return call(fn, named(v.project));
        } else if constexpr (std::is_same_v<T, AddScenario>) {
          return call(fn, named(v.scenario));
        } else if constexpr (std::is_same_v<T, Show>) {
          // The view, mode and phase names are fixed words from the switches above, so they are
          // put between single quotes without Quote.
          return call(fn, fmt::format("'{}'", ViewName(v.view)));
        } else if constexpr (std::is_same_v<T, WindowMode>) {
          return call(fn, fmt::format("'{}'", modeName(v.mode)));
        } else if constexpr (std::is_same_v<T, SetPhase>) {
          return call(fn, fmt::format("'{}'", phaseName(v.phase)));
        } else if constexpr (std::is_same_v<T, ControlStatus>) {
          return call(fn, v.status == BarStatus::paused ? "'paused'" : "'recording\u2026'");
        } else if constexpr (std::is_same_v<T, Tick>) {
          return call(fn, Quote(fmtClock(v.seconds)));
        } else if constexpr (std::is_same_v<T, MicLevel>) {
          return call(fn, FormatG(v.level));
        } else if constexpr (std::is_same_v<T, UploadProgress>) {
          return call(fn, FormatFixed4(v.fraction));
        } else if constexpr (std::is_same_v<T, UploadLanded>) {
          return call(fn, fmt::format("{}, {}, {}", Quote(v.sessionID), Quote(v.text), jsBool(v.userAsked)));
        } else if constexpr (std::is_same_v<T, UploadGone>) {
          return call(fn, fmt::format("{}, {}", Quote(v.text), jsBool(v.userAsked)));
        } else if constexpr (std::is_same_v<T, StopFinished> || std::is_same_v<T, Retrying>) {
          return call(fn);
        } else if constexpr (std::is_same_v<T, Status> || std::is_same_v<T, Notice> ||
                             std::is_same_v<T, DiskWarning>) {
          return call(fn, Quote(v.text));
        } else if constexpr (std::is_same_v<T, PressControl>) {
          return call(fn, v.button == Button::pauseResume ? "\"pauseResume\""
                          : v.button == Button::screenshot ? "\"screenshot\""
                                                           : "\"finish\"");
        } else if constexpr (std::is_same_v<T, Stopped>) {
          return call(fn, Quote(v.why));
        } else {  // the failures and outcomes that carry one message
          // A new push type without a message member fails to compile here until it gets its own
          // branch; one that has a message is handled without any change.
          return call(fn, Quote(v.message));
        }
      },
      p);
}

}  // namespace tavro::app
