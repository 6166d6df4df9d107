// The setup view's pickers: projects and scenarios from the backend, capture targets from the
// helper's listing run. Nothing is cached; every call fetches afresh.
#include <array>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>

#include "app/pickers.h"
#include "applog/applog.h"
#include "base/format.h"
#include "ipc/target.h"
#include "platform/process.h"

namespace tavro::app {

namespace {

// getenv returns null for an unset variable, which must not reach std::string's constructor. Unset
// and empty therefore look the same to callers.
std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

}  // namespace

// The place is copied under the lock and the shell is called after its release. An id that the
// last listing did not place leaves all four numbers zero, which is how "none" is passed on.
void Pickers::aimAtTarget(const std::string& targetID) {
  std::array<int, 4> place{};
  {
    std::lock_guard lock(displaysMu_);
    if (auto it = displayPlaces_.find(targetID); it != displayPlaces_.end()) place = it->second;
  }
  if (st_.svc.shell.setCaptureMonitor) st_.svc.shell.setCaptureMonitor(place[0], place[1], place[2], place[3]);
}

// A scenario named in the environment takes precedence and skips the backend altogether. Without
// it and without a client nothing is pushed, so the page's lists stay as they are.
void Pickers::pushProjects() {
  if (std::string id = envText("TAVRO_SCENARIO_ID"); !id.empty()) {
    std::string name = envText("TAVRO_SCENARIO_NAME");
    if (name.empty()) name = id;
    view_.Projects({}, push::Listing::given);
    view_.Scenarios({{id, name}});
    return;
  }
  auto bk = st_.client();
  if (!bk) return;
  auto projects = bk->ListProjects();
  if (!projects) {
    applog::Printf("pushProjects: listProjects failed: {}", projects.error().Message());
    // Marked failed, not listed, so that the page does not take the empty list for an account
    // without projects and open the wizard.
    view_.Projects({}, push::Listing::failed);
    view_.Scenarios({});
    return;
  }
  if (projects->empty()) {
    view_.Projects({}, push::Listing::listed);
    view_.Scenarios({});
    return;
  }
  std::vector<push::Named> items;
  for (const auto& p : *projects) items.push_back({p.ID, p.Name});
  view_.Projects(std::move(items), push::Listing::listed);
  // Scenarios are fetched for the first project alone. Only items was moved from; projects still
  // holds its IDs.
  pushScenariosFor(projects->front().ID);
}

void Pickers::pushScenariosFor(const std::string& projectID) {
  auto bk = st_.client();
  if (!bk || projectID.empty()) return;
  auto scenarios = bk->ListScenarios(projectID);
  if (!scenarios) {
    applog::Printf("pushScenariosFor: {}", scenarios.error().Message());
    // Pushed without the project's id, unlike the successful listing below.
    view_.Scenarios({});
    return;
  }
  std::vector<push::Named> items;
  for (const auto& s : *scenarios) items.push_back({s.ID, s.Name});
  view_.Scenarios(std::move(items), projectID);
}

// A run that fails or cannot be decoded empties the page's lists but returns before the remembered
// places, targetsOK and lastTargetProbe change, so those still describe the last listing that
// worked.
void Pickers::pushTargets() {
  const std::string helper = helperBinaryPath();
  auto run = platform::RunWithDeadline(helper, {"list-targets"}, st_.svc.targetListDeadline);
  std::optional<Error> failure;
  std::string stderrText;
  if (!run) {
    failure = run.error();
  } else if (!run->status.Success()) {
    failure = Error(run->status.String());
    // Only a run that came back with a result has error output to log; otherwise the text stays
    // empty.
    stderrText = run->stderrText;
  }
  if (failure) {
    applog::Printf("pushTargets: {} list-targets failed: {} {}", helper, failure->Message(), stderrText);
    view_.Targets({}, {});
    return;
  }
  auto list = ipc::DecodeTargetListing(run->stdoutText);
  if (!list) {
    applog::Printf("pushTargets: parse error: {}", list.error().Message());
    view_.Targets({}, {});
    return;
  }
  std::vector<push::Target> displays, windows;
  for (const auto& t : list->Displays) displays.push_back({t.Id, t.Label});
  for (const auto& t : list->Windows) windows.push_back({t.Id, t.Label});
  view_.Targets(std::move(displays), std::move(windows));
  applog::Printf("pushTargets: {} display(s), {} window(s)", list->Displays.size(), list->Windows.size());
  {
    // The map is rebuilt whole, so displays that have gone drop out. The block releases
    // displaysMu_ before st_.mu is taken, so the two locks are not held together here.
    std::lock_guard places(displaysMu_);
    displayPlaces_.clear();
    for (const auto& t : list->Displays) {
      if (t.Where) displayPlaces_[t.Id] = {t.Where->X, t.Where->Y, t.Where->Width, t.Where->Height};
    }
  }
  std::lock_guard lock(st_.mu);
  // Windows do not count: a listing with windows but no display sets this to false.
  st_.targetsOK = !list->Displays.empty();
  st_.lastTargetProbe = st_.svc.now();
}

// The page gets the new entry only after the backend has created it, with the ID and name from the
// backend's answer; on failure nothing is pushed and the error goes to the caller.
Result<void> Pickers::tavroCreateProject(const std::string& name, const std::string& description) {
  auto bk = st_.client();
  if (!bk) return Error("not signed in");
  auto p = bk->CreateProject(name, description);
  if (!p) return Wrap("create project: {}", p.error());
  view_.AddProject({p->ID, p->Name});
  return Ok();
}

Result<void> Pickers::tavroCreateScenario(const std::string& projectID, const std::string& name) {
  auto bk = st_.client();
  if (!bk) return Error("not signed in");
  // Checked after the client, so a call with neither a client nor a project reports "not signed
  // in".
  if (projectID.empty()) return Error("no project selected");
  auto s = bk->CreateScenario(projectID, name);
  if (!s) return Wrap("create scenario: {}", s.error());
  view_.AddScenario({s->ID, s->Name});
  return Ok();
}

}  // namespace tavro::app
