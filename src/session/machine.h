// The phase machine of one recording: which phase it is in and which actions it accepts.
// Pure data with no lock of its own; the owner serialises access.
#pragma once

#include <string>

#include "base/error.h"

namespace tavro::session {

enum class Phase : int {
  idle = 0,
  setup = 1,
  recording = 2,
  paused = 3,
  finishing = 4,
  uploading = 5,
  done = 6,
};

enum class Action : int {
  openSetup = 0,
  cancelSetup = 1,
  start = 2,
  pause = 3,
  resume = 4,
  restart = 5,
  finish = 6,
  videoFinalized = 7,
  uploadComplete = 8,
  reset = 9,
  del = 10,  // "delete"
};

// "idle", …, or "Phase(%d)" for a value outside the enumeration.
std::string ToString(Phase p);
// "openSetup", …, or "Action(%d)" for a value outside the enumeration.
std::string ToString(Action a);

// The payload of a refused action's error.
struct TransitionError {
  Phase From;
  Action Attempted;
  // "invalid transition: <from> → <attempted>"
  std::string Text() const;
};

inline constexpr ErrorKind kTransitionError{"invalid transition"};

class Machine {
 public:
  Machine() = default;

  Phase phase() const { return phase_; }

  // Moves to the table's target phase, or leaves the phase unchanged and returns an error
  // carrying a TransitionError (reach it with As<TransitionError>).
  Result<void> Apply(Action action);

 private:
  Phase phase_ = Phase::idle;
};

inline Machine NewMachine() { return Machine(); }

}  // namespace tavro::session
