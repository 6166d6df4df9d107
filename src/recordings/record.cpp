/*
 * Turns a recording's record into JSON text and back, and decides which session ids and video
 * names are acceptable. One table of state names serves both directions, so what is written for a
 * state is what is matched on reading. Reading is the strict side: it checks the version first,
 * then the type of each known key, then the id, file name and state, and returns an error instead
 * of a partly filled record. Writing does not check the id or file name. Nothing here touches the
 * disk or keeps state between calls.
 */
#include "recordings/record.h"

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/json_writer.h"

namespace tavro::recordings {

namespace {

constexpr int kVersion = 1;

// A new state needs a row here: without one it is written as "unknown", which Decode refuses.
constexpr std::pair<State, std::string_view> kStates[] = {
    {State::recording, "recording"}, {State::queued, "queued"}, {State::gone, "gone"}, {State::failed, "failed"}};

bool safeChar(char c) {
  return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '-' || c == '_' ||
         c == '.';
}

// Slashes, backslashes, colons, spaces and non-ASCII bytes all fail, so an accepted part cannot
// name another folder.
bool safePart(std::string_view s) {
  if (s.empty() || s.size() > 200 || s == "." || s == "..") return false;
  for (char c : s) {
    if (!safeChar(c)) return false;
  }
  return true;
}

// The last error is cut to this, so that a record always stays below what is read back (even
// with every byte written as a six-character escape).
constexpr std::size_t kMaxErrorBytes = 64u << 10;

std::string shortError(std::string_view s) {
  if (s.size() <= kMaxErrorBytes) return std::string(s);
  // If a three-byte character starts at byte 65535, byte 65536 is a continuation byte, so the cut
  // steps back to 65535 and drops the character whole.
  std::size_t cut = kMaxErrorBytes;
  while (cut > 0 && (static_cast<unsigned char>(s[cut]) & 0xC0) == 0x80) --cut;  // a character's start
  return std::string(s.substr(0, cut)) + "\u2026";
}

}  // namespace

std::string_view StateName(State s) {
  for (const auto& [st, name] : kStates) {
    if (st == s) return name;
  }
  return "unknown";
}

bool IsVideoName(std::string_view name) {
  constexpr std::string_view prefix = "tavro-", suffix = ".mp4";
  // Something must stand between prefix and suffix: "tavro-.mp4" is 6 + 4 = 10 bytes long and is
  // refused.
  if (name.size() <= prefix.size() + suffix.size()) return false;
  if (!name.starts_with(prefix) || !name.ends_with(suffix)) return false;
  return safePart(name) && name.find("..") == std::string_view::npos;
}

Result<std::string> Encode(const Record& r) {
  JsonWriter w(2);
  w.BeginObject()
      .Field("version", kVersion)
      .Field("sessionId", r.SessionID)
      .Field("origin", r.Origin)
      .Field("wsUrl", r.WsURL)
      .Field("file", r.File)
      .Field("state", std::string(StateName(r.state)))
      .Field("startedAt", r.StartedAt)
      .Field("stoppedAt", r.StoppedAt)
      .Field("durationSeconds", r.Duration)
      .Field("attempts", r.Attempts)
      .Field("lastError", shortError(r.LastError))
      .Field("uploaded", r.Uploaded)
      .EndObject();
  auto text = TRY(w.Finish());
  return text + "\n";
}

Result<Record> Decode(std::string_view text) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(text);
  } catch (const nlohmann::json::exception& e) {
    return Errorf("{}", e.what());
  }
  if (!doc.is_object()) return Errorf("not a JSON object but {}", doc.type_name());
  Record r;
  // An absent or null key is no error and leaves the default; for the id, file and state that
  // default is empty and fails the checks further down.
  auto str = [&](const char* key, std::string& out) -> Result<void> {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return Ok();
    if (!it->is_string()) return Errorf("{} is {}, not a string", key, it->type_name());
    out = it->get<std::string>();
    return Ok();
  };
  auto num = [&](const char* key, double& out) -> Result<void> {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return Ok();
    if (!it->is_number()) return Errorf("{} is {}, not a number", key, it->type_name());
    out = it->get<double>();
    return Ok();
  };
  double version = 0, attempts = 0;
  std::string state;
  TRY(num("version", version));
  // Tested before the other keys are read, so a newer record that changed their types still yields
  // kNewerRecord. A missing version stays 0 and is refused as unknown.
  if (version > kVersion) return Error(fmt::format("record version {}, newer than this program's {}", version, kVersion), &kNewerRecord);
  if (version != kVersion) return Errorf("unknown record version {}", version);
  TRY(str("sessionId", r.SessionID));
  TRY(str("origin", r.Origin));
  TRY(str("wsUrl", r.WsURL));
  TRY(str("file", r.File));
  TRY(str("state", state));
  TRY(num("startedAt", r.StartedAt));
  TRY(num("stoppedAt", r.StoppedAt));
  TRY(num("durationSeconds", r.Duration));
  TRY(num("attempts", attempts));
  TRY(str("lastError", r.LastError));
  if (auto it = doc.find("uploaded"); it != doc.end() && !it->is_null()) {
    if (!it->is_boolean()) return Errorf("uploaded is {}, not a boolean", it->type_name());
    r.Uploaded = it->get<bool>();
  }
  r.Attempts = attempts < 0 ? 0 : static_cast<int>(attempts);
  if (!safePart(r.SessionID)) return Errorf("unusable session id {}", Quote(r.SessionID));
  if (!IsVideoName(r.File)) return Errorf("unusable file name {}", Quote(r.File));
  bool known = false;
  for (const auto& [st, name] : kStates) {
    if (name == state) {
      r.state = st;
      known = true;
    }
  }
  if (!known) return Errorf("unknown state {}", Quote(state));
  return r;
}

}  // namespace tavro::recordings
