/*
 * Checks the document from RenderPage as plain text, with exact strings and regular expressions
 * and no HTML parser. A change of attribute order, spacing or wording in the templates therefore
 * fails here even if a browser would show the same page. The last test calls FillTemplate
 * directly, on small templates of its own, for escaping and error positions.
 */
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "ui/internal/assets.h"
#include "ui/internal/template.h"
#include "ui/ui.h"

namespace tavro::ui {
namespace {

std::string render(bool signedIn, bool onboarding) {
  auto page = RenderPage(signedIn, onboarding);
  // The message is evaluated only when the check fails, so error() isn't called on a good page.
  // The empty string returned on failure lets the calling test go on without reading a missing
  // value.
  EXPECT_TRUE(page.has_value()) << page.error().Message();
  return page ? *page : std::string();
}

TEST(RenderPage, BodyAttributesFollowTheFlags) {
  struct Case {
    bool signedIn, onboarding;
    const char* body;
  };
  // All four combinations are listed, so swapped or ignored flags are noticed. The platform is
  // fixed to linux in each of them.
  const Case cases[] = {
      {false, false, R"(<body class="mode-form" data-plat="linux" data-signed-in="false" data-onboarding="false">)"},
      {true, false, R"(<body class="mode-form" data-plat="linux" data-signed-in="true" data-onboarding="false">)"},
      {false, true, R"(<body class="mode-form" data-plat="linux" data-signed-in="false" data-onboarding="true">)"},
      {true, true, R"(<body class="mode-form" data-plat="linux" data-signed-in="true" data-onboarding="true">)"},
  };
  for (const Case& c : cases) {
    std::string page = render(c.signedIn, c.onboarding);
    EXPECT_NE(page.find(c.body), std::string::npos) << c.signedIn << c.onboarding;
  }
}

TEST(RenderPage, DocumentSkeletonAndEveryViewHiddenInOrder) {
  std::string page = render(true, false);
  EXPECT_TRUE(page.starts_with("<!doctype html>\n<html lang=\"en\">\n<head>\n<meta charset=\"utf-8\">\n"
                               "<meta name=\"viewport\" content=\"width=device-width, initial-scale=1\">\n"
                               "<title>Tavro</title>\n<style>\n"));
  std::vector<std::string> ids;
  // The "re" delimiter is needed because the pattern itself contains a parenthesis followed by a
  // quote, which would end a plain raw string. Group 1 is the id without "view-", group 2 the
  // class list.
  std::regex section(R"re(<section id="view-([a-z-]+)" class="([^"]*)">)re");
  // The iterator refers to both page and section, so both must be named objects that outlive the
  // loop.
  for (auto it = std::sregex_iterator(page.begin(), page.end(), section); it != std::sregex_iterator(); ++it) {
    ids.push_back((*it)[1]);
    EXPECT_EQ((*it)[2], "view hidden") << (*it)[1];
  }
  // Compares in document order, so a view that is added, removed or moved needs a change here.
  EXPECT_EQ(ids, (std::vector<std::string>{"onboarding", "signin", "setup", "wizard-intro", "wizard-project",
                                           "wizard-scenario", "record-warning", "countdown", "recording",
                                           "done"}));
  // Style in the head, the card holding the views, then the one script block.
  size_t style = page.find("</style>"), card = page.find("<div id=\"card\">"), script = page.find("<script>");
  // If the style end or the card is missing, its position is npos, the largest size_t, and one of
  // these two comparisons fails.
  EXPECT_LT(style, card);
  EXPECT_LT(card, script);
  EXPECT_EQ(page.find("<script", script + 1), std::string::npos);
  EXPECT_TRUE(page.ends_with("</script>\n</body>\n</html>\n"));
  // Two opening braces left anywhere, style and script included, would mean a marker that wasn't
  // filled.
  EXPECT_EQ(page.find("{{"), std::string::npos);
}

// Error paragraphs are alerts, so a screen reader speaks an error as it appears.
TEST(RenderPage, ErrorParagraphsEmptyExceptTargetError) {
  std::string page = render(false, true);
  for (const char* id : {"onboarding-err", "signin-err", "setup-err", "wizard-err-project", "wizard-err-scenario"}) {
    // The needle runs through the closing tag, so it also proves that the paragraph has no text
    // yet.
    EXPECT_NE(page.find(std::string("<p id=\"") + id + "\" class=\"err hidden\" role=\"alert\"></p>"), std::string::npos) << id;
  }
  EXPECT_NE(page.find("<p id=\"target-err\" class=\"err hidden\" role=\"alert\">No screen available — grant Screen Recording, "
                      "then Quit &amp; Relaunch Tavro.</p>"),
            std::string::npos);
}

TEST(RenderPage, LinuxTextsAndWebHost) {
  std::string page = render(false, false);
  // Searches the whole document, so the word may not appear in the style or script either.
  EXPECT_EQ(page.find("macOS"), std::string::npos);
  // The needles are markup, so an ampersand has to be written in its escaped form.
  EXPECT_NE(page.find("quit &amp; relaunch so your desktop applies it."), std::string::npos);
  EXPECT_NE(page.find("stored in your system keyring."), std::string::npos);
  EXPECT_NE(page.find("<b>tavro.tolvane.com → Settings → App tokens</b>"), std::string::npos);
  EXPECT_NE(page.find("You can add more projects later on tavro.tolvane.com."), std::string::npos);
  EXPECT_NE(page.find("placeholder=\"tavro_…\""), std::string::npos);
}

TEST(RenderPage, EveryTextAndPasswordInputHasAutocompleteOffAndNoSpellcheck) {
  std::string page = render(true, false);
  // Matches tags whose first attribute is the type. The class [^>] also covers line breaks, so a
  // tag may span several lines.
  std::regex input(R"re(<input type="(text|password)"[^>]*>)re");
  int n = 0;
  for (auto it = std::sregex_iterator(page.begin(), page.end(), input); it != std::sregex_iterator(); ++it, ++n) {
    std::string tag = (*it)[0];
    EXPECT_NE(tag.find("autocomplete=\"off\""), std::string::npos) << tag;
    EXPECT_NE(tag.find("spellcheck=\"false\""), std::string::npos) << tag;
  }
  // Without the count the loop would pass on a page where nothing matched. A new text or password
  // input raises the number.
  EXPECT_EQ(n, 6);
}

TEST(FillTemplate, EscapesValuesKeepsRawBlocksAndNamesBadMarkers) {
  // The third argument holds values that are escaped, quotes included, so they can stand inside an
  // attribute; the fourth holds blocks inserted unchanged.
  auto ok = internal::FillTemplate("t.html", "<a title=\"{{v}}\">{{raw}}</a>", {{"v", "<\"x\" & 'y'>"}},
                                   {{"raw", "<b>&</b>"}});
  ASSERT_TRUE(ok.has_value());
  EXPECT_EQ(*ok, "<a title=\"&lt;&#34;x&#34; &amp; &#39;y&#39;&gt;\"><b>&</b></a>");

  auto unknown = internal::FillTemplate("t.html", "line one\n  {{nope}}", {}, {});
  ASSERT_FALSE(unknown.has_value());
  // Line and column count from 1 and point at the opening braces: after the line break come two
  // spaces, so the marker starts at 2:3.
  EXPECT_EQ(unknown.error().Message(), "t.html:2:3: no value for {{nope}}");

  // x has a value here, so the error comes from the missing closing braces alone; "ab" puts the
  // marker at column 3.
  auto open = internal::FillTemplate("t.html", "ab{{x", {{"x", "1"}}, {});
  ASSERT_FALSE(open.has_value());
  EXPECT_EQ(open.error().Message(), "t.html:1:3: unterminated marker");
}

}  // namespace
}  // namespace tavro::ui
