// The helper's event lines on standard output.
#pragma once

#include <mutex>
#include <string>

#include "ipc/protocol.h"

namespace tavro::helper {

// Writes event lines to standard output, one whole line per write.
// Thread contract: internally locked; any thread.
class EventOut {
 public:
  void Emit(const ipc::Event& e);
  void Status(std::string phase) { Emit(ipc::StatusEvent{std::move(phase)}); }
  void Error(std::string message) { Emit(ipc::ErrorEvent{std::move(message)}); }

 private:
  std::mutex mu_;  // guards writes to file descriptor 1
};

}  // namespace tavro::helper
