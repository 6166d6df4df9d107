// Idle memory release: a read-only file mapping this process touched leaves its resident set
// and reads back unchanged; anonymous memory stays.
#include <fcntl.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "platform/memory.h"

namespace {

// Resident KiB of the mapping that starts at addr, from /proc/self/smaps.
long residentKiB(const void* addr) {
  std::ifstream smaps("/proc/self/smaps");
  std::string line;
  bool inIt = false;
  // Only the exact start address matches, so an address inside a mapping gives -1.
  const unsigned long want = reinterpret_cast<unsigned long>(addr);
  while (std::getline(smaps, line)) {
    unsigned long start = 0, end = 0;
    // A header such as "7f10-7f20 r--p 0 08:01" has two hex numbers and a space before its first
    // colon; a field such as "Rss: 8 kB" has the colon first.
    if (std::sscanf(line.c_str(), "%lx-%lx ", &start, &end) == 2 && line.find(' ') < line.find(':')) {
      inIt = start == want;
      continue;
    }
    if (inIt && line.starts_with("Rss:")) return std::strtol(line.c_str() + 4, nullptr, 10);
  }
  return -1;
}

TEST(MemoryTest, ReadOnlyFileMappingsLeaveTheResidentSetAndReadBackUnchanged) {
  char path[] = "/tmp/tavro-memory-XXXXXX";
  const int fd = ::mkstemp(path);
  ASSERT_GE(fd, 0);
  ::unlink(path);
  constexpr std::size_t kSize = 8 << 20;
  std::string data(kSize, '\0');
  // Byte 0 is 7 and byte 1 is 138, so a page that came back zeroed would not match data.
  for (std::size_t i = 0; i < kSize; ++i) data[i] = static_cast<char>(i * 131 + 7);
  ASSERT_EQ(::write(fd, data.data(), kSize), static_cast<ssize_t>(kSize));
  ASSERT_EQ(::fsync(fd), 0);  // clean pages: nothing to write back before they can go
  auto* file = static_cast<const char*>(::mmap(nullptr, kSize, PROT_READ, MAP_PRIVATE, fd, 0));
  ASSERT_NE(file, MAP_FAILED);
  auto* anon = static_cast<char*>(::mmap(nullptr, kSize, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0));
  ASSERT_NE(anon, MAP_FAILED);
  volatile unsigned sum = 0;  // the reads must happen
  // One access per 4096 bytes brings in all 2048 pages. The anonymous ones are written, since a
  // read alone would map the shared zero page, which does not count as resident.
  for (std::size_t i = 0; i < kSize; i += 4096) {
    sum = sum + static_cast<unsigned char>(file[i]);
    anon[i] = 1;
  }
  ASSERT_GT(residentKiB(file), 7 * 1024);

  const tavro::platform::MemoryReleased r = tavro::platform::ReleaseIdleMemory();
  // A lower bound, because the process has other file mappings that may be counted too.
  EXPECT_GE(r.bytes, kSize);
  EXPECT_LT(residentKiB(file), 1024) << "the file's pages were paged out";
  EXPECT_GT(residentKiB(anon), 7 * 1024) << "anonymous memory is never touched";
  // This comes after the resident checks because reading brings the pages back in. The unlinked
  // file's data lives on while it is open or mapped.
  EXPECT_EQ(std::string(file, kSize), data);
  ::munmap(const_cast<char*>(file), kSize);
  ::munmap(anon, kSize);
  ::close(fd);
}

TEST(MemoryTest, ChildProcessesAreSeenUntilTheyAreGone) {
  EXPECT_FALSE(tavro::platform::HasChildProcesses());
  const pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    ::pause();
    ::_exit(0);
  }
  EXPECT_TRUE(tavro::platform::HasChildProcesses());
  ::kill(child, SIGKILL);
  ::waitpid(child, nullptr, 0);
  // The kill alone would leave a zombie, which is still a child; waitpid removed it.
  EXPECT_FALSE(tavro::platform::HasChildProcesses());
}

}  // namespace
