// The page template: text with {{name}} markers. Markers listed as values get their text
// HTML-escaped; markers listed as raw blocks get their text as it stands (the embedded style
// and script, which the renderer checks cannot close their element early).
#pragma once

#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/error.h"

namespace tavro::ui::internal {

using Fields = std::vector<std::pair<std::string_view, std::string_view>>;

// Fills the template `source` (named `sourceName` in errors). An unknown or unterminated
// marker fails with "<sourceName>:<line>:<column>: ..." naming the marker's position.
Result<std::string> FillTemplate(std::string_view sourceName, std::string_view source,
                                 const Fields& values, const Fields& raw);

// Appends s with & < > " ' escaped for HTML text and attribute values.
void AppendEscapedHTML(std::string& out, std::string_view s);

}  // namespace tavro::ui::internal
