// Relaunch in real processes: the program starts a new copy of itself, detached in a
// session of its own and without arguments, and ends with status 0, also when that start
// fails.
#include <gtest/gtest.h>
#include <sys/wait.h>

#include <filesystem>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "child.h"
#include "support/test_env.h"

namespace tavro::shell {
namespace {

using namespace std::chrono_literals;
using testing::After;
using testing::Child;
using testing::Eventually;

struct Start {
  int pid = 0, sid = 0, argc = 0;
  std::string fds;  // the descriptors it started with
};

std::vector<Start> startsIn(const std::string& log) {
  std::vector<Start> out;
  std::istringstream in(tavro::testing::ReadFile(log));
  std::smatch m;
  for (std::string line; std::getline(in, line);) {
    if (std::regex_match(line, m, std::regex(R"(start (\d+) (\d+) (\d+))"))) {
      out.push_back({std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), ""});
    } else if (line.starts_with("fds ") && !out.empty()) {
      out.back().fds = line.substr(4);
    }
  }
  return out;
}

// Runs program with one argument; its wait status.
int runToEnd(const std::string& program, const std::string& arg, const std::string& log, const std::string& err) {
  Child c({program, arg}, {.pipeStdin = false, .pipeStdout = false, .stderrFile = err},
          {"TAVRO_TEST_RELAUNCH_LOG=" + log});
  auto status = c.Wait(After(30s));
  EXPECT_TRUE(status.has_value()) << "the program did not end";
  return status.value_or(-1);
}

TEST(RelaunchTest, StartsADetachedCopyWithoutArgumentsAndExitsZero) {
  tavro::testing::TempDir dir;
  std::string log = dir.path() + "/starts.log";
  int status = runToEnd(RELAUNCH_FIXTURE, "relaunch", log, dir.path() + "/err");
  ASSERT_TRUE(WIFEXITED(status)) << status;  // ended, not killed, although a thread was busy
  EXPECT_EQ(WEXITSTATUS(status), 0);
  std::vector<Start> starts;
  ASSERT_TRUE(Eventually([&] { return (starts = startsIn(log)).size() >= 2; })) << "the copy did not start";
  ASSERT_EQ(starts.size(), 2u);
  EXPECT_EQ(starts[0].argc, 2);
  EXPECT_NE(starts[1].pid, starts[0].pid);
  EXPECT_EQ(starts[1].argc, 1);                 // no arguments
  EXPECT_EQ(starts[1].sid, starts[1].pid);      // a session of its own
  EXPECT_NE(starts[1].sid, starts[0].sid);
}

TEST(RelaunchTest, TheNewCopyGetsOnlyTheStandardStreams) {
  tavro::testing::TempDir dir;
  std::string log = dir.path() + "/starts.log";
  // The program holds a file and a socket without close-on-exec when it relaunches.
  int status = runToEnd(RELAUNCH_FIXTURE, "relaunch", log, dir.path() + "/err");
  ASSERT_TRUE(WIFEXITED(status)) << status;
  std::vector<Start> starts;
  ASSERT_TRUE(Eventually([&] { return (starts = startsIn(log)).size() >= 2 && !starts[1].fds.empty(); }))
      << "the copy did not start";
  EXPECT_EQ(starts[1].fds, "0 1 2");
}

TEST(RelaunchTest, ExitsZeroWhenTheNewCopyCannotStart) {
  tavro::testing::TempDir dir;
  // A copy of the program that removes itself before relaunching.
  std::string program = dir.path() + "/relaunch-copy";
  std::filesystem::copy_file(RELAUNCH_FIXTURE, program);
  std::string log = dir.path() + "/starts.log";
  std::string err = dir.path() + "/err";
  int status = runToEnd(program, "relaunch-deleted", log, err);
  ASSERT_TRUE(WIFEXITED(status)) << status;
  EXPECT_EQ(WEXITSTATUS(status), 0);
  EXPECT_FALSE(std::filesystem::exists(program));
  EXPECT_EQ(startsIn(log).size(), 1u);
  EXPECT_NE(tavro::testing::ReadFile(err).find("relaunch: cannot start"), std::string::npos)
      << tavro::testing::ReadFile(err);
}

}  // namespace
}  // namespace tavro::shell
