#include "helper/recorder/event_out.h"

#include <unistd.h>

#include <cerrno>
#include <string_view>

#include "base/task.h"
#include "ipc/helper_side.h"

namespace tavro::helper {

void EventOut::Emit(const ipc::Event& e) {
  Result<std::string> line = ipc::EncodeEvent(e);
  if (!line) {
    StdLogf("helper: {}", line.error().Message());
    return;
  }
  std::lock_guard lock(mu_);
  std::string_view rest = *line;
  while (!rest.empty()) {
    ssize_t n = ::write(1, rest.data(), rest.size());
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return;  // the reader is gone; the recording goes on until stdin ends
    rest.remove_prefix(static_cast<std::size_t>(n));
  }
}

}  // namespace tavro::helper
