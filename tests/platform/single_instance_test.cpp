// The single instance with real processes: a later start hands over to the running copy and
// is shown by it; the lock of a killed copy never blocks a start; a copy that gives the lock
// up (before it relaunches) is not handed over to; a holder that does not answer is
// reported; the folder for the lock is the user's private runtime folder.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <fcntl.h>
#include <string>

#include "child.h"
#include "platform/single_instance.h"
#include "support/test_env.h"

namespace tavro::platform {
namespace {

using namespace std::chrono_literals;
using shell::testing::After;
using shell::testing::Child;
using shell::testing::Eventually;
using Role = SingleInstance::Role;

// The fixture claiming the instance in dir; its first line is its role.
struct Copy {
  Child child;
  std::string role;
  explicit Copy(const std::string& dir)
      : child({INSTANCE_FIXTURE, dir}, {.pipeStdin = true, .pipeStdout = true, .stderrFile = ""}) {
    role = child.ReadLine(After(10s)).value_or("(nothing)");
  }
};

InstanceOptions in(const std::string& dir, std::chrono::milliseconds wait = 5000ms) {
  InstanceOptions o;
  o.dir = dir;
  o.wait = wait;
  return o;
}

TEST(SingleInstance, ALaterStartHandsOverToTheRunningCopy) {
  tavro::testing::TempDir dir;
  Copy first(dir.path());
  ASSERT_EQ(first.role, "first " + std::to_string(first.child.pid()));
  EXPECT_EQ(tavro::testing::ReadFile(dir.path() + "/tavro-desktop.lock"), std::to_string(first.child.pid()) + "\n");
  struct stat st {};
  ASSERT_EQ(::lstat((dir.path() + "/tavro-desktop.sock").c_str(), &st), 0);
  EXPECT_TRUE(S_ISSOCK(st.st_mode));
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  // A later start in another process, and one in this process.
  Copy second(dir.path());
  EXPECT_EQ(second.role, "handed-over " + std::to_string(first.child.pid()));
  auto status = second.child.Wait(After(10s));
  ASSERT_TRUE(status && WIFEXITED(*status));
  EXPECT_EQ(WEXITSTATUS(*status), 0);
  EXPECT_EQ(first.child.ReadLine(After(5s)), "show " + std::to_string(second.child.pid()));

  auto third = SingleInstance::Acquire(in(dir.path()));
  EXPECT_EQ(third.role, Role::kHandedOver);
  EXPECT_EQ(third.ownerPid, first.child.pid());
  EXPECT_EQ(third.instance, nullptr);
  EXPECT_EQ(first.child.ReadLine(After(5s)), "show " + std::to_string(::getpid()));
}

TEST(SingleInstance, TheLockOfAKilledCopyDoesNotBlockAStart) {
  tavro::testing::TempDir dir;
  Copy crashed(dir.path());
  ASSERT_EQ(crashed.role.substr(0, 6), "first ");
  ::kill(crashed.child.pid(), SIGKILL);
  ASSERT_TRUE(crashed.child.Wait(After(10s)));
  // Its lock file and socket file stay behind.
  ASSERT_TRUE(tavro::testing::Exists(dir.path() + "/tavro-desktop.lock"));
  ASSERT_TRUE(tavro::testing::Exists(dir.path() + "/tavro-desktop.sock"));

  const auto t0 = std::chrono::steady_clock::now();
  auto claim = SingleInstance::Acquire(in(dir.path()));
  EXPECT_LT(std::chrono::steady_clock::now() - t0, 1s) << "the start waited on the crashed copy";
  ASSERT_EQ(claim.role, Role::kFirst) << claim.detail;
  ASSERT_NE(claim.instance, nullptr);
  EXPECT_EQ(tavro::testing::ReadFile(dir.path() + "/tavro-desktop.lock"), std::to_string(::getpid()) + "\n");

  // The new holder's socket answers: a later start hands over to it.
  Copy later(dir.path());
  EXPECT_EQ(later.role, "handed-over " + std::to_string(::getpid()));
  // Its request came before this copy had a handler: the handler gets it once it is set.
  std::atomic<int> shown{0};
  int from = 0;
  claim.instance->OnShow([&](const ShowRequest& r) {
    from = r.pid;
    ++shown;
  });
  EXPECT_EQ(shown.load(), 1);
  EXPECT_EQ(from, later.child.pid());
  claim.instance->Release();
  EXPECT_FALSE(tavro::testing::Exists(dir.path() + "/tavro-desktop.sock"));
}

// What the relaunch does: the ending copy gives the lock up before it starts the new one,
// which must not hand over to it and end.
TEST(SingleInstance, ACopyThatGaveTheLockUpIsNotHandedOverTo) {
  tavro::testing::TempDir dir;
  Copy ending(dir.path());
  ASSERT_EQ(ending.role.substr(0, 6), "first ");
  ending.child.WriteLine("release");
  ASSERT_EQ(ending.child.ReadLine(After(5s)), "released");

  auto next = SingleInstance::Acquire(in(dir.path()));
  EXPECT_EQ(next.role, Role::kFirst) << next.detail;
  Copy later(dir.path());
  EXPECT_EQ(later.role, "handed-over " + std::to_string(::getpid()));
  // The ending copy, still running, was asked nothing.
  ending.child.Stop();
  EXPECT_EQ(ending.child.ReadLine(After(1s)), std::nullopt);
}

TEST(SingleInstance, AHolderThatDoesNotAnswerIsReported) {
  tavro::testing::TempDir dir;
  // Another program holds the lock and never listens.
  const std::string lock = dir.path() + "/tavro-desktop.lock";
  Child holder({"flock", "-n", lock, "sh", "-c", "echo held; exec sleep 60"}, {.pipeStdin = false, .pipeStdout = true, .stderrFile = ""});
  ASSERT_EQ(holder.ReadLine(After(10s)), "held");
  auto claim = SingleInstance::Acquire(in(dir.path(), 300ms));
  EXPECT_EQ(claim.role, Role::kNoAnswer);
  EXPECT_NE(claim.detail.find("tavro-desktop.sock"), std::string::npos) << claim.detail;
  EXPECT_EQ(claim.instance, nullptr);
  // Once it ends the lock is free.
  holder.Stop();
  EXPECT_EQ(SingleInstance::Acquire(in(dir.path(), 300ms)).role, Role::kFirst);
}

TEST(SingleInstance, TheFolderIsTheUsersPrivateRuntimeFolder) {
  tavro::testing::TempDir dir;
  const std::string priv = dir.path() + "/run";
  const std::string open = dir.path() + "/open";
  const std::string tmp = dir.path() + "/tmp";
  for (const auto& [d, mode] : {std::pair{priv, 0700}, std::pair{open, 0755}, std::pair{tmp, 01777}}) {
    ASSERT_EQ(::mkdir(d.c_str(), 0700), 0);
    ASSERT_EQ(::chmod(d.c_str(), static_cast<mode_t>(mode)), 0);
  }
  tavro::testing::ScopedEnv tmpdir("TMPDIR", tmp.c_str());
  const std::string fallback = tmp + "/tavro-desktop-" + std::to_string(::geteuid());
  struct Case {
    const char* runtime;
    std::string want;
  };
  for (const Case& c : {Case{priv.c_str(), priv}, Case{open.c_str(), fallback}, Case{nullptr, fallback},
                        Case{"relative/run", fallback}}) {
    tavro::testing::ScopedEnv runtime("XDG_RUNTIME_DIR", c.runtime);
    auto got = InstanceDir();
    ASSERT_TRUE(got) << got.error().Message();
    EXPECT_EQ(*got, c.want) << (c.runtime ? c.runtime : "(unset)");
  }
  struct stat st {};
  ASSERT_EQ(::lstat(fallback.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 07777, 0700u);
  // A fallback folder someone else could enter is refused.
  ASSERT_EQ(::chmod(fallback.c_str(), 0755), 0);
  tavro::testing::ScopedEnv unset("XDG_RUNTIME_DIR", nullptr);
  EXPECT_FALSE(InstanceDir());
  auto claim = SingleInstance::Acquire();
  EXPECT_EQ(claim.role, Role::kUnguarded);
  EXPECT_NE(claim.detail.find("open to others"), std::string::npos) << claim.detail;
}

}  // namespace
}  // namespace tavro::platform
