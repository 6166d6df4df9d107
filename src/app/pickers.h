// The setup view's pickers: projects and scenarios from the backend (and the two created from
// the page), capture targets from the helper's listing run, and the monitor a chosen display
// is on. Nothing is cached; every listing fetches afresh.
//
// Thread contract: every method from any thread; the listings wait on the backend or the
// helper, so never on the UI thread. The displays' places have a lock of their own.
#pragma once

#include <array>
#include <map>
#include <mutex>
#include <string>

#include "app/parts.h"

namespace tavro::app {

class Pickers : public Part {
 public:
  explicit Pickers(Parts p) : Part(std::move(p)) {}

  void pushProjects();
  void pushScenariosFor(const std::string& projectID);
  // The helper's listing; remembers each display's place and whether any display was listed.
  void pushTargets();
  Result<void> tavroCreateProject(const std::string& name, const std::string& description);
  Result<void> tavroCreateScenario(const std::string& projectID, const std::string& name);
  // Tells the shell which monitor the countdown and the capsule go on: the listed display
  // with this target id; none for a window, "main" or a display listed without its place.
  void aimAtTarget(const std::string& targetID);

 private:
  std::mutex displaysMu_;  // guards displayPlaces_
  // Target id → the display's place on the screen (x, y, width, height), from the last listing.
  std::map<std::string, std::array<int, 4>> displayPlaces_;
};

}  // namespace tavro::app
