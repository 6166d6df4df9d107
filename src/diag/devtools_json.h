// DevTools text decoded leniently. The browser writes JavaScript strings as they are, so a
// page's console text may hold a lone UTF-16 surrogate ("\uD800"), which a strict JSON
// reader refuses; the whole message would be lost for one character.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

namespace tavro::diag {

// The text with every \u escape of a surrogate that is not part of a high-low pair
// replaced by \uFFFD, and every ill-formed UTF-8 byte inside a string by U+FFFD; the rest
// is copied unchanged (so valid JSON stays the same JSON).
std::string RepairJSONText(std::string_view text);

// Parses one DevTools message: as it is when it is valid, otherwise after RepairJSONText.
// Throws nlohmann::json::parse_error, and nothing else, when even the repaired text is not
// JSON (a number too large for a double included; its byte is then 0).
nlohmann::json ParseDevToolsJSON(std::string_view text);

}  // namespace tavro::diag
