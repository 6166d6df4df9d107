// The recordings folder's hand-over queue as the application sees it: its retries and
// recovery, the page's and the tray's view of it, and the review pages of uploads that landed.
//
// Thread contract: every method from any thread. The queue is made once (on first use) and
// its worker runs on the `upload-queue` task; its events push to the page from there. The
// review pages have a lock of their own.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "app/parts.h"
#include "recordings/queue.h"

namespace tavro::app {

class Uploads : public Part, public std::enable_shared_from_this<Uploads> {
 public:
  explicit Uploads(Parts p) : Part(std::move(p)) {}

  // The queue (made on first use). Its worker starts with start.
  recordings::Queue& queue();
  // Recovers takes that never finished, starts the retries and shows the waiting count.
  void start();
  // The page's "retry now": every waiting recording is tried at once, with progress.
  Result<void> tavroRetryUploads();
  // Opens the review page of a recording whose queued upload landed in this run.
  Result<void> tavroOpenReview(const std::string& sessionID);

 private:
  std::once_flag once_;
  std::shared_ptr<recordings::Queue> queue_;    // set once by queue()
  std::mutex reviewMu_;                         // guards reviews_
  std::map<std::string, std::string> reviews_;  // session id → review page of a landed upload
};

}  // namespace tavro::app
