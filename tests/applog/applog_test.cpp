#include "applog/applog.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <regex>
#include <set>
#include <sstream>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "platform/folders.h"
#include "support/test_env.h"

namespace tavro::applog {
namespace {

using tavro::testing::ReadFile;
using tavro::testing::ScopedEnv;
using tavro::testing::TempDir;
using tavro::testing::WriteFile;

std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  std::istringstream in(text);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// Runs body in a forked child whose standard error goes to the returned file's content.
// The log's destination is process-wide, so each scenario needs a process of its own.
std::string inChild(const std::string& stderrPath, const std::function<void()>& body) {
  const pid_t pid = fork();
  if (pid == 0) {
    const int fd = ::open(stderrPath.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    ::dup2(fd, STDERR_FILENO);
    body();
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  return ReadFile(stderrPath);
}

const std::regex kLine(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[tavro\] .*)");

TEST(AppLogTest, LinesGoToStderrAndFileOnlyAfterInit) {
  TempDir dir;
  ScopedEnv local("LOCALAPPDATA", dir.path().c_str());
  const std::string err = inChild(dir.path() + "/stderr", [] {
    Printf("before {}", "init");
    Init();
    Printf("multi\nline {}", 2);
    Printf("after");
  });
  const std::string file = ReadFile(dir.path() + "/Tavro/Logs/tavro-desktop.log");
  EXPECT_NE(err.find("[tavro] before init\n"), std::string::npos);
  EXPECT_EQ(file.find("before init"), std::string::npos);
  // A message with a line feed is written as given, with one line feed appended.
  const auto fl = lines(file);
  ASSERT_EQ(fl.size(), 3u);
  EXPECT_TRUE(std::regex_match(fl[0], std::regex(R"(\d{4}-\d{2}-\d{2} \d{2}:\d{2}:\d{2} \[tavro\] multi)")));
  EXPECT_EQ(fl[1], "line 2");
  EXPECT_TRUE(std::regex_match(fl[2], kLine));
  EXPECT_TRUE(file.ends_with(" [tavro] after\n"));
  struct stat st {};
  ASSERT_EQ(::stat((dir.path() + "/Tavro/Logs/tavro-desktop.log").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// The log holds paths and error texts: owner-only whatever the umask, also when an older
// version left it readable to others.
TEST(AppLogTest, TheFileIsOwnerOnlyEvenWithALaxUmask) {
  for (const bool existing : {false, true}) {
    SCOPED_TRACE(existing ? "existing 0644 file" : "new file");
    TempDir dir;
    ScopedEnv local("LOCALAPPDATA", dir.path().c_str());
    const std::string path = dir.path() + "/Tavro/Logs/tavro-desktop.log";
    if (existing) {
      ASSERT_TRUE(platform::MakeDirs(dir.path() + "/Tavro/Logs", 0755));
      WriteFile(path, "earlier run\n");
      ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    }
    inChild(dir.path() + "/stderr", [] {
      ::umask(0);
      Init();
      Printf("hello");
    });
    struct stat st {};
    ASSERT_EQ(::stat(path.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_TRUE(ReadFile(path).starts_with(existing ? "earlier run\n" : ""));
    EXPECT_TRUE(ReadFile(path).ends_with("[tavro] hello\n"));
  }
}

// Past the limit the file moves to ".1", replacing the one before, and a new one begins: the
// two files together hold the latest lines in order, each at most the limit.
TEST(AppLogTest, RotatesAtTheLimitKeepingOneOldFile) {
  TempDir dir;
  ScopedEnv local("LOCALAPPDATA", dir.path().c_str());
  const std::string logs = dir.path() + "/Tavro/Logs";
  ASSERT_TRUE(platform::MakeDirs(logs, 0755));
  // A file from earlier runs already near the limit, and an old one from before that.
  WriteFile(logs + "/tavro-desktop.log", std::string(kRotateSize - 100, 'o') + "\n");
  WriteFile(logs + "/tavro-desktop.log.1", "stale\n");
  const int lineCount = static_cast<int>(2 * kRotateSize / 1000) + 500;  // two rotations
  inChild(dir.path() + "/stderr", [lineCount] {
    ::umask(0);
    Init();
    for (int i = 0; i < lineCount; ++i) Printf("n{} {}", i, std::string(960, 'z'));
  });
  std::set<std::string> files;
  for (const auto& e : std::filesystem::directory_iterator(logs)) {
    files.insert(e.path().filename().string());
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << e.path();
    EXPECT_LE(static_cast<std::size_t>(st.st_size), kRotateSize) << e.path();
  }
  EXPECT_EQ(files, (std::set<std::string>{"tavro-desktop.log", "tavro-desktop.log.1"}));
  const std::regex form(R"(.* \[tavro\] n(\d+) z{960})");
  std::vector<int> numbers;
  for (const char* name : {"/tavro-desktop.log.1", "/tavro-desktop.log"}) {
    for (const auto& l : lines(ReadFile(logs + name))) {
      std::smatch m;
      ASSERT_TRUE(std::regex_match(l, m, form)) << name << ": " << l.substr(0, 80);
      numbers.push_back(std::stoi(m[1]));
    }
  }
  ASSERT_FALSE(numbers.empty());
  EXPECT_EQ(numbers.back(), lineCount - 1);
  EXPECT_GT(numbers.front(), 0);  // the oldest lines went with the file before
  for (std::size_t i = 1; i < numbers.size(); ++i) ASSERT_EQ(numbers[i], numbers[i - 1] + 1);
  EXPECT_GT(numbers.size() * 1000, kRotateSize);  // more than one file's worth is kept
}

// A message of any size (an answer's whole body in an error text) makes one short line, in
// the file and on standard error, cut at a character.
TEST(AppLogTest, ALongMessageIsCutWithAMarker) {
  TempDir dir;
  ScopedEnv local("LOCALAPPDATA", dir.path().c_str());
  std::string body = "backend: HTTP 500: ";
  while (body.size() < (1u << 20)) body += "é<html>";
  const std::string err = inChild(dir.path() + "/stderr", [&body] {
    Init();
    Printf("{}", body);
    Printf("next");
  });
  const std::string marker(kTruncatedMarker);
  for (const std::string& text : {ReadFile(dir.path() + "/Tavro/Logs/tavro-desktop.log"), err}) {
    const auto tl = lines(text);
    ASSERT_EQ(tl.size(), 2u);
    EXPECT_TRUE(tl[0].ends_with(marker));
    EXPECT_LE(tl[0].size(), kMessageLimit + 64);
    const std::size_t start = tl[0].find("[tavro] ") + 8;
    const std::string kept = tl[0].substr(start, tl[0].size() - start - marker.size());
    EXPECT_TRUE(body.starts_with(kept));
    EXPECT_GT(kept.size(), kMessageLimit - 8);
    EXPECT_TRUE(tl[1].ends_with("[tavro] next"));
  }
}

TEST(AppLogTest, UnopenableFileLeavesLoggingOnStderr) {
  TempDir dir;
  WriteFile(dir.path() + "/Tavro", "a file where the folder should be");
  ScopedEnv local("LOCALAPPDATA", dir.path().c_str());
  const std::string err = inChild(dir.path() + "/stderr", [] {
    Init();
    Printf("still logging");
  });
  const auto el = lines(err);
  ASSERT_EQ(el.size(), 2u);
  EXPECT_TRUE(std::regex_match(
      el[0], std::regex(R"(.* \[tavro\] applog: cannot open .*/Tavro/Logs/tavro-desktop\.log: .+)")))
      << el[0];
  EXPECT_TRUE(el[1].ends_with("[tavro] still logging"));
}

TEST(AppLogTest, ConcurrentLinesNeverInterleave) {
  TempDir dir;
  ScopedEnv local("LOCALAPPDATA", dir.path().c_str());
  constexpr int kThreads = 8, kPerThread = 300;
  inChild(dir.path() + "/stderr", [] {
    Init();
    std::vector<std::thread> ts;
    for (int t = 0; t < kThreads; ++t) {
      ts.emplace_back([t] {
        const std::string pad(200, static_cast<char>('a' + t));
        for (int i = 0; i < kPerThread; ++i) Printf("t{} {} {}", t, i, pad);
      });
    }
    for (auto& th : ts) th.join();
  });
  const auto fl = lines(ReadFile(dir.path() + "/Tavro/Logs/tavro-desktop.log"));
  ASSERT_EQ(fl.size(), static_cast<std::size_t>(kThreads * kPerThread));
  const std::regex form(R"(.* \[tavro\] t(\d) (\d+) ([a-h])\3{199})");
  for (const auto& l : fl) ASSERT_TRUE(std::regex_match(l, form)) << l;
}

TEST(AppLogTest, LogDirFollowsLocalAppDataThenTheStateFolder) {
  TempDir dir;
  {
    ScopedEnv local("LOCALAPPDATA", dir.path().c_str());
    EXPECT_EQ(LogDir(), dir.path() + "/Tavro/Logs");
  }
  const std::string home = dir.path() + "/home";
  const std::string state = dir.path() + "/state";
  ScopedEnv h("HOME", home.c_str());
  struct Case {
    const char* xdgState;
    std::string want;
  } cases[] = {
      {nullptr, home + "/.local/state/Tavro/Logs"},
      {"", home + "/.local/state/Tavro/Logs"},
      {state.c_str(), state + "/Tavro/Logs"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.xdgState ? c.xdgState : "<unset>");
    ScopedEnv xdg("XDG_STATE_HOME", c.xdgState);
    for (const char* unset : {"", static_cast<const char*>(nullptr)}) {
      ScopedEnv local("LOCALAPPDATA", unset);
      EXPECT_EQ(LogDir(), c.want);
      struct stat st {};
      ASSERT_EQ(::stat(c.want.c_str(), &st), 0);
      EXPECT_TRUE(S_ISDIR(st.st_mode));
    }
  }
}

TEST(AppLogTest, TwoRunsOfTheProgramAppendToOneLog) {
  TempDir dir;
  ScopedEnv local("LOCALAPPDATA", dir.path().c_str());
  ScopedEnv dev("TAVRO_DEV_MODE", "1");
  // Without a display the window cannot open: each run logs its start and the error, then
  // ends with status 1.
  ScopedEnv noX("DISPLAY", nullptr);
  ScopedEnv noWayland("WAYLAND_DISPLAY", nullptr);
  const std::string cmd = std::string(TAVRO_DESKTOP_BIN) + " 2>/dev/null";
  ASSERT_EQ(std::system(cmd.c_str()), 1 << 8);
  ASSERT_EQ(std::system(cmd.c_str()), 1 << 8);
  const auto fl = lines(ReadFile(dir.path() + "/Tavro/Logs/tavro-desktop.log"));
  std::vector<std::size_t> launched, errors;
  for (std::size_t i = 0; i < fl.size(); ++i) {
    if (fl[i].find("[tavro] launched: ") != std::string::npos) launched.push_back(i);
    if (fl[i].find("[tavro] error: ") != std::string::npos) errors.push_back(i);
  }
  ASSERT_EQ(launched.size(), 2u);
  ASSERT_EQ(errors.size(), 2u);
  EXPECT_LT(errors[0], launched[1]);
  EXPECT_EQ(launched[0], 0u);
  EXPECT_TRUE(fl[0].ends_with(std::string("launched: ") + TAVRO_DESKTOP_BIN)) << fl[0];
}

}  // namespace
}  // namespace tavro::applog
