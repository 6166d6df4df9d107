/*
 * Saves and loads prefs.json and checks the exact bytes written, the values read back, and what
 * happens when something fails. Content that cannot be used gives the defaults and a warning on
 * stderr, while a folder or read problem comes back as an error. The fixture sends both calls to a
 * temporary folder through SetDirFunc; the last test leaves that out and goes by XDG_CONFIG_HOME.
 */
#include "settings/prefs.h"

#include <dirent.h>
#include <sys/stat.h>

#include <filesystem>
#include <regex>

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace tavro::prefs {
namespace {

using tavro::testing::ReadFile;
using tavro::testing::TempDir;
using tavro::testing::WriteFile;

class PrefsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // Two levels below the temporary folder and not created here, so Save has to make the missing
    // folders itself.
    folder_ = dir_.path() + "/cfg/Tavro";
    SetDirFunc([this]() -> Result<std::string> { return folder_; });
  }
  // The installed function holds this, so it has to go before the fixture is destroyed.
  void TearDown() override { SetDirFunc(nullptr); }
  std::string file() const { return folder_ + "/prefs.json"; }
  // The order of a directory listing is unspecified, so the result suits comparison with a list of
  // one name. The folder must exist, or the iterator throws.
  std::vector<std::string> entries() const {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(folder_)) {
      out.push_back(e.path().filename().string());
    }
    return out;
  }

  TempDir dir_;
  std::string folder_;
};

TEST_F(PrefsTest, MissingFileGivesDefaults) {
  // Not even the folder exists at this point, yet Load succeeds.
  auto p = Load();
  ASSERT_TRUE(p);
  EXPECT_FALSE(p->SkipRecordWarning);
  EXPECT_FALSE(p->OnboardingComplete);
  EXPECT_EQ(p->Email, "");
  EXPECT_TRUE(ShouldShowRecordWarning(*p));
}

