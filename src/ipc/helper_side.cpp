/*
 * Translates between JSON lines and the protocol's types: commands come in through DecodeCommand,
 * events go out through EncodeEvent, and nothing is kept between calls. Decoding parses the whole
 * line, picks the command by its type text and reads further keys only for a start. Bad input
 * comes back as an error Result, also where the JSON library throws. Encoding builds one object
 * and checks for failure once, when the writer finishes.
 */
#include "ipc/helper_side.h"

#include <exception>

#include <nlohmann/json.hpp>

#include "base/json_writer.h"
#include "ipc/target.h"

namespace tavro::ipc {

namespace {

// The string at key, "" when absent; an error when present with another type.
Result<std::string> stringAt(const nlohmann::json& doc, const char* key) {
  auto it = doc.find(key);
  // A null counts as absent, so callers cannot tell a missing key, null and "" apart.
  if (it == doc.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Errorf("ipc: decode command: \"{}\" is not a string", key);
  return it->get<std::string>();
}

}  // namespace

Result<Command> DecodeCommand(std::string_view line) {
  nlohmann::json doc;
  try {
    doc = nlohmann::json::parse(line);
  } catch (const std::exception& e) {
    return Errorf("ipc: decode command: {}", e.what());
  }
  // On an array or a number find would just come back empty, and the line would be refused as an
  // unknown type "" instead.
  if (!doc.is_object()) return Errorf("ipc: decode command: not a JSON object");
  const std::string type = TRY(stringAt(doc, "type"));
  if (type == "start") {
    StartCommand s;
    s.Target = TRY(stringAt(doc, "target"));
    s.OutputPath = TRY(stringAt(doc, "outputPath"));
    // Absent or null keeps the field's initial value; 1 or "true" is refused, not converted.
    if (auto it = doc.find("includeMic"); it != doc.end() && !it->is_null()) {
      if (!it->is_boolean()) return Errorf("ipc: decode command: \"includeMic\" is not a boolean");
      s.IncludeMic = it->get<bool>();
    }
    if (auto it = doc.find("includeSystemAudio"); it != doc.end() && !it->is_null()) {
      if (!it->is_boolean()) return Errorf("ipc: decode command: \"includeSystemAudio\" is not a boolean");
      s.IncludeSystemAudio = it->get<bool>();
    }
    const std::string mode = TRY(stringAt(doc, "mode"));
    // A target that does not parse is no error here; it only makes an absent mode fall to display.
    const Result<Target> target = ParseTarget(s.Target);
    // An explicit mode wins over the target: "display" with a window target gives kDisplay, while
    // the same target with no mode gives kWindow.
    if (mode == "window" || (mode.empty() && target && TargetMode(*target) == Mode::kWindow)) {
      s.Mode = Mode::kWindow;
    } else if (mode == "display" || mode.empty()) {
      s.Mode = Mode::kDisplay;
    } else {
      return Errorf("ipc: decode command: unknown mode \"{}\"", mode);
    }
    if (auto it = doc.find("showClicks"); it != doc.end() && !it->is_null()) {
      if (!it->is_boolean()) return Errorf("ipc: decode command: \"showClicks\" is not a boolean");
      s.ShowClicks = it->get<bool>();
    }
    return Command{std::move(s)};
  }
  // The remaining kinds carry no fields, so other keys in their lines are ignored.
  if (type == "stop") return Command{StopCommand{}};
  if (type == "pause") return Command{PauseCommand{}};
  if (type == "resume") return Command{ResumeCommand{}};
  if (type == "restart") return Command{RestartCommand{}};
  if (type == "screenshot") return Command{ScreenshotCommand{}};
  if (type == "discard") return Command{DiscardCommand{}};
  return Errorf("ipc: decode command: unknown type \"{}\"", type);
}

Result<std::string> EncodeEvent(const Event& e) {
  // Raw bypasses the writer. DecodeLine stores the line there as it received it, so an unknown
  // event goes out unchanged.
  if (const auto* u = std::get_if<UnknownEvent>(&e)) return u->Raw + "\n";
  JsonWriter w;
  w.BeginObject();
  // The chain has no final else: a kind without a branch still compiles and is written as {}.
  std::visit(
      [&](const auto& k) {
        using K = std::decay_t<decltype(k)>;
        if constexpr (std::is_same_v<K, StatusEvent>) {
          w.Field("type", "status").Field("phase", k.Phase);
        } else if constexpr (std::is_same_v<K, ElapsedEvent>) {
          w.Field("type", "elapsed").Field("seconds", k.Seconds);
        } else if constexpr (std::is_same_v<K, MicLevelEvent>) {
          w.Field("type", "micLevel").Field("value", k.Value);
        } else if constexpr (std::is_same_v<K, SpaceEvent>) {
          w.Field("type", "space").Field("bytes", k.Bytes);
        } else if constexpr (std::is_same_v<K, FinishedEvent>) {
          w.Field("type", "finished").Field("videoPath", k.VideoPath);
        } else if constexpr (std::is_same_v<K, ErrorEvent>) {
          w.Field("type", "error").Field("message", k.Message);
        } else if constexpr (std::is_same_v<K, ScreenshotDataEvent>) {
          w.Field("type", "screenshotData").Field("timestamp", k.Timestamp).Field("imageBase64", k.ImageBase64);
        }
      },
      e);
  w.EndObject();
  Result<std::string> line = w.Finish();
  if (!line) return Wrap("ipc: encode event: {}", line.error());
  line->push_back('\n');
  return line;
}

}  // namespace tavro::ipc
