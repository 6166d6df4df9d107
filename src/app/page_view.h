// The page's push functions as typed calls. Each push is a value (a struct named after the
// page function it calls); PageView has one method per push and hands each value to Post,
// which the real page turns into script text (page_script.h) and a test fake records.
//
// Thread contract: the methods may be called from any thread; a PageView's Post decides
// ordering (the real page keeps the order of pushes posted from one thread).
#pragma once

#include <cstdint>
#include <string>
#include <variant>
#include <vector>

namespace tavro::app::push {

// The views the program chooses.
enum class View { setup, signin, onboarding, recording };
// The window's shapes as the page knows them.
enum class Mode { form, capsule };
// The recording bar's phases.
enum class Phase { starting, recording, paused, finishing };
// How a project list came about: given by the environment (one scenario, no projects), listed
// by the backend (an empty listing opens the wizard) or a listing that failed.
enum class Listing { given, listed, failed };
// The bar's own status texts after a control: "paused", "recording…".
enum class BarStatus { paused, recording };
// The bar's buttons a shortcut or the tray presses.
enum class Button { pauseResume, screenshot, finish };

struct Named {
  std::string id, name;
  bool operator==(const Named&) const = default;
};
struct Target {
  std::string id, label;
  bool operator==(const Target&) const = default;
};

struct BrowserAvailable {
  bool available = false;
  bool operator==(const BrowserAvailable&) const = default;
};
struct Projects {
  std::vector<Named> list;
  Listing state = Listing::listed;
  bool operator==(const Projects&) const = default;
};
// Scenarios of projectID; an empty projectID: scenarios of no particular project.
struct Scenarios {
  std::vector<Named> list;
  std::string projectID{};
  bool operator==(const Scenarios&) const = default;
};
struct Targets {
  std::vector<Target> displays, windows;
  bool operator==(const Targets&) const = default;
};
struct AddProject {
  Named project;
  bool operator==(const AddProject&) const = default;
};
struct AddScenario {
  Named scenario;
  bool operator==(const AddScenario&) const = default;
};
struct Show {
  View view = View::setup;
  bool operator==(const Show&) const = default;
};
struct WindowMode {
  Mode mode = Mode::form;
  bool operator==(const WindowMode&) const = default;
};
struct SetPhase {
  Phase phase = Phase::recording;
  bool operator==(const SetPhase&) const = default;
};
// A status text of the helper's ("recording", "error: …").
struct Status {
  std::string text;
  bool operator==(const Status&) const = default;
};
struct ControlStatus {
  BarStatus status = BarStatus::recording;
  bool operator==(const ControlStatus&) const = default;
};
// The bar's clock, from the take's seconds.
struct Tick {
  double seconds = 0;
  bool operator==(const Tick&) const = default;
};
struct MicLevel {
  double level = 0;
  bool operator==(const MicLevel&) const = default;
};
// The recording stopped in the helper; why is the bar's short text.
struct Stopped {
  std::string why;
  bool operator==(const Stopped&) const = default;
};
struct StartFailed {
  std::string message;
  bool operator==(const StartFailed&) const = default;
};
struct StopFailed {
  std::string message;
  bool operator==(const StopFailed&) const = default;
};
struct StopQueued {
  std::string message;
  bool operator==(const StopQueued&) const = default;
};
struct StopGone {
  std::string message;
  bool operator==(const StopGone&) const = default;
};
struct StopFinished {
  bool operator==(const StopFinished&) const = default;
};
struct UploadProgress {
  double fraction = 0;
  bool operator==(const UploadProgress&) const = default;
};
struct UploadLanded {
  std::string sessionID, text;
  bool userAsked = false;
  bool operator==(const UploadLanded&) const = default;
};
struct UploadGone {
  std::string text;
  bool userAsked = false;
  bool operator==(const UploadGone&) const = default;
};
struct UploadRetryFailed {
  std::string message;
  bool operator==(const UploadRetryFailed&) const = default;
};
struct Retrying {
  bool operator==(const Retrying&) const = default;
};
struct Notice {
  std::string text;
  bool operator==(const Notice&) const = default;
};
// Presses a bar button as a click would (the page ignores it while the button is off).
struct PressControl {
  Button button = Button::pauseResume;
  bool operator==(const PressControl&) const = default;
};
// The bar's disk warning; "" takes it away.
struct DiskWarning {
  std::string text;
  bool operator==(const DiskWarning&) const = default;
};

using Push = std::variant<BrowserAvailable, Projects, Scenarios, Targets, AddProject, AddScenario, Show, WindowMode,
                          SetPhase, Status, ControlStatus, Tick, MicLevel, Stopped, StartFailed, StopFailed,
                          StopQueued, StopGone, StopFinished, UploadProgress, UploadLanded, UploadGone,
                          UploadRetryFailed, Retrying, Notice, PressControl, DiskWarning>;

}  // namespace tavro::app::push

namespace tavro::app {

class PageView {
 public:
  virtual ~PageView() = default;
  // Every method below ends here.
  virtual void Post(push::Push p) = 0;

  void BrowserAvailable(bool available) { Post(push::BrowserAvailable{available}); }
  void Projects(std::vector<push::Named> list, push::Listing state) { Post(push::Projects{std::move(list), state}); }
  void Scenarios(std::vector<push::Named> list, std::string projectID = {}) {
    Post(push::Scenarios{std::move(list), std::move(projectID)});
  }
  void Targets(std::vector<push::Target> displays, std::vector<push::Target> windows) {
    Post(push::Targets{std::move(displays), std::move(windows)});
  }
  void AddProject(push::Named p) { Post(push::AddProject{std::move(p)}); }
  void AddScenario(push::Named s) { Post(push::AddScenario{std::move(s)}); }
  void Show(push::View v) { Post(push::Show{v}); }
  void WindowMode(push::Mode m) { Post(push::WindowMode{m}); }
  void SetPhase(push::Phase p) { Post(push::SetPhase{p}); }
  void Status(std::string text) { Post(push::Status{std::move(text)}); }
  void Status(push::BarStatus s) { Post(push::ControlStatus{s}); }
  void Tick(double seconds) { Post(push::Tick{seconds}); }
  void MicLevel(double level) { Post(push::MicLevel{level}); }
  void Stopped(std::string why) { Post(push::Stopped{std::move(why)}); }
  void StartFailed(std::string message) { Post(push::StartFailed{std::move(message)}); }
  void StopFailed(std::string message) { Post(push::StopFailed{std::move(message)}); }
  void StopQueued(std::string message) { Post(push::StopQueued{std::move(message)}); }
  void StopGone(std::string message) { Post(push::StopGone{std::move(message)}); }
  void StopFinished() { Post(push::StopFinished{}); }
  void UploadProgress(double fraction) { Post(push::UploadProgress{fraction}); }
  void UploadLanded(std::string sessionID, std::string text, bool userAsked) {
    Post(push::UploadLanded{std::move(sessionID), std::move(text), userAsked});
  }
  void UploadGone(std::string text, bool userAsked) { Post(push::UploadGone{std::move(text), userAsked}); }
  void UploadRetryFailed(std::string message) { Post(push::UploadRetryFailed{std::move(message)}); }
  void Retrying() { Post(push::Retrying{}); }
  void Notice(std::string text) { Post(push::Notice{std::move(text)}); }
  void PressControl(push::Button b) { Post(push::PressControl{b}); }
  void DiskWarning(std::string text) { Post(push::DiskWarning{std::move(text)}); }
};

}  // namespace tavro::app
