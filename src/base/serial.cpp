#include "base/serial.h"

#include "base/task.h"

namespace tavro {

SerialQueue::SerialQueue(std::string name, std::size_t capacity)
    : jobs_(std::make_shared<Channel<std::function<void()>>>(capacity)) {
  // The task holds the channel, not the queue, so it may outlive the queue and drain it.
  spawnTask(std::move(name), [jobs = jobs_] {
    while (auto job = jobs->Receive()) {
      try {
        (*job)();
      } catch (const std::exception& e) {
        StdLogf("serial queue: job failed: {}", e.what());
      } catch (...) {
        StdLog("serial queue: job failed");
      }
    }
  });
}

SerialQueue::~SerialQueue() { jobs_->Close(); }

bool SerialQueue::Post(std::function<void()> job) { return jobs_->TrySend(std::move(job)) == SendStatus::kOk; }

}  // namespace tavro
