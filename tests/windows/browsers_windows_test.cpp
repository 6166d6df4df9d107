// The browser candidates on Windows, from the program folders' variables.
#include <filesystem>

#include <gtest/gtest.h>

#include "diag/browsers.h"
#include "support/test_env.h"

namespace tavro::diag {
namespace {

using testing::ScopedEnv;

TEST(WindowsBrowsers, CandidatesFollowTheProgramFolders) {
  // A value already set here would take the front of the list and upset the counts and the begin()
  // + 4 offset below.
  ScopedEnv override("TAVRO_BROWSER_PATH", nullptr);
  {
    // The block ends the three unset variables before the same names get values further down.
    ScopedEnv pf("ProgramFiles", nullptr), pf86("ProgramFiles(x86)", nullptr), local("LOCALAPPDATA", nullptr);
    const auto list = buildBrowserCandidates();
    ASSERT_EQ(list.size(), 4u);  // the macOS paths alone
    // None of the fixed paths exists on Windows, so the search fails, and its message counts the
    // whole list.
    auto r = findBrowserWithExists(list, defaultExists);
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "diag: no Chromium-family browser found; checked 4 candidates");
  }
  ScopedEnv pf("ProgramFiles", "C:\\PF"), pf86("ProgramFiles(x86)", "C:\\PF86"), local("LOCALAPPDATA", "C:\\L");
  const auto list = buildBrowserCandidates();
  // Four fixed paths plus six from the variables: Chrome under all three folders, Edge under two,
  // Chromium under LOCALAPPDATA alone.
  ASSERT_EQ(list.size(), 10u);
  // Order is checked too: Chrome starts with ProgramFiles, Edge with the x86 folder.
  EXPECT_EQ(std::vector<std::string>(list.begin() + 4, list.end()),
            (std::vector<std::string>{
                "C:\\PF\\Google\\Chrome\\Application\\chrome.exe", "C:\\PF86\\Google\\Chrome\\Application\\chrome.exe",
                "C:\\L\\Google\\Chrome\\Application\\chrome.exe", "C:\\PF86\\Microsoft\\Edge\\Application\\msedge.exe",
                "C:\\PF\\Microsoft\\Edge\\Application\\msedge.exe", "C:\\L\\Chromium\\Application\\chrome.exe"}));
  // The environment is read on each build, so a new call sees the override at the front.
  ScopedEnv set("TAVRO_BROWSER_PATH", "D:\\dev\\chrome.exe");
  EXPECT_EQ(buildBrowserCandidates().front(), "D:\\dev\\chrome.exe");
}

TEST(WindowsBrowsers, AFolderIsNoBrowserAndAFileIs) {
  testing::TempDir dir;
  const std::string app = dir.path() + "\\Google\\Chrome\\Application";
  // An msedge.exe directly in the program folder matches no candidate path and must not be found.
  testing::WriteFile(dir.path() + "\\msedge.exe", "MZ");
  // This makes chrome.exe itself a folder, at exactly the path of the Chrome candidate.
  std::filesystem::create_directories(std::filesystem::path(app + "\\chrome.exe"));
  ScopedEnv pf("ProgramFiles", dir.path().c_str());
  ScopedEnv pf86("ProgramFiles(x86)", nullptr);
  ScopedEnv local("LOCALAPPDATA", nullptr);
  auto none = findBrowserWithExists(buildBrowserCandidates(), defaultExists);
  ASSERT_FALSE(none);
  // With only ProgramFiles set, the list is the four fixed paths plus one each for Chrome and
  // Edge.
  EXPECT_EQ(none.error().Message(), "diag: no Chromium-family browser found; checked 6 candidates");

  const std::string edge = dir.path() + "\\Microsoft\\Edge\\Application";
  std::filesystem::create_directories(std::filesystem::path(edge));
  testing::WriteFile(edge + "\\msedge.exe", "MZ");
  // The chrome.exe folder is still there, so the search has to pass over it to reach Edge.
  EXPECT_EQ(findBrowserWithExists(buildBrowserCandidates(), defaultExists).value_or(""), edge + "\\msedge.exe");
}

}  // namespace
}  // namespace tavro::diag
