// Launch on Windows against win_browser, a stand-in browser program that speaks DevTools on
// its descriptors 3 and 4: the Linux launcher's stand-in cases, with the Windows forms of
// what they check (the descriptor table, the job, the profile folder's DACL).
#include <windows.h>
#include <aclapi.h>
#include <sddl.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <thread>

#include "base/wide.h"
#include "diag/cdp_client.h"
#include "diag/launcher.h"
#include "support/test_env.h"
#include "win_test_util.h"

namespace tavro::diag {
namespace {
using tavro::testing::Exists;
using tavro::testing::ProcessAlive;
using tavro::testing::ProcessGone;
using tavro::testing::ReadFile;
using tavro::testing::ScopedEnv;
using tavro::testing::TempDir;
using tavro::testing::WriteFile;
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;

const std::string kBrowser = WIN_BROWSER;

std::string mySid() {
  HANDLE token = nullptr;
  ::OpenProcessToken(::GetCurrentProcess(), TOKEN_QUERY, &token);
  char buf[256];
  DWORD size = 0;
  ::GetTokenInformation(token, TokenUser, buf, sizeof buf, &size);
  ::CloseHandle(token);
  LPWSTR text = nullptr;
  ::ConvertSidToStringSidW(reinterpret_cast<TOKEN_USER*>(buf)->User.Sid, &text);
  std::string sid = Narrow(text);
  ::LocalFree(text);
  return sid;
}

// Whether the folder's DACL lets in no one but this user (and the system, which wine names in
// every DACL it reports). Wine 8 stores no DACL: it maps the one given at creation to the
// Unix mode and reports what that mode allows, so this is what can be seen of it here.
bool onlyThisUser(const std::string& path) {
  PACL dacl = nullptr;
  PSECURITY_DESCRIPTOR sd = nullptr;
  if (::GetNamedSecurityInfoW(Widen(path).c_str(), SE_FILE_OBJECT, DACL_SECURITY_INFORMATION, nullptr, nullptr, &dacl,
                              nullptr, &sd) != ERROR_SUCCESS) {
    return false;
  }
  bool mine = false, others = dacl == nullptr;  // a null DACL lets everyone in
  for (DWORD i = 0; dacl != nullptr && i < dacl->AceCount; ++i) {
    void* ace = nullptr;
    if (!::GetAce(dacl, i, &ace) || static_cast<ACE_HEADER*>(ace)->AceType != ACCESS_ALLOWED_ACE_TYPE) continue;
    LPWSTR text = nullptr;
    ::ConvertSidToStringSidW(&static_cast<ACCESS_ALLOWED_ACE*>(ace)->SidStart, &text);
    const std::string sid = text != nullptr ? Narrow(text) : "";
    ::LocalFree(text);
    if (sid == mySid()) {
      mine = true;
    } else if (sid != "S-1-5-18") {
      others = true;
    }
  }
  ::LocalFree(sd);
  return mine && !others;
}

class WindowsLauncher : public ::testing::Test {
 protected:
  LaunchOptions opts(const std::string& browser = kBrowser) {
    LaunchOptions o;
    o.candidates = {browser};
    o.reapPause = std::chrono::milliseconds(0);
    o.readyDeadline = std::chrono::milliseconds(10000);  // a wine start can be slow
    o.pollInterval = std::chrono::milliseconds(20);
    o.discoveryAttempts = 3;
    o.discoveryDelay = std::chrono::milliseconds(10);
    return o;
  }
  DWORD pid() { return static_cast<DWORD>(std::stoul(ReadFile(dir.path() + "\\pid"))); }
  std::string profile() { return dir.path() + "\\parent\\profile"; }
  // Waits for a record the stand-in writes, for up to 20 s.
  std::string record(const std::string& name) {
    for (int i = 0; i < 1000 && !Exists(dir.path() + "\\" + name); ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return Exists(dir.path() + "\\" + name) ? ReadFile(dir.path() + "\\" + name) : "";
  }

  TempDir dir;
  ScopedEnv where{"TAVRO_STAND_IN_DIR", dir.path().c_str()};
};

TEST_F(WindowsLauncher, AttachesOverThePipeWithNoURLOnTheCommandLine) {
  ScopedEnv mode("TAVRO_STAND_IN_MODE", "answer");
  auto r = Launch("http://user:pw@127.0.0.1:1/app?token=SECRET", profile(), opts());
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->TargetID, "T1");
  EXPECT_EQ(r->SessionID, "S1");
  EXPECT_EQ(r->ProfileDir, profile());
  EXPECT_EQ(ReadFile(dir.path() + "\\args"), "--remote-debugging-pipe\n--user-data-dir=" + profile() +
                                                 "\n--no-first-run\n--no-default-browser-check\n--\nabout:blank\n");
  // The standard streams and the two pipe ends: the C run time's table holds nothing else.
  EXPECT_EQ(ReadFile(dir.path() + "\\fds"), "0\n1\n2\n3\n4\n");
  EXPECT_TRUE(onlyThisUser(profile()));
  EXPECT_FALSE(onlyThisUser(dir.path()));  // the check tells a folder open to others

