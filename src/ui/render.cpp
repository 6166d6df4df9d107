// RenderPage: the page template filled with the render-time values, the theme and the script.
#include <algorithm>
#include <cctype>
#include <string>
#include <string_view>

#include "settings/config.h"
#include "ui/internal/assets.h"
#include "ui/internal/template.h"
#include "ui/ui.h"

namespace tavro::ui {
namespace internal {

// Builds the page by filling the markers of the embedded template. RenderPage fetches the three
// embedded sources, refuses a style or script that could close its element early, and hands
// FillTemplate two lists, one to escape and one to copy unchanged. FillTemplate walks the source
// once and does not scan inserted text again, so a "{{" inside the script stays literal. On a bad
// marker the partly built output is dropped and only the error is returned.
void AppendEscapedHTML(std::string& out, std::string_view s) {
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      case '"': out += "&#34;"; break;
      case '\'': out += "&#39;"; break;
      default: out += c;
    }
  }
}

namespace {

// 1-based line and column of byte offset `pos` in `text`.
std::pair<size_t, size_t> position(std::string_view text, size_t pos) {
  size_t line = 1;
  size_t lineStart = 0;
  for (size_t i = 0; i < pos && i < text.size(); ++i) {
    if (text[i] == '\n') {
      ++line;
      lineStart = i + 1;
    }
  }
  return {line, pos - lineStart + 1};
}

// The pointer leads into the list itself. nullptr means an unknown name, which keeps it apart from
// a known name with empty text.
const std::string_view* lookup(const Fields& fields, std::string_view name) {
  for (const auto& [k, v] : fields) {
    if (k == name) return &v;
  }
  return nullptr;
}

}  // namespace

Result<std::string> FillTemplate(std::string_view sourceName, std::string_view source,
                                 const Fields& values, const Fields& raw) {
  std::string out;
  out.reserve(source.size() + 64 * 1024);
  size_t at = 0;
  while (true) {
    size_t open = source.find("{{", at);
    if (open == std::string_view::npos) {
      out.append(source.substr(at));
      return out;
    }
    out.append(source.substr(at, open - at));
    size_t close = source.find("}}", open + 2);
    if (close == std::string_view::npos) {
      auto [line, col] = position(source, open);
      return Errorf("{}:{}:{}: unterminated marker", sourceName, line, col);
    }
    // The name is taken exactly as written, so spaces inside the braces count as part of it and
    // make the lookup fail.
    std::string_view name = source.substr(open + 2, close - open - 2);
    // Values come first, so a name present in both lists would be escaped.
    if (const std::string_view* v = lookup(values, name)) {
      AppendEscapedHTML(out, *v);
    } else if (const std::string_view* r = lookup(raw, name)) {
      out.append(*r);
    } else {
      auto [line, col] = position(source, open);
      // Doubled braces are format escapes: the message shows the name between "{{" and "}}".
      return Errorf("{}:{}:{}: no value for {{{{{}}}}}", sourceName, line, col, name);
    }
    at = close + 2;
  }
}

}  // namespace internal

namespace {

// HTML matches tag names without regard to case, so "</STYLE" has to be found too. The casts are
// needed because tolower is undefined for negative char values.
bool containsNoCase(std::string_view hay, std::string_view needle) {
  auto it = std::search(hay.begin(), hay.end(), needle.begin(), needle.end(), [](char a, char b) {
    return std::tolower(static_cast<unsigned char>(a)) == std::tolower(static_cast<unsigned char>(b));
  });
  return it != hay.end();
}

// The web application's host: the production backend origin without its scheme.
constexpr std::string_view webHost() {
  std::string_view origin = config::kProductionBackendURL;
  if (size_t p = origin.find("://"); p != std::string_view::npos) origin.remove_prefix(p + 3);
  return origin;
}

}  // namespace

Result<std::string> RenderPage(bool signedIn, bool onboarding) {
  using internal::Find;
  const auto* page = Find(internal::PageFiles(), "page.html");
  const auto* theme = Find(internal::PageFiles(), "theme.css");
  const auto* script = Find(internal::PageFiles(), "page.js");
  if (page == nullptr || theme == nullptr || script == nullptr) {
    return Errorf("ui: page sources are not embedded");
  }
  // The style and script go in as they stand, so they must not end their element early.
  if (containsNoCase(theme->data, "</style")) return Errorf("theme.css: contains </style");
  // "<!--" is refused as well because, inside a script element, it can put the HTML parser in a
  // state where a later "</script>" no longer ends the element.
  if (containsNoCase(script->data, "</script") || containsNoCase(script->data, "<!--")) {
    return Errorf("page.js: contains </script or <!--");
  }
  const internal::Fields values = {
      {"plat", kPlatform},
      {"signedIn", signedIn ? "true" : "false"},
      {"onboarding", onboarding ? "true" : "false"},
      {"webHost", webHost()},
  };
  const internal::Fields raw = {{"theme", theme->data}, {"script", script->data}};
  return internal::FillTemplate("page.html", page->data, values, raw);
}

}  // namespace tavro::ui
