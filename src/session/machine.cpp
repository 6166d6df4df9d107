/*
 * Holds the table of legal moves between phases and applies actions against it. Machine::Apply
 * searches the table for the current phase and the given action; a miss becomes a TransitionError
 * whose text is built with the two ToString functions. An undisturbed run goes from idle through
 * setup, recording, finishing, uploading and done, and back to idle.
 */
#include "session/machine.h"

#include <array>

#include <fmt/format.h>

namespace tavro::session {
namespace {

// One legal move. Apply stops at the first row that matches from and action, so a second row for
// the same pair would never be reached.
struct Row {
  Phase from;
  Action action;
  Phase to;
};

// Every legal (phase, action) pair; anything else is refused.
constexpr std::array<Row, 14> kTransitions{{
    {Phase::idle, Action::openSetup, Phase::setup},
    {Phase::setup, Action::cancelSetup, Phase::idle},
    {Phase::setup, Action::start, Phase::recording},
    {Phase::recording, Action::pause, Phase::paused},
    {Phase::paused, Action::resume, Phase::recording},
    {Phase::recording, Action::restart, Phase::recording},
    {Phase::paused, Action::restart, Phase::recording},
    {Phase::recording, Action::finish, Phase::finishing},
    {Phase::paused, Action::finish, Phase::finishing},
    {Phase::finishing, Action::videoFinalized, Phase::uploading},
    {Phase::uploading, Action::uploadComplete, Phase::done},
    {Phase::done, Action::reset, Phase::idle},
    {Phase::recording, Action::del, Phase::idle},
    {Phase::paused, Action::del, Phase::idle},
}};

// Indexed by the value of Phase: a new phase needs its name at the same position.
constexpr std::array<const char*, 7> kPhaseNames{"idle",      "setup",     "recording", "paused",
                                                 "finishing", "uploading", "done"};
constexpr std::array<const char*, 11> kActionNames{
    "openSetup", "cancelSetup", "start",          "pause",          "resume", "restart",
    "finish",    "videoFinalized", "uploadComplete", "reset",       "delete"};

}  // namespace

std::string ToString(Phase p) {
  const int v = static_cast<int>(p);
  // An enum with a fixed underlying type can hold any int, so the range is checked before
  // indexing; 7 gives "Phase(7)".
  if (v >= 0 && v < static_cast<int>(kPhaseNames.size())) return kPhaseNames[v];
  return fmt::format("Phase({})", v);
}

std::string ToString(Action a) {
  const int v = static_cast<int>(a);
  if (v >= 0 && v < static_cast<int>(kActionNames.size())) return kActionNames[v];
  return fmt::format("Action({})", v);
}

std::string TransitionError::Text() const {
  return fmt::format("invalid transition: {} \u2192 {}", ToString(From), ToString(Attempted));
}

Result<void> Machine::Apply(Action action) {
  for (const Row& row : kTransitions) {
    if (row.from == phase_ && row.action == action) {
      phase_ = row.to;
      return Ok();
    }
  }
  // phase_ is still the refusing phase here: resume while idle reads "invalid transition: idle →
  // resume".
  TransitionError te{phase_, action};
  return Error::WithPayload(te.Text(), te, &kTransitionError);
}

}  // namespace tavro::session
