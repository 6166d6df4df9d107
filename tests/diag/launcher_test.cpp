// Browser discovery and launch: the pure helpers by tables, Launch against stand-in browsers
// (small bash scripts that answer on the DevTools pipe).
#include "diag/launcher.h"

#ifndef _WIN32
#include <signal.h>
#include <sys/stat.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "fake_devtools.h"
#include "support/test_env.h"

namespace tavro::diag {
namespace {
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tavro::testing::ReadFile;
using tavro::testing::ScopedEnv;
using tavro::testing::TempDir;
using tavro::testing::WriteFile;

TEST(Launcher, ExpandHome) {
  ScopedEnv home("HOME", "/home/tester");
  EXPECT_EQ(expandHome("~/Library/Application Support/Tavro/ChromeProfile"),
            "/home/tester/Library/Application Support/Tavro/ChromeProfile");
  EXPECT_EQ(expandHome("~/a/../b/./c/"), "/home/tester/b/c");
  EXPECT_EQ(expandHome("~"), "/home/tester");
  EXPECT_EQ(expandHome("/tmp/~x"), "/tmp/~x");
  EXPECT_EQ(expandHome("rel/path"), "rel/path");
}

TEST(Launcher, OnlyWebAddressesAreApplicationURLs) {
  const std::pair<const char*, bool> cases[] = {
      {"http://127.0.0.1:8080/app?x=1", true},
      {"https://shop.example/", true},
      {"HTTPS://Shop.Example", true},
      {"http://user:pw@127.0.0.1/", true},  // allowed: it never reaches a command line
      {"--renderer-cmd-prefix=/bin/sh -c id", false},
      {"--user-data-dir=/home/x", false},
      {"file:///etc/passwd", false},
      {"javascript:alert(1)", false},
      {"data:text/html,<script>1</script>", false},
      {"chrome://settings", false},
      {"ws://127.0.0.1:9222/", false},
      {"http://", false},
      {"http:/relative", false},
      {"shop.example", false},
      {"", false},
  };
  for (const auto& [url, ok] : cases) {
    auto r = CheckAppURL(url);
    EXPECT_EQ(r.has_value(), ok) << url;
    if (!r) {
      EXPECT_EQ(r.error().Message(), "diag: the application URL must be an http:// or https:// address");
    }
  }
}

TEST(Launcher, CandidatesAndSearch) {
  {
    ScopedEnv a("ProgramFiles", nullptr), b("ProgramFiles(x86)", nullptr),
        c("LOCALAPPDATA", nullptr), o("TAVRO_BROWSER_PATH", nullptr);
    const auto list = buildBrowserCandidates();
    EXPECT_EQ(list.size(), 4u + 7u);  // macOS paths, then the Linux ones
    EXPECT_EQ(list[0], "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome");
    EXPECT_EQ(list[4], "/usr/bin/google-chrome-stable");
    auto r = findBrowserWithExists(list, [](const std::string&) { return false; });
    EXPECT_EQ(r.error().Message(), "diag: no Chromium-family browser found; checked 11 candidates");
  }
  {
    ScopedEnv a("ProgramFiles", "C:\\PF"), b("ProgramFiles(x86)", "C:\\PF86"),
        c("LOCALAPPDATA", "C:\\LA"), o("TAVRO_BROWSER_PATH", "/opt/dev/chromium");
    const auto list = buildBrowserCandidates();
    ASSERT_EQ(list.size(), 1u + 4u + 6u + 7u);
    EXPECT_EQ(list[0], "/opt/dev/chromium");
    EXPECT_EQ(list[5], R"(C:\PF\Google\Chrome\Application\chrome.exe)");
    EXPECT_EQ(list[8], R"(C:\PF86\Microsoft\Edge\Application\msedge.exe)");  // 32-bit first
    EXPECT_EQ(list[9], R"(C:\PF\Microsoft\Edge\Application\msedge.exe)");
    EXPECT_EQ(list[10], R"(C:\LA\Chromium\Application\chrome.exe)");
  }
  TempDir dir;
  std::filesystem::create_directory(dir.path() + "/chrome-dir");
  WriteFile(dir.path() + "/chrome-file", "");
  auto found = findBrowserWithExists(
      {dir.path() + "/missing", dir.path() + "/chrome-dir", dir.path() + "/chrome-file"},
      defaultExists);
  ASSERT_TRUE(found);
  EXPECT_EQ(*found, dir.path() + "/chrome-file");
}

TEST(Launcher, PickPageTarget) {
  EXPECT_EQ(*pickPageTarget({{"service_worker", "x", "W"}, {"page", "about:blank", ""}, {"page", "about:blank", "P"}}), "P");
  EXPECT_EQ(pickPageTarget({{"iframe", "", "I"}, {"browser", "", "B"}}).error().Message(),
            "diag: no page target in 2 targets");
}

#ifndef _WIN32
// The Windows stand-in is a program of its own (tests/windows/launcher_windows_test.cpp).
// A stand-in browser: a bash script in its own folder, run through Launch. It records its
// arguments and descriptors, and `answer` speaks DevTools on descriptors 3 and 4 (one
// NUL-ended JSON text per message): a page target T1, attached as session S1.
class StandIn : public ::testing::Test {
 protected:
  static constexpr const char* kAnswer = R"SH(
answer() {
  while IFS= read -r -d '' msg <&3; do
    [[ $msg =~ \"id\":([0-9]+) ]] || continue
    id=${BASH_REMATCH[1]}
    printf '%s\n' "$msg" >> "$DIR/commands"
    case $msg in
      *Target.getTargets*) printf '{"method":"Target.targetCreated","params":{}}\0{"id":%s,"result":{"targetInfos":[{"targetId":"W","type":"worker"},{"targetId":"T1","type":"page","url":"about:blank"}]}}\0' "$id" >&4 ;;
      *Target.attachToTarget*) printf '{"id":%s,"result":{"sessionId":"S1"}}\0{"method":"Target.attachedToTarget","params":{"sessionId":"S1"}}\0' "$id" >&4 ;;
    esac
  done
}
)SH";
  std::string script(const std::string& body) {
    const std::string path = dir.path() + "/browser.sh";
    WriteFile(path,
              "#!/bin/bash\nDIR='" + dir.path() + "'\n"
              "for a in \"$@\"; do printf '%s\\n' \"$a\" >> \"$DIR/args\"; done\n"
              "for a in \"$@\"; do case $a in --user-data-dir=*) PROFILE=${a#--user-data-dir=};; esac; done\n"
              "ls /proc/$$/fd > \"$DIR/fds\"\n"
              "ps -o pgid= -p $$ | tr -d ' ' > \"$DIR/pgid\"\n"
              "echo $$ > \"$DIR/pid\"\n" + kAnswer + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  LaunchOptions opts(const std::string& browser) {
    LaunchOptions o;
    o.candidates = {browser};
    o.reapPause = std::chrono::milliseconds(0);
    o.readyDeadline = std::chrono::milliseconds(3000);
    o.pollInterval = std::chrono::milliseconds(20);
    o.discoveryAttempts = 3;
    o.discoveryDelay = std::chrono::milliseconds(10);
    return o;
  }
  // Gone, or a zombie nobody has reaped yet (ours are reaped; a killed grandchild waits
  // for whoever adopted it).
  bool gone(pid_t pid) {
    for (int i = 0; i < 100; ++i) {
      const std::string status = tavro::testing::Exists("/proc/" + std::to_string(pid) + "/status")
                                     ? ReadFile("/proc/" + std::to_string(pid) + "/status")
                                     : "";
      if (::kill(pid, 0) != 0 || status.find("State:\tZ") != std::string::npos) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }
  pid_t pid() { return std::stoi(ReadFile(dir.path() + "/pid")); }

  TempDir dir;
  std::string profile() { return dir.path() + "/parent/profile"; }
};

TEST_F(StandIn, AttachesOverThePipeWithNoURLOnTheCommandLine) {
  const auto browser = script("answer\n");
  auto r = Launch("http://user:pw@127.0.0.1:1/app?token=SECRET", profile(), opts(browser));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->TargetID, "T1");
  EXPECT_EQ(r->SessionID, "S1");
  EXPECT_EQ(r->ProfileDir, profile());
  ASSERT_TRUE(r->Pipe);
  // Exactly these arguments: a pipe, no port, nothing after "--" but a blank page.
  EXPECT_EQ(ReadFile(dir.path() + "/args"),
            "--remote-debugging-pipe\n--user-data-dir=" + profile() +
                "\n--no-first-run\n--no-default-browser-check\n--\nabout:blank\n");
  // The standard streams, the two pipe ends and bash's own descriptor for `ls`: nothing else
  // of this process.
  EXPECT_EQ(ReadFile(dir.path() + "/fds"), "0\n1\n2\n255\n3\n4\n");
  EXPECT_EQ(std::stoi(ReadFile(dir.path() + "/pgid")), pid()) << "not in a group of its own";
  struct stat st {};
  ASSERT_EQ(::stat(profile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);

  // The client takes over the pipe where Launch left it (an event already read stays).
  CDPClient client(r->Pipe);
  ASSERT_TRUE(client.Connect(r->SessionID, nullptr));
  client.Close();
  ASSERT_TRUE(r->Cmd->Kill());
  EXPECT_TRUE(r->Cmd->Wait());
}

TEST_F(StandIn, RefusesAnythingButAWebAddressAndStartsNothing) {
  const auto browser = script("answer\n");
  for (const char* url : {"--renderer-cmd-prefix=/bin/touch /tmp/tavro-pwned", "file:///etc/passwd"}) {
    auto r = Launch(url, profile(), opts(browser));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Message(), "diag: the application URL must be an http:// or https:// address");
  }
  EXPECT_FALSE(tavro::testing::Exists(dir.path() + "/args"));
}

TEST_F(StandIn, ExitsAtOnceWithItsStderrTail) {
  const auto browser = script(
      "i=0; while [ $i -lt 40 ]; do echo \"noise line $i\" >&2; i=$((i+1)); done\n"
      "echo 'Opening in existing browser session.' >&2\nexit 21\n");
  auto o = opts(browser);
  o.readyDeadline = std::chrono::seconds(30);
  auto r = Launch("http://127.0.0.1:1/app", profile(), o);
  ASSERT_FALSE(r);
  // Noticed when it went: at the deadline the error would say "not ready within 30s".
  const std::string msg = r.error().Message();
  EXPECT_THAT(msg, StartsWith("diag: browser exited before DevTools was ready; stderr: "));
  EXPECT_THAT(msg, EndsWith("Opening in existing browser session.\n"));
  EXPECT_EQ(msg.size(), std::string("diag: browser exited before DevTools was ready; stderr: ").size() + 400);
}

TEST_F(StandIn, SilentPastTheDeadlineIsKilledWithItsGroup) {
  // Stale lock files are cleared before the start.
  std::filesystem::create_directories(profile());
  WriteFile(profile() + "/SingletonLock", "");
  const auto browser = script("echo 'starting up' >&2\nsleep 60 &\necho $! > \"$DIR/child\"\nwait\n");
  auto o = opts(browser);
  o.readyDeadline = std::chrono::milliseconds(400);
  auto r = Launch("http://127.0.0.1:1/", profile(), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "diag: DevTools not ready within 400ms; stderr: starting up\n");
  EXPECT_TRUE(gone(pid()));
  EXPECT_TRUE(gone(std::stoi(ReadFile(dir.path() + "/child")))) << "the browser's child outlived it";
  EXPECT_FALSE(tavro::testing::Exists(profile() + "/SingletonLock"));
}

TEST_F(StandIn, NoPageTargetEndsTheBrowser) {
  const auto browser = script(R"SH(
while IFS= read -r -d '' msg <&3; do
  [[ $msg =~ \"id\":([0-9]+) ]] && printf '{"id":%s,"result":{"targetInfos":[{"targetId":"B","type":"browser"}]}}\0' "${BASH_REMATCH[1]}" >&4
done
)SH");
  auto r = Launch("http://127.0.0.1:1/", profile(), opts(browser));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "diag: endpoint discovery failed after 3 attempts: diag: no page target in 1 targets");
  EXPECT_TRUE(gone(pid()));
  EXPECT_TRUE(tavro::testing::Exists(profile()));
}

// A browser that stops reading its commands (it closes its end of the pipe, as one does
// on its way out) makes the next command fail with an error, not SIGPIPE for this program.
TEST_F(StandIn, ABrowserThatStopsReadingEndsTheLaunchWithoutSIGPIPE) {
  const auto browser = script(R"SH(
IFS= read -r -d '' msg <&3
[[ $msg =~ \"id\":([0-9]+) ]]
exec 3<&-
printf '{"id":%s,"result":{"targetInfos":[]}}\0' "${BASH_REMATCH[1]}" >&4
sleep 60
)SH");
  auto r = Launch("http://127.0.0.1:1/", profile(), opts(browser));
  ASSERT_FALSE(r);
  EXPECT_THAT(r.error().Message(), StartsWith("diag: browser exited before DevTools was ready"));
  EXPECT_TRUE(gone(pid()));
}

TEST_F(StandIn, LaunchErrors) {
  auto o = opts(dir.path() + "/nothing-here");
  EXPECT_EQ(Launch("http://127.0.0.1:1/", profile(), o).error().Message(),
            "diag: no Chromium-family browser found; checked 1 candidates");
  // A profile path below a regular file cannot be created.
  WriteFile(dir.path() + "/file", "");
  auto r = Launch("http://127.0.0.1:1/", dir.path() + "/file/profile", opts(script("exit 0\n")));
  EXPECT_THAT(r.error().Message(), StartsWith("diag: create profile dir: "));
  // No folder given: the default one below the home folder.
  {
    ScopedEnv home("HOME", dir.path().c_str());
    r = Launch("http://127.0.0.1:1/", "", opts(script("exit 3\n")));
    EXPECT_THAT(r.error().Message(), StartsWith("diag: browser exited before DevTools was ready"));
    EXPECT_THAT(ReadFile(dir.path() + "/args"),
                HasSubstr("--user-data-dir=" + dir.path() + "/Library/Application Support/Tavro/ChromeProfile\n"));
  }
  // A file that exists but cannot run.
  WriteFile(dir.path() + "/not-exec", "");
  ::chmod((dir.path() + "/not-exec").c_str(), 0644);
  r = Launch("http://127.0.0.1:1/", profile(), opts(dir.path() + "/not-exec"));
  EXPECT_THAT(r.error().Message(), StartsWith("diag: launch browser: "));
}

#endif  // _WIN32

}  // namespace
}  // namespace tavro::diag