  // The client takes over the pipe where Launch left it.
  CDPClient client(r->Pipe);
  ASSERT_TRUE(client.Connect(r->SessionID, nullptr));
  client.Close();
  ASSERT_TRUE(r->Cmd->Kill());
  EXPECT_TRUE(r->Cmd->Wait());
  EXPECT_TRUE(ProcessGone(pid()));
}

TEST_F(WindowsLauncher, RefusesAnythingButAWebAddressAndStartsNothing) {
  ScopedEnv mode("TAVRO_STAND_IN_MODE", "answer");
  for (const char* url : {"--renderer-cmd-prefix=cmd /c calc", "file:///C:/Windows/win.ini"}) {
    auto r = Launch(url, profile(), opts());
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "diag: the application URL must be an http:// or https:// address");
  }
  EXPECT_FALSE(Exists(dir.path() + "\\args"));
}

TEST_F(WindowsLauncher, ExitsAtOnceWithItsStderrTail) {
  ScopedEnv mode("TAVRO_STAND_IN_MODE", "noise");
  auto o = opts();
  o.readyDeadline = std::chrono::seconds(60);
  auto r = Launch("http://127.0.0.1:1/app", profile(), o);
  ASSERT_FALSE(r);
  const std::string msg = r.error().Message();
  EXPECT_THAT(msg, StartsWith("diag: browser exited before DevTools was ready; stderr: "));
  EXPECT_THAT(msg, EndsWith("Opening in existing browser session.\n"));
  EXPECT_EQ(msg.size(), std::string("diag: browser exited before DevTools was ready; stderr: ").size() + 400);
}

TEST_F(WindowsLauncher, SilentPastTheDeadlineIsKilledWithItsChildren) {
  ScopedEnv mode("TAVRO_STAND_IN_MODE", "silent");
  std::filesystem::create_directories(Widen(profile()));
  WriteFile(profile() + "\\SingletonLock", "");  // cleared before the start
  auto o = opts();
  o.readyDeadline = std::chrono::milliseconds(1500);
  auto r = Launch("http://127.0.0.1:1/", profile(), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "diag: DevTools not ready within 1.5s; stderr: starting up\n");
  EXPECT_TRUE(ProcessGone(pid()));
  const std::string child = record("child");
  ASSERT_FALSE(child.empty()) << "the stand-in started no child";
  EXPECT_TRUE(ProcessGone(static_cast<DWORD>(std::stoul(child)))) << "the browser's child outlived it";
  EXPECT_FALSE(Exists(profile() + "\\SingletonLock"));
}

TEST_F(WindowsLauncher, NoPageTargetEndsTheBrowser) {
  ScopedEnv mode("TAVRO_STAND_IN_MODE", "no-page");
  auto r = Launch("http://127.0.0.1:1/", profile(), opts());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "diag: endpoint discovery failed after 3 attempts: diag: no page target in 1 targets");
  EXPECT_TRUE(ProcessGone(pid()));
  EXPECT_TRUE(Exists(profile()));
}

// A browser on its way out that has closed its end of the commands ends the launch at once.
TEST_F(WindowsLauncher, ABrowserThatStopsReadingEndsTheLaunch) {
  ScopedEnv mode("TAVRO_STAND_IN_MODE", "deaf");
  auto r = Launch("http://127.0.0.1:1/", profile(), opts());
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("diag: browser exited before DevTools was ready"));
  EXPECT_TRUE(ProcessGone(pid()));
}

TEST_F(WindowsLauncher, LaunchErrors) {
  EXPECT_EQ(Launch("http://127.0.0.1:1/", profile(), opts(dir.path() + "\\nothing-here.exe")).error().Message(),
            "diag: no Chromium-family browser found; checked 1 candidates");
  // A profile path below a regular file cannot be created.
  WriteFile(dir.path() + "\\file", "");
  ScopedEnv mode("TAVRO_STAND_IN_MODE", "exit3");
  auto r = Launch("http://127.0.0.1:1/", dir.path() + "\\file\\profile", opts());
  EXPECT_THAT(r.error().Message(), StartsWith("diag: create profile dir: "));
  // No folder given: the default one below the home folder.
  {
    ScopedEnv home("HOME", dir.path().c_str());
    r = Launch("http://127.0.0.1:1/", "", opts());
    EXPECT_THAT(r.error().Message(), StartsWith("diag: browser exited before DevTools was ready"));
    EXPECT_THAT(record("args"),
                HasSubstr("--user-data-dir=" + dir.path() + "\\Library\\Application Support\\Tavro\\ChromeProfile\n"));
  }
  // A file that exists but is no program.
  WriteFile(dir.path() + "\\not-a-program.exe", "text");
  r = Launch("http://127.0.0.1:1/", profile(), opts(dir.path() + "\\not-a-program.exe"));
  EXPECT_THAT(r.error().Message(), StartsWith("diag: launch browser: "));
}

TEST(WindowsLauncherHome, ExpandHomeUsesHomeThenTheProfileFolder) {
  {
    ScopedEnv home("HOME", "C:\\Users\\tester");
    EXPECT_EQ(expandHome("~/Library/Application Support/Tavro/ChromeProfile"),
              "C:\\Users\\tester\\Library\\Application Support\\Tavro\\ChromeProfile");
    EXPECT_EQ(expandHome("~/a/../b/./c/"), "C:\\Users\\tester\\b\\c");
    EXPECT_EQ(expandHome("C:\\x\\~y"), "C:\\x\\~y");
  }
  ScopedEnv home("HOME", nullptr);
  ScopedEnv profile("USERPROFILE", "D:\\Profiles\\t");
  EXPECT_EQ(expandHome("~/p"), "D:\\Profiles\\t\\p");
}

}  // namespace
}  // namespace tavro::diag
