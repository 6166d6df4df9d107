/*
 * Switches the autostart entry on and off and reads the resulting desktop file back from disk.
 * Each test first points XDG_CONFIG_HOME, or HOME, at a temporary folder, because EntryPath, Set
 * and Enabled find the entry through the environment; that order keeps the user's real
 * configuration untouched.
 */
#include "platform/autostart.h"

#include <sys/stat.h>

#include <cstdlib>
#include <filesystem>
#include <vector>

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace tavro::platform::autostart {
namespace {

using tavro::testing::Exists;
using tavro::testing::ReadFile;
using tavro::testing::ScopedEnv;
using tavro::testing::TempDir;
using tavro::testing::WriteFile;

// Bare file names in no particular order; throws if the folder doesn't exist.
std::vector<std::string> names(const std::string& dir) {
  std::vector<std::string> out;
  for (const auto& e : std::filesystem::directory_iterator(dir)) out.push_back(e.path().filename().string());
  return out;
}

TEST(Autostart, OnWritesTheEntryOffRemovesIt) {
  TempDir dir;
  ScopedEnv cfg("XDG_CONFIG_HOME", dir.path().c_str());
  const std::string entry = dir.path() + "/autostart/com.tolvane.TavroDesktop.desktop";
  ASSERT_EQ(*EntryPath(), entry);
  EXPECT_FALSE(Enabled());

  ASSERT_TRUE(Set(true, "/usr/bin/tavro-desktop"));
  EXPECT_TRUE(Enabled());
  // The newlines on both sides make this match the whole line, not a longer path that starts the
  // same.
  EXPECT_NE(ReadFile(entry).find("\nExec=/usr/bin/tavro-desktop\n"), std::string::npos);
  // A temporary file left beside the entry would show up here.
  EXPECT_EQ(names(dir.path() + "/autostart"), std::vector<std::string>{"com.tolvane.TavroDesktop.desktop"});
  struct stat st {};
  ASSERT_EQ(::stat(entry.c_str(), &st), 0);
  // The mask drops the file type bits and keeps the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0644u);
  ASSERT_EQ(::stat((dir.path() + "/autostart").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  ASSERT_TRUE(Set(true, "/opt/tavro/tavro-desktop"));  // replaces
  EXPECT_NE(ReadFile(entry).find("\nExec=/opt/tavro/tavro-desktop\n"), std::string::npos);

  // The program path is not checked when switching off, though an empty one is refused when
  // switching on.
  ASSERT_TRUE(Set(false, ""));
  EXPECT_FALSE(Enabled());
  EXPECT_FALSE(Exists(entry));
  EXPECT_TRUE(Set(false, "")) << "removing an absent entry is not an error";
}

TEST(Autostart, DefaultsToHomeConfig) {
  TempDir dir;
  ScopedEnv cfg("XDG_CONFIG_HOME", nullptr);
  ScopedEnv home("HOME", dir.path().c_str());
  EXPECT_EQ(*EntryPath(), dir.path() + "/.config/autostart/com.tolvane.TavroDesktop.desktop");
  // Neither .config nor autostart exists yet, so Set has to create both levels.
  ASSERT_TRUE(Set(true, "/usr/bin/tavro-desktop"));
  EXPECT_TRUE(Exists(dir.path() + "/.config/autostart/com.tolvane.TavroDesktop.desktop"));
}

// Program paths with reserved characters: the Exec value as written, and the entry passes
// desktop-file-validate.
TEST(Autostart, ExecQuotingIsValid) {
  struct Case {
    std::string program, exec;
  };
  // Escaping happens in two layers: a$b is first quoted as a\$b, then the backslash is doubled for
  // the file, giving a\\$b. A space needs only the quotes, and a percent sign is doubled without
  // them.
  const std::vector<Case> cases = {
      {"/usr/bin/tavro-desktop", "/usr/bin/tavro-desktop"},
      {"/opt/My Apps/tavro-desktop", "\"/opt/My Apps/tavro-desktop\""},
      {"/opt/a$b/tavro-desktop", "\"/opt/a\\\\$b/tavro-desktop\""},
      {"/opt/q\"t/tavro-desktop", "\"/opt/q\\\\\"t/tavro-desktop\""},
      {"/opt/100%/tavro-desktop", "/opt/100%%/tavro-desktop"},
  };
  for (const auto& c : cases) {
    TempDir dir;
    ScopedEnv cfg("XDG_CONFIG_HOME", dir.path().c_str());
    ASSERT_TRUE(Set(true, c.program)) << c.program;
    const std::string entry = *EntryPath();
    EXPECT_NE(ReadFile(entry).find("\nExec=" + c.exec + "\n"), std::string::npos) << c.program << "\n" << ReadFile(entry);
    const std::string cmd = "desktop-file-validate '" + entry + "' >/dev/null 2>&1";
    // Also fails when the validator isn't installed, as the shell then returns a nonzero status.
    EXPECT_EQ(std::system(cmd.c_str()), 0) << c.program << "\n" << ReadFile(entry);
  }
}

TEST(Autostart, RefusedWithoutWritingAnything) {
  TempDir dir;
  ScopedEnv cfg("XDG_CONFIG_HOME", dir.path().c_str());
  // Empty, relative, and containing a line break, which would split the Exec line in two.
  for (const char* bad : {"", "tavro-desktop", "/usr/bin/tavro\ndesktop"}) {
    EXPECT_FALSE(Set(true, bad)) << bad;
  }
  // The path is checked before the folder is created.
  EXPECT_FALSE(Exists(dir.path() + "/autostart"));
  // A file where the folder should be: the error says so, nothing is left behind.
  WriteFile(dir.path() + "/autostart", "");
  auto r = Set(true, "/usr/bin/tavro-desktop");
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Message().find("autostart"), std::string::npos);
  EXPECT_FALSE(Enabled());
}

}  // namespace
}  // namespace tavro::platform::autostart
