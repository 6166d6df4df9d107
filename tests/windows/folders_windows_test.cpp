// The per-user folders from the environment, with and without LOCALAPPDATA and APPDATA.
#include <windows.h>

#include <gtest/gtest.h>

#include "platform/folders.h"
#include "support/test_env.h"

namespace tavro::platform {
namespace {

using testing::IsolatedRoot;
using testing::ScopedEnv;

TEST(WindowsFolders, FromTheEnvironment) {
  const std::string root = IsolatedRoot();
  // value_or turns a failed lookup into an empty string, which shows up as a plain mismatch.
  EXPECT_EQ(HomeDir().value_or(""), root + "\\home");
  EXPECT_EQ(UserConfigDir().value_or(""), root + "\\appdata");
  EXPECT_EQ(UserDataDir().value_or(""), root + "\\localappdata");
  // State and data share one folder while LOCALAPPDATA is set; without it they part, as the next
  // test shows.
  EXPECT_EQ(UserStateDir().value_or(""), root + "\\localappdata");
  EXPECT_EQ(TempDir(), root + "\\tmp");

  ASSERT_EQ(RecordingsDir().value_or(""), root + "\\localappdata\\Tavro\\Recordings");
  // Nothing in this test makes the folder, so asking for its path is expected to create it.
  EXPECT_TRUE(testing::Exists(root + "\\localappdata\\Tavro\\Recordings"));
}

TEST(WindowsFolders, WithoutLocalAppDataTheLogGoesBelowTheHomeFolder) {
  ScopedEnv noLocal("LOCALAPPDATA", nullptr);
  EXPECT_EQ(UserStateDir().value_or(""), IsolatedRoot() + "\\home");
  // The data folder falls back to the shell's own local application-data folder.
  auto data = UserDataDir();
  ASSERT_TRUE(data) << data.error().Message();
  EXPECT_FALSE(data->empty());
  // The shell's path depends on the machine, so the test only rules out an empty answer and the
  // isolated folder.
  EXPECT_NE(*data, IsolatedRoot() + "\\localappdata");
}

TEST(WindowsFolders, WithoutAppDataOrProfileTheShellsFoldersAnswer) {
  ScopedEnv noRoaming("APPDATA", nullptr);
  // With both variables gone, neither folder can come from the environment, yet both calls must
  // still succeed.
  ScopedEnv noProfile("USERPROFILE", nullptr);
  auto config = UserConfigDir();
  ASSERT_TRUE(config) << config.error().Message();
  EXPECT_NE(*config, IsolatedRoot() + "\\appdata");
  auto home = HomeDir();
  ASSERT_TRUE(home) << home.error().Message();
  EXPECT_FALSE(home->empty());
}

TEST(WindowsFolders, MakeDirsCreatesEveryLevelWithEitherSeparator) {
  testing::TempDir dir;
  // The mixed separators must yield three nested folders, a, b and c, and no folder with a slash
  // in its name.
  const std::string deep = dir.path() + "\\a/b\\c";
  ASSERT_TRUE(MakeDirs(deep, 0700));
  EXPECT_TRUE(testing::Exists(dir.path() + "\\a\\b\\c"));
  EXPECT_TRUE(MakeDirs(deep + "\\", 0700));  // existing, with a trailing separator

  testing::WriteFile(dir.path() + "\\file", "x");
  // An existing folder counts as success, but an existing file at the path is an error that names
  // it.
  auto onFile = MakeDirs(dir.path() + "\\file", 0700);
  ASSERT_FALSE(onFile);
  EXPECT_EQ(onFile.error().Message(), "mkdir " + dir.path() + "\\file: not a directory");
  // Here the file stands where a parent folder is needed; only the failure is checked, not its
  // text.
  auto below = MakeDirs(dir.path() + "\\file\\sub", 0700);
  EXPECT_FALSE(below);
}

}  // namespace
}  // namespace tavro::platform
