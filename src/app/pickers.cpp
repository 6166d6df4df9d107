// The setup view's pickers: projects and scenarios from the backend, capture targets from the
// helper's listing run. Nothing is cached; every call fetches afresh.
#include <array>
#include <cstdint>
#include <cstdlib>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/core.h"
#include "applog/applog.h"
#include "base/format.h"
#include "base/utf8.h"
#include "capture/process.h"

namespace tavro::app {

namespace {

struct targetEntry {
  std::string ID;
  std::string Label;
  std::array<int, 4> Place{};  // a display's x, y, width, height on the screen; 0 x 0: not given
};

struct targetList {
  std::vector<targetEntry> Displays;
  std::vector<targetEntry> Windows;
};

std::string envText(const char* name) {
  const char* v = std::getenv(name);
  return v != nullptr ? v : "";
}

std::string nameItem(const std::string& id, const std::string& name) {
  return fmt::format("{{\"id\":{},\"name\":{}}}", Quote(id), Quote(name));
}

std::string targetItem(const targetEntry& t) {
  return fmt::format("{{\"id\":{},\"label\":{}}}", Quote(t.ID), Quote(t.Label));
}

// A text member: missing or null gives "", another type is an error.
Result<std::string> textMember(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Errorf("json: cannot unmarshal {} into target entry field \"{}\" of type string", it->type_name(), key);
  return it->get<std::string>();
}

// A display's place, when the entry gives all four numbers as integers within range and a
// positive size; otherwise none (an entry without them is still a target).
std::array<int, 4> placeOf(const nlohmann::json& obj) {
  std::array<int, 4> out{};
  const char* keys[] = {"x", "y", "width", "height"};
  for (int i = 0; i < 4; ++i) {
    auto it = obj.find(keys[i]);
    if (it == obj.end() || !it->is_number_integer()) return {};
    const auto v = it->get<std::int64_t>();
    if (v < -(1 << 20) || v > (1 << 20)) return {};
    out[static_cast<std::size_t>(i)] = static_cast<int>(v);
  }
  if (out[2] <= 0 || out[3] <= 0) return {};
  return out;
}

Result<std::vector<targetEntry>> entries(const nlohmann::json& doc, const char* key) {
  std::vector<targetEntry> out;
  auto it = doc.find(key);
  if (it == doc.end() || it->is_null()) return out;
  if (!it->is_array()) return Errorf("json: cannot unmarshal {} into field \"{}\" of type list", it->type_name(), key);
  for (const auto& e : *it) {
    if (e.is_null()) {
      out.push_back({});
      continue;
    }
    if (!e.is_object()) return Errorf("json: cannot unmarshal {} into a target entry", e.type_name());
    targetEntry t;
    t.ID = TRY(textMember(e, "id"));
    t.Label = TRY(textMember(e, "label"));
    t.Place = placeOf(e);
    out.push_back(std::move(t));
  }
  return out;
}

// The helper's listing: exactly one JSON object (surrounding white space allowed). Invalid
// UTF-8 reads as U+FFFD, so one bad label does not cost the whole listing. Every failure of
// the JSON library (a syntax error, a number beyond a double's range, ...) is an error value.
Result<targetList> decodeTargetList(const std::string& text) {
  if (text.find_first_not_of(" \t\r\n") == std::string::npos) return Error("unexpected end of JSON input");
  try {
    const nlohmann::json doc = nlohmann::json::parse(utf8::Valid(text) ? text : utf8::ToValid(text));
    if (doc.is_null()) return targetList{};
    if (!doc.is_object()) return Errorf("json: cannot unmarshal {} into a target listing", doc.type_name());
    targetList l;
    l.Displays = TRY(entries(doc, "displays"));
    l.Windows = TRY(entries(doc, "windows"));
    return l;
  } catch (const nlohmann::json::exception& e) {
    return Error(e.what());
  }
}

}  // namespace

void Core::aimAtTarget(const std::string& targetID) {
  std::array<int, 4> place{};
  {
    std::lock_guard lock(displaysMu_);
    if (auto it = displayPlaces_.find(targetID); it != displayPlaces_.end()) place = it->second;
  }
  if (st_.svc.shell.setCaptureMonitor) st_.svc.shell.setCaptureMonitor(place[0], place[1], place[2], place[3]);
}

std::string joinComma(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) {
    if (i > 0) out += ',';
    out += items[i];
  }
  return out;
}

