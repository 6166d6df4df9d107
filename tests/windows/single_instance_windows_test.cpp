// One running copy per user on Windows: the lock, the hand-over over the pipe, and a copy
// that ends without giving the lock up.
#include <windows.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "platform/single_instance.h"
#include "support/test_env.h"

namespace tavro::platform {
namespace {

using namespace std::chrono_literals;
using Role = SingleInstance::Role;

// Checks who wins when several copies claim the same lock folder. The first Acquire gets the lock
// and an instance that listens on a named pipe; a later one sends its pid there and learns the
// owner's. If the lock is held but nobody listens, the claim ends as kNoAnswer. Each test uses a
// fresh folder, so the claims of one test do not meet those of another.
const int kSelf = static_cast<int>(::GetCurrentProcessId());

TEST(WindowsSingleInstance, ALaterStartHandsOverUntilTheLockIsGivenUp) {
  testing::TempDir dir;
  auto first = SingleInstance::Acquire({.dir = dir.path()});
  ASSERT_EQ(first.role, Role::kFirst) << first.detail;
  ASSERT_TRUE(first.instance);
  EXPECT_EQ(first.instance->LockPath(), dir.path() + "\\tavro-desktop.lock");
  EXPECT_TRUE(first.instance->SocketPath().starts_with("\\\\.\\pipe\\tavro-desktop-"));

  // A request before the handler is set is remembered and handed to it once.
  auto early = SingleInstance::Acquire({.dir = dir.path()});
  EXPECT_EQ(early.role, Role::kHandedOver) << early.detail;
  EXPECT_EQ(early.ownerPid, kSelf);
  std::mutex mu;
  std::vector<int> shown;
  first.instance->OnShow([&](const ShowRequest& r) {
    std::lock_guard lock(mu);
    shown.push_back(r.pid);
  });
  // The list is checked without polling, so the handler must have run by the time this Acquire
  // returns.
  auto later = SingleInstance::Acquire({.dir = dir.path()});
  EXPECT_EQ(later.role, Role::kHandedOver) << later.detail;
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(shown, (std::vector<int>{kSelf, kSelf}));
  }

  // The lock goes with Release, while the first instance object still exists.
  first.instance->Release();
  auto next = SingleInstance::Acquire({.dir = dir.path()});
  EXPECT_EQ(next.role, Role::kFirst) << next.detail;
}

TEST(WindowsSingleInstance, ACopyThatEndsLeavesNoLockBehind) {
  testing::TempDir dir;
  auto holder = Process::Prepare({.path = WIN_INSTANCE, .args = {dir.path()}, .stdoutMode = Stdio::kPipe});
  ASSERT_TRUE(holder);
  ASSERT_TRUE((*holder)->Start());
  // Reads byte by byte so that nothing after the line feed is taken; the "shown" line is left for
  // a later call.
  auto line = [&] {
    std::string text;
    char c;
    while (true) {
      auto n = (*holder)->Stdout().Read({&c, 1});
      if (!n || *n == 0 || c == '\n') return text;
      text.push_back(c);
    }
  };
  // Waits until the helper owns the lock; otherwise the claim below could win it.
  ASSERT_EQ(line(), "first");

  auto claim = SingleInstance::Acquire({.dir = dir.path()});
  EXPECT_EQ(claim.role, Role::kHandedOver) << claim.detail;
  EXPECT_EQ(claim.ownerPid, (*holder)->Pid());
  EXPECT_EQ(line(), "shown " + std::to_string(kSelf));

  ASSERT_TRUE((*holder)->Kill());
  // Waits for the process to be gone, since the system drops its lock only as it ends.
  ASSERT_TRUE((*holder)->Wait());
  auto after = SingleInstance::Acquire({.dir = dir.path()});
  EXPECT_EQ(after.role, Role::kFirst) << after.detail;
}

TEST(WindowsSingleInstance, AHeldLockWithNobodyListeningIsNoAnswer) {
  testing::TempDir dir;
  // Another handle holds the lock's byte, as a copy that is still starting would.
  HANDLE file = ::CreateFileA((dir.path() + "\\tavro-desktop.lock").c_str(), GENERIC_READ | GENERIC_WRITE,
                              FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_ALWAYS, 0, nullptr);
  ASSERT_NE(file, INVALID_HANDLE_VALUE);
  OVERLAPPED at{};
  // With Offset 0 this is byte 0x7FFFFFFF00000000, far past the file's end, which Windows allows.
  // It must be the byte SingleInstance locks, or the claim would come out as kFirst.
  at.OffsetHigh = 0x7FFFFFFF;
  ASSERT_TRUE(::LockFileEx(file, LOCKFILE_EXCLUSIVE_LOCK | LOCKFILE_FAIL_IMMEDIATELY, 0, 1, 0, &at));
  auto claim = SingleInstance::Acquire({.dir = dir.path(), .wait = 300ms});
  EXPECT_EQ(claim.role, Role::kNoAnswer) << claim.detail;
  EXPECT_TRUE(claim.detail.starts_with(dir.path() + "\\tavro-desktop.lock is held")) << claim.detail;
  ::CloseHandle(file);
}

}  // namespace
}  // namespace tavro::platform
