// Giving memory back while the program idles (its window let go, only the tray left).
#pragma once

#include <cstddef>

namespace tavro::platform {

struct MemoryReleased {
  std::size_t mappings = 0;  // read-only file mappings asked to be paged out
  std::size_t bytes = 0;     // their size
};

// Returns the free heap to the system (malloc_trim) and asks the kernel to page out this
// process's read-only file mappings — library code and constants, most of it touched only
// while the window showed. They are read back on their next use, from the page cache while it
// still holds them. Nothing is lost; a kernel without MADV_PAGEOUT ignores the request.
MemoryReleased ReleaseIdleMemory();

// Whether any process has this one as its parent (from /proc).
bool HasChildProcesses();

}  // namespace tavro::platform
