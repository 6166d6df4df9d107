// Console records: turns the parameters of "Runtime.consoleAPICalled",
// "Runtime.exceptionThrown" and "Log.entryAdded" into one ConsoleLog each, with text and URL
// redacted. Members are used only when they have the expected JSON type.
//
// Thread contract: pure functions without state; any thread may call them at the same time.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json_fwd.hpp>

namespace tavro::diag {

// One console record, fields in the order they are sent. A plain value: copy or move it
// across threads freely.
struct ConsoleLog {
  std::string Level;                       // "log", "info", "warn", "error" or "debug"
  std::string Text;                        // the message after RedactText
  std::string URL;                         // script or page URL after RedactURL; may be empty
  std::optional<std::int64_t> LineNumber;  // as the browser reports it (zero-based)
  std::string Source;                      // "console", "exception" or "browser"
  double Timestamp = 0;                    // seconds since the Unix epoch; 0 when unknown

  bool operator==(const ConsoleLog&) const = default;
};

std::optional<ConsoleLog> ParseConsoleAPICalled(const nlohmann::json& params);
std::optional<ConsoleLog> ParseExceptionThrown(const nlohmann::json& params);
std::optional<ConsoleLog> ParseLogEntry(const nlohmann::json& params);

// The text form of one DevTools remote object: its primitive "value", else its
// "description", else its "type"; empty when it has none of them.
std::string remoteObjectToString(const nlohmann::json& obj);

}  // namespace tavro::diag
