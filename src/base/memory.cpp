#include "base/memory.h"

#include <malloc.h>
#include <sys/mman.h>

#include <cstdio>
#include <cstring>

namespace tavro {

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

}  // namespace tavro
