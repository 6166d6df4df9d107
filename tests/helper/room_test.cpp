// The room a recording still has as the helper sees it: the filesystem's free space for an
// unprivileged writer, bounded by the file-size limit less what the file holds.
#include <sys/resource.h>
#include <sys/statvfs.h>

#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "helper/room.h"
#include "support/test_env.h"

namespace tavro::testing {
namespace {

// Lowers the soft file-size limit for the scope (the hard limit stays, so it can go back).
class FileSizeLimit {
 public:
  explicit FileSizeLimit(rlim_t bytes) {
    ::getrlimit(RLIMIT_FSIZE, &saved_);
    rlimit lower = saved_;
    lower.rlim_cur = bytes;
    ::setrlimit(RLIMIT_FSIZE, &lower);
  }
  ~FileSizeLimit() { ::setrlimit(RLIMIT_FSIZE, &saved_); }

 private:
  rlimit saved_{};
};

TEST(RecordingRoom, FreeSpaceThenTheFileSizeLimitLessTheFile) {
  TempDir dir;
  const std::string video = dir.path() + "/take.mp4";
  struct statvfs vfs {};
  ASSERT_EQ(::statvfs(dir.path().c_str(), &vfs), 0);
  const std::uint64_t free = static_cast<std::uint64_t>(vfs.f_bavail) * vfs.f_frsize;

  // No limit: the filesystem's free space (within what other writers change meanwhile).
  auto room = helper::RecordingRoom(video);
  ASSERT_TRUE(room);
  EXPECT_LE(*room, free + 64 * 1024 * 1024);
  EXPECT_GT(*room, 0u);

  std::ofstream(video) << std::string(3000, 'x');
  struct Case {
    rlim_t limit;
    std::uint64_t want;
  } cases[] = {{10000, 7000}, {3000, 0}, {1000, 0}};
  for (const auto& c : cases) {
    FileSizeLimit lim(c.limit);
    EXPECT_EQ(helper::RecordingRoom(video), c.want) << c.limit;
  }
  {
    FileSizeLimit lim(5000);
    EXPECT_EQ(helper::RecordingRoom(dir.path() + "/not-yet.mp4"), 5000u) << "a file not made yet holds nothing";
  }
  EXPECT_EQ(helper::RecordingRoom(dir.path() + "/gone/take.mp4"), std::nullopt) << "no folder, nothing known";
}

}  // namespace
}  // namespace tavro::testing