TEST_F(PrefsTest, SaveWritesExactBytesOwnerOnlyAndRoundTrips) {
  // The values are SkipRecordWarning, OnboardingComplete and Email, in that order. An empty email
  // is left out of the file.
  ASSERT_TRUE(Save({false, true, ""}));
  EXPECT_EQ(ReadFile(file()), "{\n  \"skipRecordWarning\": false,\n  \"onboardingComplete\": true\n}\n");

  ASSERT_TRUE(Save({true, true, "a<b>&\"c\"@example.test"}));
  EXPECT_EQ(ReadFile(file()),
            "{\n  \"skipRecordWarning\": true,\n  \"onboardingComplete\": true,\n"
            "  \"email\": \"a\\u003cb\\u003e\\u0026\\\"c\\\"@example.test\"\n}\n");
  auto p = Load();
  ASSERT_TRUE(p);
  EXPECT_TRUE(p->SkipRecordWarning);
  EXPECT_EQ(p->Email, "a<b>&\"c\"@example.test");
  EXPECT_FALSE(ShouldShowRecordWarning(*p));

#ifndef _WIN32  // Windows has no modes: the folder's ACL, inherited from the profile, applies
  struct stat st {};
  ASSERT_EQ(::stat(folder_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat(file().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  EXPECT_EQ(entries(), std::vector<std::string>{"prefs.json"});  // no temporary file left
}

TEST_F(PrefsTest, DecodingCases) {
  // A null, for one key or for the whole file, counts as not given and causes no warning, and an
  // unknown key is skipped. An empty file, though, is malformed.
  const struct {
    const char* content;
    Prefs want;
    bool warns;
  } cases[] = {
      {R"({"skipRecordWarning":true,"extra":[1,2],"email":"x@y.z"})", {true, false, "x@y.z"}, false},
      {R"({"onboardingComplete":null,"email":null})", {}, false},
      {"null", {}, false},
      {R"({"onboardingComplete":true})", {false, true, ""}, false},
      // A wrong-typed key throws away everything, not only that key.
      {R"({"skipRecordWarning":true,"onboardingComplete":"yes","email":"x@y.z"})", {}, true},
      {R"({"email":5})", {}, true},
      {"{not json", {}, true},
      {"[true]", {}, true},
      {"", {}, true},
  };
  std::filesystem::create_directories(folder_);
  for (const auto& c : cases) {
    WriteFile(file(), c.content);
    ::testing::internal::CaptureStderr();
    auto p = Load();
    // Ends the capture before the first ASSERT, which could otherwise leave the test with stderr
    // still redirected.
    const std::string err = ::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(p) << c.content;
    EXPECT_EQ(p->SkipRecordWarning, c.want.SkipRecordWarning) << c.content;
    EXPECT_EQ(p->OnboardingComplete, c.want.OnboardingComplete) << c.content;
    EXPECT_EQ(p->Email, c.want.Email) << c.content;
    if (c.warns) {
      // regex_match has to cover the whole text, so this also proves that one warning line was
      // written and nothing else.
      EXPECT_TRUE(std::regex_match(
          err, std::regex("\\d{4}/\\d{2}/\\d{2} \\d{2}:\\d{2}:\\d{2} prefs: warning: malformed "
                          "prefs\\.json \\(.+\\) \u2014 using defaults\n")))
          << err;
    } else {
      EXPECT_EQ(err, "") << c.content;
    }
    EXPECT_EQ(ReadFile(file()), c.content) << "the file stays as it is";
  }
}

// The recordings preferences are written only when they differ from the defaults.
TEST_F(PrefsTest, RecordingsPreferences) {
  Prefs p{false, true, ""};
  p.KeepRecordings = true;
  p.MinFreeGiB = 0.5;
  p.ShowClicks = false;
  ASSERT_TRUE(Save(p));
  EXPECT_EQ(ReadFile(file()),
            "{\n  \"skipRecordWarning\": false,\n  \"onboardingComplete\": true,\n"
            "  \"keepRecordings\": true,\n  \"minFreeGiB\": 0.5,\n  \"showClicks\": false\n}\n");
  auto back = Load();
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->KeepRecordings);
  EXPECT_EQ(back->MinFreeGiB, 0.5);
  EXPECT_FALSE(back->ShowClicks);
  // Each of these has the wrong type for its key, so Load must fall back to the defaults, which
  // differ from the three values saved above: false, unset and true.
  for (const char* bad : {R"({"keepRecordings":"yes"})", R"({"minFreeGiB":"2"})", R"({"showClicks":1})"}) {
    WriteFile(file(), bad);
    ::testing::internal::CaptureStderr();
    auto d = Load();
    (void)::testing::internal::GetCapturedStderr();
    ASSERT_TRUE(d);
    EXPECT_FALSE(d->KeepRecordings) << bad;
    EXPECT_FALSE(d->MinFreeGiB) << bad;
    EXPECT_TRUE(d->ShowClicks) << bad;
  }
}

// The system-sound switch: off by default and left out of the file; on is remembered.
TEST_F(PrefsTest, TheSystemSoundSwitchIsOffByDefaultAndRemembered) {
  auto fresh = Load();
  ASSERT_TRUE(fresh);
  EXPECT_FALSE(fresh->RecordSystemSound);
  Prefs p{false, true, ""};
  ASSERT_TRUE(Save(p));
  EXPECT_EQ(ReadFile(file()).find("recordSystemSound"), std::string::npos);
  p.RecordSystemSound = true;
  ASSERT_TRUE(Save(p));
  EXPECT_EQ(ReadFile(file()),
            "{\n  \"skipRecordWarning\": false,\n  \"onboardingComplete\": true,\n"
            "  \"recordSystemSound\": true\n}\n");
  auto back = Load();
  ASSERT_TRUE(back);
  EXPECT_TRUE(back->RecordSystemSound);
  // The number 1 is not accepted as true.
  WriteFile(file(), R"({"recordSystemSound":1})");
  ::testing::internal::CaptureStderr();
  auto bad = Load();
  (void)::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(bad);
  EXPECT_FALSE(bad->RecordSystemSound);
}

TEST_F(PrefsTest, FolderErrors) {
  SetDirFunc([]() -> Result<std::string> { return Errorf("no home"); });
  auto loaded = Load();
  ASSERT_FALSE(loaded);
  EXPECT_EQ(loaded.error().Message(), "prefs: cannot locate user config dir: no home");
  auto saved = Save({});
  ASSERT_FALSE(saved);
  EXPECT_EQ(saved.error().Message(), "prefs: cannot locate user config dir: no home");

  // The folder cannot be created: a file stands where a parent should be.
  WriteFile(dir_.path() + "/blocker", "x");
  const std::string blocked = dir_.path() + "/blocker/Tavro";
  // The lambda captures blocked by reference, so the string must outlive the Save below.
  SetDirFunc([&]() -> Result<std::string> { return blocked; });
  saved = Save({});
  ASSERT_FALSE(saved);
  // Only the start is compared; what follows the last colon may differ between systems.
  EXPECT_TRUE(saved.error().Message().starts_with("prefs: cannot create dir " + blocked + ": "))
      << saved.error().Message();
}

TEST_F(PrefsTest, ReadAndRenameFailuresKeepThePreviousState) {
  // prefs.json is a folder: reading fails (not "missing"), and the rename cannot replace it.
  std::filesystem::create_directories(file() + "/occupied");
  auto loaded = Load();
  ASSERT_FALSE(loaded);
  EXPECT_TRUE(loaded.error().Message().starts_with("prefs: read error: ")) << loaded.error().Message();

  // Save gets as far as its temporary file and fails at the rename, so it has to remove that file
  // itself.
  auto saved = Save({true, false, ""});
  ASSERT_FALSE(saved);
  EXPECT_TRUE(saved.error().Message().starts_with("prefs: rename error: ")) << saved.error().Message();
  EXPECT_EQ(entries(), std::vector<std::string>{"prefs.json"});  // temporary file removed
  EXPECT_TRUE(std::filesystem::is_directory(file() + "/occupied"));
}

TEST(PrefsDefaultFolderTest, UsesXdgConfigHome) {
  TempDir dir;
  tavro::testing::ScopedEnv xdg("XDG_CONFIG_HOME", dir.path().c_str());
  ASSERT_TRUE(Save({false, true, "me@example.test"}));
  EXPECT_TRUE(tavro::testing::Exists(dir.path() + "/Tavro/prefs.json"));
  EXPECT_EQ(Load()->Email, "me@example.test");
}

}  // namespace
}  // namespace tavro::prefs
