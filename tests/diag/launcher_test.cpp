// Browser discovery and launch: the pure helpers by tables, Launch against stand-in browsers
// (small shell scripts) and a stand-in target list on loopback.
#include "diag/launcher.h"

#include <signal.h>
#include <sys/stat.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <filesystem>

#include "fake_devtools.h"
#include "support/test_env.h"

namespace tavro::diag {
namespace {
using ::testing::EndsWith;
using ::testing::HasSubstr;
using ::testing::StartsWith;
using tavro::diag::testing::FakeHTTP;
using tavro::testing::ReadFile;
using tavro::testing::ScopedEnv;
using tavro::testing::TempDir;
using tavro::testing::WriteFile;

TEST(Launcher, ParseDevToolsPort) {
  const std::pair<const char*, std::optional<int>> cases[] = {
      {"DevTools listening on ws://127.0.0.1:9222/devtools/browser/ab", 9222},
      {"[123:0:WARNING] x DevTools listening on ws://127.0.0.1:41235", 41235},
      {"DevTools listening on ws://127.0.0.1:/devtools", std::nullopt},
      {"DevTools listening on ws://127.0.0.1:x9222", std::nullopt},
      {"DevTools listening on ws://localhost:9222/", std::nullopt},
      {"", std::nullopt},
  };
  for (const auto& [line, want] : cases) EXPECT_EQ(parseDevToolsPort(line), want) << line;
}

TEST(Launcher, ReadPortFileAndExpandHome) {
  TempDir dir;
  const std::pair<const char*, int> files[] = {
      {"  9222 \n/devtools/browser/abc\n", 9222},
      {"41235", 41235},
      {"port\n9222\n", 0},
      {"\n9222\n", 0},
      {"", 0},
  };
  const std::string path = dir.path() + "/DevToolsActivePort";
  for (const auto& [text, want] : files) {
    WriteFile(path, text);
    EXPECT_EQ(readPortFile(path), want) << text;
  }
  EXPECT_EQ(readPortFile(dir.path() + "/missing"), 0);

  ScopedEnv home("HOME", "/home/tester");
  EXPECT_EQ(expandHome("~/Library/Application Support/Tavro/ChromeProfile"),
            "/home/tester/Library/Application Support/Tavro/ChromeProfile");
  EXPECT_EQ(expandHome("~/a/../b/./c/"), "/home/tester/b/c");
  EXPECT_EQ(expandHome("~"), "/home/tester");
  EXPECT_EQ(expandHome("/tmp/~x"), "/tmp/~x");
  EXPECT_EQ(expandHome("rel/path"), "rel/path");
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

TEST(Launcher, DiscoveryAnswers) {
  struct Case {
    int status;
    std::string body;
    std::string want;  // the URL, or the error text
  } cases[] = {
      {200,
       R"([{"type":"service_worker","webSocketDebuggerUrl":"ws://a"},{"type":"page","url":"x"},)"
       R"({"type":"page","url":"about:blank","webSocketDebuggerUrl":"ws://127.0.0.1:1/devtools/page/P","extra":1}])",
       "ws://127.0.0.1:1/devtools/page/P"},
      {200, R"([{"type":"iframe","webSocketDebuggerUrl":"ws://b"},{"type":"page"}])",
       "diag: no page target with webSocketDebuggerUrl in 2 targets"},
      {200, "[]", "diag: no page target with webSocketDebuggerUrl in 0 targets"},
      {500, "[]", "diag: /json/list returned HTTP 500"},
      {200, "{}", "diag: /json/list decode: "},
      {200, "[{\"type\":3}]", "diag: /json/list decode: "},
      {200, "not json", "diag: /json/list decode: "},
  };
  for (const auto& c : cases) {
    int calls = 0;
    HTTPGetFunc get = [&](const std::string& url) -> Result<HTTPResponse> {
      ++calls;
      EXPECT_EQ(url, "http://127.0.0.1:9333/json/list");
      return HTTPResponse{c.status, c.body};
    };
    auto r = discoverPageWSURLWithClientAndRetries(9333, get, 3, std::chrono::milliseconds(0));
    if (c.want.starts_with("ws://")) {
      ASSERT_TRUE(r) << r.error().Message();
      EXPECT_EQ(*r, c.want);
      EXPECT_EQ(calls, 1);
    } else {
      ASSERT_FALSE(r);
      EXPECT_THAT(r.error().Message(),
                  StartsWith("diag: endpoint discovery failed after 3 attempts: " + c.want));
      EXPECT_EQ(calls, 3);
    }
  }
  // A transport error comes back unchanged inside the final error; the real client too.
  auto r = discoverPageWSURLWithClientAndRetries(1, defaultHTTPGet, 2, std::chrono::milliseconds(1));
  EXPECT_THAT(r.error().Message(), StartsWith("diag: endpoint discovery failed after 2 attempts: Get "));
  FakeHTTP list([](const std::string& target) -> FakeHTTP::Answer {
    if (target != "/json/list") return {404, ""};
    return {200, R"([{"type":"page","webSocketDebuggerUrl":"ws://127.0.0.1:5/devtools/page/Q"}])"};
  });
  auto ok = discoverPageWSURLWithClientAndRetries(list.Port(), defaultHTTPGet, 1, {});
  ASSERT_TRUE(ok) << ok.error().Message();
  EXPECT_EQ(*ok, "ws://127.0.0.1:5/devtools/page/Q");
}

// A stand-in browser: a shell script in its own folder, run through Launch.
class StandIn : public ::testing::Test {
 protected:
  std::string script(const std::string& body) {
    const std::string path = dir.path() + "/browser.sh";
    WriteFile(path,
              "#!/bin/sh\n"
              "for a in \"$@\"; do printf '%s\\n' \"$a\" >> '" + dir.path() + "/args'; done\n"
              "for a in \"$@\"; do case $a in --user-data-dir=*) PROFILE=${a#--user-data-dir=};; esac; done\n"
              "echo $$ > '" + dir.path() + "/pid'\n" + body);
    ::chmod(path.c_str(), 0755);
    return path;
  }
  LaunchOptions opts(const std::string& browser) {
    LaunchOptions o;
    o.candidates = {browser};
    o.reapPause = std::chrono::milliseconds(0);
    o.portDeadline = std::chrono::milliseconds(1500);
    o.pollInterval = std::chrono::milliseconds(20);
    o.discoveryAttempts = 3;
    o.discoveryDelay = std::chrono::milliseconds(10);
    return o;
  }
  bool gone(pid_t pid) { return ::kill(pid, 0) != 0; }
  pid_t pid() { return std::stoi(ReadFile(dir.path() + "/pid")); }

  TempDir dir;
  std::string profile() { return dir.path() + "/parent/profile"; }
};

TEST_F(StandIn, ExitsAtOnceWithItsStderrTail) {
  const auto browser = script(
      "i=0; while [ $i -lt 40 ]; do echo \"noise line $i\" >&2; i=$((i+1)); done\n"
      "echo 'Opening in existing browser session.' >&2\nexit 21\n");
  auto o = opts(browser);
  o.portDeadline = std::chrono::seconds(30);
  const auto t0 = std::chrono::steady_clock::now();
  auto r = Launch("http://127.0.0.1:1/app", profile(), o);
  ASSERT_FALSE(r);
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(5));
  const std::string msg = r.error().Message();
  EXPECT_THAT(msg, StartsWith("diag: browser exited before debug port ready; stderr: "));
  EXPECT_THAT(msg, EndsWith("Opening in existing browser session.\n"));
  EXPECT_EQ(msg.size(), std::string("diag: browser exited before debug port ready; stderr: ").size() + 400);
  // Exactly the five arguments, the URL last; the profile folder owner-only.
  EXPECT_EQ(ReadFile(dir.path() + "/args"),
            "--remote-debugging-port=0\n--user-data-dir=" + profile() +
                "\n--no-first-run\n--no-default-browser-check\nhttp://127.0.0.1:1/app\n");
  struct stat st {};
  ASSERT_EQ(::stat(profile().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
}

TEST_F(StandIn, NoPortByTheDeadlineKillsTheBrowser) {
  // Stale lock files and an old port file are cleared before the start.
  std::filesystem::create_directories(profile());
  WriteFile(profile() + "/SingletonLock", "");
  WriteFile(profile() + "/DevToolsActivePort", "9\n");
  const auto browser = script("echo 'starting up' >&2\nexec sleep 60\n");
  auto o = opts(browser);
  o.portDeadline = std::chrono::milliseconds(400);
  auto r = Launch("http://127.0.0.1:1/", profile(), o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(), "diag: debug port not ready within 400ms; stderr: starting up\n");
  EXPECT_TRUE(gone(pid()));
  EXPECT_FALSE(tavro::testing::Exists(profile() + "/SingletonLock"));
}

TEST_F(StandIn, PortFromStderrAfterAnOverlongLine) {
  FakeHTTP list([](const std::string&) -> FakeHTTP::Answer {
    return {200, R"([{"type":"page","webSocketDebuggerUrl":"ws://127.0.0.1:7/devtools/page/S"}])"};
  });
  ScopedEnv port("FAKE_PORT", std::to_string(list.Port()).c_str());
  const auto browser = script(
      "head -c 200000 /dev/zero | tr '\\0' x >&2\necho >&2\n"
      "echo \"DevTools listening on ws://127.0.0.1:$FAKE_PORT/devtools/browser/b\" >&2\n"
      "exec sleep 60\n");
  auto r = Launch("http://127.0.0.1:1/", profile(), opts(browser));
  ASSERT_TRUE(r) << r.error().Message();
  EXPECT_EQ(r->Port, list.Port());
  EXPECT_EQ(r->WSURL, "ws://127.0.0.1:7/devtools/page/S");
  EXPECT_EQ(r->ProfileDir, profile());
  EXPECT_FALSE(r->Cmd->TryWait());
  ASSERT_TRUE(r->Cmd->Kill());
}

TEST_F(StandIn, PortFromFileAndNoPageTargetEndsTheBrowser) {
  FakeHTTP list([](const std::string&) -> FakeHTTP::Answer {
    return {200, R"([{"type":"browser","webSocketDebuggerUrl":"ws://x"}])"};
  });
  ScopedEnv port("FAKE_PORT", std::to_string(list.Port()).c_str());
  const auto browser = script(
      "sleep 0.1\nprintf ' %s \\n/devtools/browser/b\\n' \"$FAKE_PORT\" > \"$PROFILE/DevToolsActivePort\"\n"
      "exec sleep 60\n");
  auto r = Launch("http://127.0.0.1:1/", profile(), opts(browser));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Message(),
            "diag: endpoint discovery failed after 3 attempts: diag: no page target with "
            "webSocketDebuggerUrl in 1 targets");
  EXPECT_TRUE(gone(pid()));
  EXPECT_TRUE(tavro::testing::Exists(profile()));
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
    EXPECT_THAT(r.error().Message(), StartsWith("diag: browser exited before debug port ready"));
    EXPECT_THAT(ReadFile(dir.path() + "/args"),
                HasSubstr("--user-data-dir=" + dir.path() + "/Library/Application Support/Tavro/ChromeProfile\n"));
  }
  // A file that exists but cannot run.
  WriteFile(dir.path() + "/not-exec", "");
  ::chmod((dir.path() + "/not-exec").c_str(), 0644);
  r = Launch("http://127.0.0.1:1/", profile(), opts(dir.path() + "/not-exec"));
  EXPECT_THAT(r.error().Message(), StartsWith("diag: launch browser: "));
}

}  // namespace
}  // namespace tavro::diag
