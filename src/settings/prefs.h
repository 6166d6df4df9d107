// The user's preferences in prefs.json: read afresh on every Load, written by atomic
// replacement. Not locked: callers serialise writes (they all run on the UI thread).
#pragma once

#include <functional>
#include <optional>
#include <string>

#include "base/error.h"

namespace tavro::prefs {

struct Prefs {
  bool SkipRecordWarning = false;
  bool OnboardingComplete = false;
  std::string Email;  // left out of the file when empty
  // Keep a recording's file after the backend confirmed its upload; left out when false.
  bool KeepRecordings = false;
  // Free space a recording needs to start, in GiB; left out when unset (kDefaultMinFreeGiB).
  std::optional<double> MinFreeGiB{};
  // Draw a ring at the pointer for each mouse button press into X11 recordings; left out
  // when true.
  bool ShowClicks = true;
  // Record what the computer plays with the microphone (the setup view's switch); left out
  // when false.
  bool RecordSystemSound = false;
};

inline constexpr double kDefaultMinFreeGiB = 2.0;

// The folder that holds prefs.json. Default: the per-user configuration folder + "/Tavro".
using DirFunc = std::function<Result<std::string>()>;
// Replaces the folder function (nullptr restores the default).
void SetDirFunc(DirFunc fn);

// Missing file: defaults. Malformed file: defaults and one warning on standard error.
Result<Prefs> Load();
Result<void> Save(const Prefs& p);

inline bool ShouldShowRecordWarning(const Prefs& p) { return !p.SkipRecordWarning; }

// The exact file content for p (two-space indent, trailing line feed).
Result<std::string> Encode(const Prefs& p);

}  // namespace tavro::prefs
