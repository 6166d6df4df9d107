// The recordings folder against other processes on Windows: a take's lock held by another
// program (and dropped however it ends), and a record writer killed at any moment.
#include <windows.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "platform/process.h"
#include "recordings/disk.h"
#include "recordings/store.h"
#include "support/test_env.h"
#include "win_test_util.h"

namespace tavro::testing {
namespace {

using namespace std::chrono_literals;

std::unique_ptr<platform::Process> start(const std::string& program, std::vector<std::string> args) {
  auto p = platform::Process::Prepare({.path = program,
                                       .args = std::move(args),
                                       .stdinMode = platform::Stdio::kPipe,
                                       .stdoutMode = platform::Stdio::kPipe,
                                       .stderrMode = platform::Stdio::kNull});
  EXPECT_TRUE(p) << p.error().Message();
  if (!p) return nullptr;
  auto s = (*p)->Start();
  EXPECT_TRUE(s) << s.error().Message();
  return s ? std::move(*p) : nullptr;
}

// The child's first line, without its CR LF; empty when its output ends first.
std::string firstLine(platform::Process& p) {
  std::string line;
  char c = 0;
  for (;;) {
    auto n = p.Stdout().Read(std::span<char>(&c, 1));
    if (!n || *n == 0 || c == '\n') return line;
    if (c != '\r') line.push_back(c);
  }
}

// Another copy of the program holds the take: this one may not have it, also while the video
// is deleted and re-created; once the holder lets go (or is killed, leaving its lock file
// behind) the take is free.
TEST(WindowsTakeLock, AnotherProcessHoldsTheTakeUntilItEndsHoweverItEnds) {
  TempDir dir;
  const std::string video = dir.path() + "\\tavro-a.mp4";
  const std::string lockFile = dir.path() + "\\.tavro-a.mp4.lock";
  EXPECT_EQ(recordings::TakeLock::LockPath(video), lockFile);
  WriteFile(video, "take");

  auto holder = start(TAKE_LOCK_FIXTURE, {video});
  ASSERT_NE(holder, nullptr);
  ASSERT_EQ(firstLine(*holder), "held");
  EXPECT_EQ(recordings::TakeLock::TryLock(video), nullptr);
  // The helper's Restart: nothing here keeps the video open, so it can go and come back.
  ASSERT_TRUE(std::filesystem::remove(video));
  EXPECT_EQ(recordings::TakeLock::TryLock(video), nullptr);
  WriteFile(video, "new take");
  EXPECT_EQ(recordings::TakeLock::TryLock(video), nullptr);
  holder->CloseStdin();
  auto ended = holder->Wait();
  ASSERT_TRUE(ended);
  EXPECT_TRUE(ended->Success()) << ended->String();
  EXPECT_FALSE(Exists(lockFile)) << "the holder removes its lock file";

  // Held here: another process is refused.
  {
    auto mine = recordings::TakeLock::TryLock(video);
    ASSERT_NE(mine, nullptr);
    auto other = start(TAKE_LOCK_FIXTURE, {video});
    ASSERT_NE(other, nullptr);
    EXPECT_EQ(firstLine(*other), "refused");
    other->CloseStdin();
    (void)other->Wait();
  }

  // A holder killed outright leaves its lock file, which holds nothing once the system has
  // dropped the dead handle's lock.
  auto killed = start(TAKE_LOCK_FIXTURE, {video});
  ASSERT_NE(killed, nullptr);
  ASSERT_EQ(firstLine(*killed), "held");
  ASSERT_TRUE(killed->Kill());
  (void)killed->Wait();
  EXPECT_TRUE(Exists(lockFile));
  std::unique_ptr<recordings::TakeLock> after;
  EXPECT_TRUE(Eventually([&] { return (after = recordings::TakeLock::TryLock(video)) != nullptr; }));
}

// A writer killed at any moment of a save leaves the old record or the new one, whole, and
// nothing that is logged as unreadable.
TEST(WindowsStore, AKillDuringAWriteLeavesTheOldOrTheNewRecord) {
  TempDir dir;
  std::vector<std::string> logged;
  recordings::Store store(dir.path(), [&](const std::string& l) { logged.push_back(l); });
  const std::string lastError(20000, 'x');  // a record that takes more than one write call
  for (int round = 0; round < 60; ++round) {
    auto writer = start(RECORD_WRITER, {dir.path(), "k", std::to_string(lastError.size())});
    ASSERT_NE(writer, nullptr);
    ASSERT_EQ(firstLine(*writer), "writing");
    // Killed at a different point of its saves each round (a save takes a few ms under wine).
    std::this_thread::sleep_for(std::chrono::microseconds(100 + (round * 1237) % 8000));
    ASSERT_TRUE(writer->Kill());
    (void)writer->Wait();
    auto all = store.LoadAll();
    ASSERT_EQ(all.size(), 1u) << "round " << round;
    EXPECT_EQ(all[0].LastError, lastError);
    EXPECT_GE(all[0].Attempts, 1);
    EXPECT_TRUE(logged.empty()) << logged.front();
  }
}

// Free space of the folder that holds the recordings, as the start of a take checks it.
TEST(WindowsDisk, FreeSpaceOfAFolderAndAnErrorForOneThatIsNotThere) {
  TempDir dir;
  auto free = recordings::FreeBytes(dir.path());
  ASSERT_TRUE(free) << free.error().Message();
  EXPECT_GT(*free, 0u);
  auto missing = recordings::FreeBytes(dir.path() + "\\missing\\deeper");
  ASSERT_FALSE(missing);
  EXPECT_NE(missing.error().Message().find("recordings: free space of " + dir.path() + "\\missing\\deeper: "),
            std::string::npos)
      << missing.error().Message();
}

}  // namespace
}  // namespace tavro::testing
