// A serial queue: jobs posted from any thread run one after another, in the order posted, on
// one task of the queue's own. Used where the order of user actions matters (pause, then
// resume) but the work must not run on the UI thread.
//
// Thread contract: internally locked; Post from any thread. The destructor closes the queue;
// jobs already queued still run, and the task ends after the last one.
#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <string>

#include "base/channel.h"

namespace tavro {

class SerialQueue {
 public:
  SerialQueue(std::string name, std::size_t capacity);
  ~SerialQueue();
  SerialQueue(const SerialQueue&) = delete;
  SerialQueue& operator=(const SerialQueue&) = delete;

  // Queues job; false (and the job is dropped) when the queue is full or closed.
  bool Post(std::function<void()> job);

 private:
  std::shared_ptr<Channel<std::function<void()>>> jobs_;
};

}  // namespace tavro
