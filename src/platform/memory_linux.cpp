#include "platform/memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <dirent.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tavro::platform {

MemoryReleased ReleaseIdleMemory() {
  ::malloc_trim(0);
  MemoryReleased out;
#ifdef MADV_PAGEOUT
  // /proc/self/maps: "start-end perms offset dev inode   path"; read with stdio, lines are short.
  std::FILE* maps = std::fopen("/proc/self/maps", "re");
  if (maps == nullptr) return out;
  char line[4096];
  while (std::fgets(line, sizeof line, maps) != nullptr) {
    unsigned long start = 0, end = 0;
    char perms[8] = {};
    unsigned long inode = 0;
    int pathAt = 0;
    if (std::sscanf(line, "%lx-%lx %7s %*s %*s %lu %n", &start, &end, perms, &inode, &pathAt) < 4) continue;
    // File-backed (an inode, a path that is not "[...]"), readable and never written: pages
    // that can be dropped and read again unchanged.
    if (inode == 0 || perms[0] != 'r' || perms[1] == 'w' || line[pathAt] != '/') continue;
    if (::madvise(reinterpret_cast<void*>(start), end - start, MADV_PAGEOUT) == 0) {
      ++out.mappings;
      out.bytes += end - start;
    }
  }
  std::fclose(maps);
#endif
  return out;
}

bool HasChildProcesses() {
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return false;
  const long self = static_cast<long>(::getpid());
  bool found = false;
  while (!found) {
    const dirent* e = ::readdir(proc);
    if (e == nullptr) break;
    if (e->d_name[0] < '0' || e->d_name[0] > '9') continue;
    const std::string path = std::string("/proc/") + e->d_name + "/stat";
    std::FILE* f = std::fopen(path.c_str(), "re");
    if (f == nullptr) continue;  // ended meanwhile
    char buf[512];
    const std::size_t n = std::fread(buf, 1, sizeof buf - 1, f);
    std::fclose(f);
    buf[n] = '\0';
    // "pid (comm) state ppid ...": the name may hold spaces and parentheses; the last ')' ends it.
    const char* close = std::strrchr(buf, ')');
    long ppid = 0;
    if (close != nullptr && std::sscanf(close + 1, " %*c %ld", &ppid) == 1 && ppid == self) found = true;
  }
  ::closedir(proc);
  return found;
}

}  // namespace tavro::platform