void Core::pushProjects() {
  if (std::string id = envText("TAVRO_SCENARIO_ID"); !id.empty()) {
    std::string name = envText("TAVRO_SCENARIO_NAME");
    if (name.empty()) name = id;
    push("window.tavroProjects([])");
    push(fmt::format("window.tavroScenarios([{}])", nameItem(id, name)));
    return;
  }
  auto bk = st_.client();
  if (!bk) return;
  auto projects = bk->ListProjects();
  if (!projects) {
    applog::Printf("pushProjects: listProjects failed: {}", projects.error().Message());
    push("window.tavroProjects([], true)");
    push("window.tavroScenarios([])");
    return;
  }
  if (projects->empty()) {
    push("window.tavroProjects([], false)");
    push("window.tavroScenarios([])");
    return;
  }
  std::vector<std::string> items;
  for (const auto& p : *projects) items.push_back(nameItem(p.ID, p.Name));
  push(fmt::format("window.tavroProjects([{}])", joinComma(items)));
  pushScenariosFor(projects->front().ID);
}

void Core::pushScenariosFor(const std::string& projectID) {
  auto bk = st_.client();
  if (!bk || projectID.empty()) return;
  auto scenarios = bk->ListScenarios(projectID);
  if (!scenarios) {
    applog::Printf("pushScenariosFor: {}", scenarios.error().Message());
    push("window.tavroScenarios([])");
    return;
  }
  std::vector<std::string> items;
  for (const auto& s : *scenarios) items.push_back(nameItem(s.ID, s.Name));
  push(fmt::format("window.tavroScenarios([{}], {})", joinComma(items), Quote(projectID)));
}

void Core::pushTargets() {
  static constexpr const char* kEmpty = "window.tavroTargets({\"displays\":[],\"windows\":[]})";
  const std::string helper = helperBinaryPath();
  auto run = capture::RunWithDeadline(helper, {"list-targets"}, st_.svc.targetListDeadline);
  std::optional<Error> failure;
  std::string stderrText;
  if (!run) {
    failure = run.error();
  } else if (!run->status.Success()) {
    failure = Error(run->status.String());
    stderrText = run->stderrText;
  }
  if (failure) {
    applog::Printf("pushTargets: {} list-targets failed: {} {}", helper, failure->Message(), stderrText);
    push(kEmpty);
    return;
  }
  auto list = decodeTargetList(run->stdoutText);
  if (!list) {
    applog::Printf("pushTargets: parse error: {}", list.error().Message());
    push(kEmpty);
    return;
  }
  std::vector<std::string> displays, windows;
  for (const auto& t : list->Displays) displays.push_back(targetItem(t));
  for (const auto& t : list->Windows) windows.push_back(targetItem(t));
  push(fmt::format("window.tavroTargets({{\"displays\":[{}],\"windows\":[{}]}})", joinComma(displays),
                   joinComma(windows)));
  applog::Printf("pushTargets: {} display(s), {} window(s)", list->Displays.size(), list->Windows.size());
  {
    std::lock_guard places(displaysMu_);
    displayPlaces_.clear();
    for (const auto& t : list->Displays) {
      if (t.Place[2] > 0) displayPlaces_[t.ID] = t.Place;
    }
  }
  std::lock_guard lock(st_.mu);
  st_.targetsOK = !list->Displays.empty();
  st_.lastTargetProbe = st_.svc.now();
}

}  // namespace tavro::app
