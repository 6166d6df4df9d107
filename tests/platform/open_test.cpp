// Opening with the default handler, against a stand-in xdg-open found through PATH.
#include "platform/open.h"

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "support/test_env.h"

namespace tavro::platform {
namespace {

using tavro::testing::ReadFile;
using tavro::testing::ScopedEnv;
using tavro::testing::TempDir;
using tavro::testing::WriteFile;

class OpenTest : public ::testing::Test {
 protected:
  void SetUp() override {
    bin_ = dir_.path() + "/bin";
    ::mkdir(bin_.c_str(), 0755);
    // A stand-in opener that records its arguments, then lingers like a real handler.
    WriteFile(bin_ + "/xdg-open",
              "#!/bin/sh\nprintf '%s\\n' \"$#\" \"$1\" > \"$OPEN_RECORD.tmp\"\n"
              "mv \"$OPEN_RECORD.tmp\" \"$OPEN_RECORD\"\nsleep 30\n");
    ::chmod((bin_ + "/xdg-open").c_str(), 0755);
  }
  TempDir dir_;
  std::string bin_;
};

TEST_F(OpenTest, PassesTargetAsOneArgumentWithoutWaiting) {
  const std::string record = dir_.path() + "/record";
  const std::string pwned = dir_.path() + "/pwned";
  ScopedEnv path("PATH", (bin_ + ":/usr/bin:/bin").c_str());
  ScopedEnv rec("OPEN_RECORD", record.c_str());
  const std::string target = "https://example.test/r?a=1&b=\"x\" $(touch " + pwned +
                             ") `touch " + pwned + "`; touch " + pwned;
  const auto start = std::chrono::steady_clock::now();
  ASSERT_TRUE(Open(target));
  // The handler sleeps 30 s; Open came back long before it ends.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
  for (int i = 0; i < 200 && !tavro::testing::Exists(record); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(ReadFile(record), "1\n" + target + "\n");
  EXPECT_FALSE(tavro::testing::Exists(pwned));
}

TEST_F(OpenTest, TheHandlerGetsOnlyTheStandardStreams) {
  // A file and a socket this process holds without close-on-exec, as a library might.
  const int file = ::open("/dev/null", O_RDONLY);
  const int sock = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(file, 3);
  ASSERT_GE(sock, 3);
  // The stand-in opener reports the descriptors it was started with.
  ::unlink((bin_ + "/xdg-open").c_str());
  ASSERT_EQ(::symlink(FD_REPORT_BIN, (bin_ + "/xdg-open").c_str()), 0);
  const std::string report = dir_.path() + "/fds";
  ScopedEnv path("PATH", (bin_ + ":/usr/bin:/bin").c_str());
  ScopedEnv rep("FD_REPORT", report.c_str());
  ASSERT_TRUE(Open("https://example.test/"));
  for (int i = 0; i < 400 && !tavro::testing::Exists(report); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(25));
  }
  EXPECT_EQ(ReadFile(report), "0 1 2");
  ::close(file);
  ::close(sock);
}

TEST_F(OpenTest, MissingOpenerIsAnError) {
  ScopedEnv path("PATH", (dir_.path() + "/nothing-here").c_str());
  auto res = Open("https://example.test/");
  ASSERT_FALSE(res);
  EXPECT_EQ(res.error().Message(), "applog: open: xdg-open not found in PATH");
}

}  // namespace
}  // namespace tavro::platform
