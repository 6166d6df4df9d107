/*
 * Turns the parameters of three DevTools events (console calls, uncaught exceptions, log entries)
 * into ConsoleLog records. Each parser looks up its members by type, gives nullopt when the one it
 * cannot do without is absent, and hands the rest to finish, which redacts and fills the record.
 * Text travels as views into the caller's JSON, so params must outlive the call. Nothing is shared
 * between calls.
 */
#include "diag/parser.h"

#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "base/format.h"
#include "diag/internal/json_params.h"
#include "diag/redactor.h"

namespace tavro::diag {
namespace {

using detail::intMember;
using detail::member;
using detail::numberMember;
using detail::objectMember;
using detail::stringMember;
using nlohmann::json;

std::string numberToString(double v) {
  constexpr double kExactIntLimit = 9007199254740992.0;  // 2^53
  if (std::isfinite(v) && v == std::trunc(v) && std::fabs(v) < kExactIntLimit) {
    return fmt::format("{}", static_cast<std::int64_t>(v));
  }
  return FormatG(v);
}

// The common ending of the three parsers: redacted text and URL. RedactText and RedactURL
// read no more than their input limit, so a message of any size is never copied whole.
ConsoleLog finish(std::string level, std::string_view message, const std::string* url,
                  std::optional<std::int64_t> line, std::string source,
                  std::optional<double> timestampMs) {
  ConsoleLog log;
  log.Level = std::move(level);
  log.Text = RedactText(message);
  // A missing or empty address leaves URL at its default.
  if (url != nullptr && !url->empty()) log.URL = RedactURL(*url);
  log.LineNumber = line;
  log.Source = std::move(source);
  // Milliseconds become seconds: 1500 gives 1.5. An absent timestamp gives 0.
  log.Timestamp = timestampMs ? *timestampMs / 1000 : 0;
  return log;
}

std::string consoleLevel(const std::string& type) {
  if (type == "info") return "info";
  if (type == "debug" || type == "verbose") return "debug";
  if (type == "error" || type == "assert") return "error";
  if (type == "warning") return "warn";
  return "log";
}

// Unlike consoleLevel it accepts nullptr, so an entry without a level is still kept, as "log".
std::string logEntryLevel(const std::string* level) {
  if (level == nullptr) return "log";
  if (*level == "info") return "info";
  if (*level == "error") return "error";
  if (*level == "verbose") return "debug";
  if (*level == "warning") return "warn";
  return "log";
}

// The text of one remote object, as a view into obj or into scratch (numbers, booleans).
std::string_view remoteObjectText(const json& obj, std::string& scratch) {
  // A JSON null value counts as present and reads "null"; only an absent value, or an object or
  // array, falls through to description and then type.
  if (const json* v = member(obj, "value")) {
    switch (v->type()) {
      case json::value_t::null:
        return "null";
      case json::value_t::boolean:
        return v->get<bool>() ? "true" : "false";
      case json::value_t::number_integer:
      case json::value_t::number_unsigned:
      case json::value_t::number_float:
        // The returned view points into scratch, so the caller must use it before the next call
        // overwrites it.
        scratch = numberToString(v->get<double>());
        return scratch;
      case json::value_t::string:
        return v->get_ref<const std::string&>();
      default:
        break;  // objects and arrays (and binary, which JSON text never yields)
    }
  }
  if (const std::string* d = stringMember(obj, "description")) return *d;
  if (const std::string* t = stringMember(obj, "type")) return *t;
  return {};
}

}  // namespace

// Copies the view, since it may point into the local scratch.
std::string remoteObjectToString(const json& obj) {
  std::string scratch;
  return std::string(remoteObjectText(obj, scratch));
}

std::optional<ConsoleLog> ParseConsoleAPICalled(const json& params) {
  const std::string* type = stringMember(params, "type");
  if (type == nullptr) return std::nullopt;

  // The message is joined up to one byte past what RedactText reads, so that it still
  // sees that the message was longer and marks the cut.
  constexpr std::size_t kBudget = kInputLimit + 1;
  std::string message;
  if (const json* args = member(params, "args"); args != nullptr && args->is_array()) {
    std::string scratch;
    for (const json& arg : *args) {
      if (message.size() >= kBudget) break;
      if (!arg.is_object()) continue;
      const std::string_view s = remoteObjectText(arg, scratch);
      // Empty arguments add no separator either: "", "a" gives "a".
      if (s.empty()) continue;
      if (!message.empty()) message.push_back(' ');
      // The size here is at most kBudget: the check above lets through kBudget - 1, and the space
      // may add one, leaving 0 bytes to append. The subtraction therefore cannot wrap.
      message.append(s.substr(0, kBudget - std::min(kBudget, message.size())));
    }
  }

  const std::string* url = nullptr;
  std::optional<std::int64_t> line;
  if (const json* stack = objectMember(params, "stackTrace")) {
    const json* frames = member(*stack, "callFrames");
    // The emptiness test must precede front(), which is undefined on an empty array. Only the
    // first frame supplies the location.
    if (frames != nullptr && frames->is_array() && !frames->empty() &&
        frames->front().is_object()) {
      url = stringMember(frames->front(), "url");
      line = intMember(frames->front(), "lineNumber");
    }
  }
  return finish(consoleLevel(*type), message, url, line, "console",
                numberMember(params, "timestamp"));
}

std::optional<ConsoleLog> ParseExceptionThrown(const json& params) {
  const json* details = objectMember(params, "exceptionDetails");
  if (details == nullptr) return std::nullopt;

  std::string_view message = "Uncaught exception";
  if (const json* exc = objectMember(*details, "exception")) {
    if (const json* d = member(*exc, "description"); d != nullptr && d->is_string()) {
      message = d->get_ref<const std::string&>();
    }
  }
  // Compares content, so a description with exactly this wording also gives way to text. An empty
  // description does not, and stays empty.
  if (message == "Uncaught exception") {
    if (const std::string* text = stringMember(*details, "text")) message = *text;
  }
  return finish("error", message, stringMember(*details, "url"),
                intMember(*details, "lineNumber"), "exception",
                numberMember(params, "timestamp"));
}

std::optional<ConsoleLog> ParseLogEntry(const json& params) {
  const json* entry = objectMember(params, "entry");
  if (entry == nullptr) return std::nullopt;
  const std::string* text = stringMember(*entry, "text");
  if (text == nullptr) return std::nullopt;
  // The timestamp is read from the entry itself, not from params as in the other two parsers.
  return finish(logEntryLevel(stringMember(*entry, "level")), *text,
                stringMember(*entry, "url"), intMember(*entry, "lineNumber"), "browser",
                numberMember(*entry, "timestamp"));
}

}  // namespace tavro::diag
