// Records, their atomic store and the retry waits. The Windows build runs these too; the parts
// that rest on POSIX (fork, modes, flock) are Linux's alone and have Windows counterparts in
// tests/windows/recordings_windows_test.cpp.
#ifndef _WIN32
#include <fcntl.h>
#include <signal.h>
#include <sys/file.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>
#endif

#include <chrono>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "recordings/disk.h"
#include "recordings/record.h"
#include "recordings/store.h"
#include "support/test_env.h"

namespace tavro::testing {
namespace {

using recordings::Record;
using recordings::State;
using recordings::Store;

Record sample(std::string id = "sess-1") {
  Record r;
  r.SessionID = id;
  r.Origin = "http://127.0.0.1:8787";
  r.WsURL = "ws://127.0.0.1:8787/api/app/sessions/" + id + "/events";
  r.File = "tavro-" + id + "-1765760000.mp4";
  r.state = State::queued;
  r.StartedAt = 1765760000.25;
  r.StoppedAt = 1765760065.75;
  r.Duration = 65.5;
  r.Attempts = 2;
  r.LastError = "request upload url: backend: upload-url HTTP 503: \"busy\"";
  return r;
}

TEST(Record, RoundTripsEveryField) {
  const Record r = sample();
  auto text = recordings::Encode(r);
  ASSERT_TRUE(text);
  auto back = recordings::Decode(*text);
  ASSERT_TRUE(back) << back.error().Message();
  EXPECT_EQ(back->SessionID, r.SessionID);
  EXPECT_EQ(back->Origin, r.Origin);
  EXPECT_EQ(back->WsURL, r.WsURL);
  EXPECT_EQ(back->File, r.File);
  EXPECT_EQ(back->state, State::queued);
  EXPECT_EQ(back->StartedAt, r.StartedAt);
  EXPECT_EQ(back->StoppedAt, r.StoppedAt);
  EXPECT_EQ(back->Duration, 65.5);
  EXPECT_EQ(back->Attempts, 2);
  EXPECT_EQ(back->LastError, r.LastError);
  EXPECT_FALSE(back->Uploaded);
  EXPECT_EQ(text->find("token"), std::string::npos);
  Record up = r;
  up.Uploaded = true;
  EXPECT_TRUE(recordings::Decode(*recordings::Encode(up))->Uploaded);
}

TEST(Record, RefusesWhatItCannotTrust) {
  const std::string good = *recordings::Encode(sample());
  auto with = [&](const std::string& from, const std::string& to) {
    std::string t = good;
    t.replace(t.find(from), from.size(), to);
    return t;
  };
  const std::vector<std::pair<const char*, std::string>> cases = {
      {"not JSON", "{\"version\": 1, \"sessionId\""},
      {"an array", "[]"},
      {"other version", with("\"version\": 1", "\"version\": 0")},
      {"uploaded as text", with("\"uploaded\": false", "\"uploaded\": \"no\"")},
      {"attempts as text", with("\"attempts\": 2", "\"attempts\": \"2\"")},
      {"unknown state", with("\"queued\"", "\"uploading\"")},
      {"file with a folder", with("\"tavro-sess-1-1765760000.mp4\"", "\"../tavro-x.mp4\"")},
      {"file of another kind", with("\"tavro-sess-1-1765760000.mp4\"", "\"notes.txt\"")},
      {"unsafe session id", with("\"sessionId\": \"sess-1\"", "\"sessionId\": \"a/b\"")},
  };
  for (const auto& [what, text] : cases) {
    auto r = recordings::Decode(text);
    ASSERT_FALSE(r) << what;
    EXPECT_FALSE(Is(r.error(), recordings::kNewerRecord)) << what;
  }
  // A newer version's record is told apart: it is left alone, not moved aside.
  auto newer = recordings::Decode(with("\"version\": 1", "\"version\": 2"));
  ASSERT_FALSE(newer);
  EXPECT_TRUE(Is(newer.error(), recordings::kNewerRecord));
}

class StoreTest : public ::testing::Test {
 protected:
  TempDir dir;
  std::vector<std::string> logged;
  Store store{dir.path(), [this](const std::string& l) { logged.push_back(l); }};
};

TEST_F(StoreTest, SavesOwnerOnlyAndLoadsBack) {
  Record a = sample("a"), b = sample("b");
  ASSERT_TRUE(store.Save(a));
  ASSERT_TRUE(store.Save(b));
  b.Attempts = 3;
  ASSERT_TRUE(store.Save(b));
#ifndef _WIN32
  struct stat st {};
  ASSERT_EQ(::stat(store.RecordPath(a).c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
#endif
  EXPECT_EQ(store.RecordPath(a), dir.path() + "/tavro-a-1765760000.json");
  auto all = store.LoadAll();
  ASSERT_EQ(all.size(), 2u);
  EXPECT_EQ(all[1].Attempts, 3);
  ASSERT_TRUE(store.Remove(a));
  ASSERT_TRUE(store.Remove(a));  // already gone
  EXPECT_EQ(store.LoadAll().size(), 1u);
  // Nothing but the one record is left in the folder (no temporary files).
  EXPECT_EQ(std::distance(std::filesystem::directory_iterator(dir.path()), {}), 1);
}

TEST_F(StoreTest, MovesAnUnreadableRecordAsideAndLogsIt) {
  ASSERT_TRUE(store.Save(sample("good")));
  WriteFile(dir.path() + "/tavro-bad-1.json", "{\"version\": 1, \"sess");
  // A valid record under another recording's name is not trusted either.
  Record other = sample("x");
  WriteFile(dir.path() + "/tavro-y-1.json", *recordings::Encode(other));
  auto all = store.LoadAll();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].SessionID, "good");
  EXPECT_FALSE(Exists(dir.path() + "/tavro-bad-1.json"));
  ASSERT_EQ(logged.size(), 2u);
  EXPECT_NE(logged[0].find("unreadable record " + dir.path() + "/tavro-bad-1.json"), std::string::npos) << logged[0];
  EXPECT_NE(logged[0].find("moved aside to " + dir.path() + "/tavro-bad-1.json.unreadable-"), std::string::npos);
  EXPECT_EQ(store.LoadAll().size(), 1u);  // the moved ones are not read again
}

#ifndef _WIN32
// A writer killed at any moment leaves the old record or the new one, whole.
TEST_F(StoreTest, AKillDuringAWriteLeavesTheOldOrTheNewRecord) {
  Record r = sample("k");
  r.LastError = std::string(20000, 'x');  // a record that takes more than one write call
  ASSERT_TRUE(store.Save(r));
  for (int round = 0; round < 40; ++round) {
    const pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      Store mine(dir.path(), nullptr);
      Record w = r;
      for (int i = 1;; ++i) {
        w.Attempts = i;
        (void)mine.Save(w);
      }
    }
    std::this_thread::sleep_for(std::chrono::microseconds(200 + 137 * round));
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    auto all = store.LoadAll();
    ASSERT_EQ(all.size(), 1u) << "round " << round;
    EXPECT_EQ(all[0].LastError, r.LastError);
    EXPECT_TRUE(logged.empty()) << logged.front();
  }
}
#endif

// However long the last error, the record stays readable: the error is cut, never the take.
TEST_F(StoreTest, AHugeLastErrorIsCutAndTheRecordReadsBack) {
  Record r = sample("big");
  r.LastError = "backend: upload-url HTTP 500: " + std::string(2 << 20, '\x01');
  ASSERT_TRUE(store.Save(r));
  auto all = store.LoadAll();
  ASSERT_EQ(all.size(), 1u);
  EXPECT_EQ(all[0].SessionID, r.SessionID);
  EXPECT_TRUE(all[0].LastError.starts_with("backend: upload-url HTTP 500: \x01"));
  EXPECT_LE(all[0].LastError.size(), (64u << 10) + 3);
  EXPECT_TRUE(logged.empty()) << logged.front();
}

TEST(Backoff, GrowsAndThenRepeatsTheLastWait) {
  recordings::Backoff b;
  using namespace std::chrono;
  EXPECT_EQ(b.after(1), seconds(30));
  EXPECT_EQ(b.after(2), minutes(2));
  EXPECT_EQ(b.after(3), minutes(10));
  EXPECT_EQ(b.after(4), hours(1));
  EXPECT_EQ(b.after(9), hours(1));
  auto parsed = recordings::Backoff::Parse("0.5,1,2");
  ASSERT_TRUE(parsed);
  EXPECT_EQ(parsed->waits, (std::vector<milliseconds>{500ms, 1000ms, 2000ms}));
  for (const char* bad : {"", "1,,2", "0", "-1", "1s", "nan"}) EXPECT_FALSE(recordings::Backoff::Parse(bad)) << bad;
}

// The take's lock is on a file of its own: it holds while the helper deletes and re-creates
// the video (Restart), and while the video is missing in between.
TEST(TakeLock, OneHolderAtATimeWhateverHappensToTheVideo) {
  TempDir dir;
  const std::string path = dir.path() + "/tavro-a.mp4";
  const std::string lockFile = dir.path() + "/.tavro-a.mp4.lock";
  EXPECT_EQ(recordings::TakeLock::LockPath(path), lockFile);
  WriteFile(path, "x");
  auto first = recordings::TakeLock::TryLock(path);
  ASSERT_NE(first, nullptr);
  EXPECT_TRUE(Exists(lockFile));
  EXPECT_EQ(recordings::TakeLock::TryLock(path), nullptr);
  ASSERT_TRUE(std::filesystem::remove(path));
  EXPECT_EQ(recordings::TakeLock::TryLock(path), nullptr) << "the video is being re-created";
  WriteFile(path, "new take");
  EXPECT_EQ(recordings::TakeLock::TryLock(path), nullptr) << "the video was re-created";
  first.reset();
  EXPECT_FALSE(Exists(lockFile)) << "the holder removes its lock file";
  auto again = recordings::TakeLock::TryLock(path);
  EXPECT_NE(again, nullptr);
  again.reset();

  // A video not (or no longer) there has a take lock all the same.
  EXPECT_NE(recordings::TakeLock::TryLock(dir.path() + "/tavro-missing.mp4"), nullptr);
  // A lock file left by a copy that crashed holds nothing.
  WriteFile(lockFile, "");
  EXPECT_NE(recordings::TakeLock::TryLock(path), nullptr);
#ifndef _WIN32
  // A copy of an older version locks the video itself: that lock counts too.
  const int old = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(old, 0);
  ASSERT_EQ(::flock(old, LOCK_EX | LOCK_NB), 0);
  EXPECT_EQ(recordings::TakeLock::TryLock(path), nullptr);
  ::close(old);
  EXPECT_NE(recordings::TakeLock::TryLock(path), nullptr);
#endif
}

}  // namespace
}  // namespace tavro::testing
