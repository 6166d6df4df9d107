// The pushes on their way to the page, with the last one that chose the page's view kept for
// a page that is loaded again. Views the page reaches on its own (the wizard, the warning,
// the countdown, "setup" after the done view's OK) are not seen here.
//
// Thread contract: Post and Last from any thread; the memory has a lock of its own.
#pragma once

#include <memory>
#include <mutex>
#include <optional>

#include "app/page_view.h"

namespace tavro::app {

class ViewMemory : public PageView {
 public:
  explicit ViewMemory(std::shared_ptr<PageView> page) : page_(std::move(page)) {}
  void Post(push::Push p) override;
  // The last push that chose the view: a Show, or an outcome view of a start or a stop (a
  // finished stop counts as the setup view); none before the first.
  std::optional<push::Push> Last() const;

 private:
  const std::shared_ptr<PageView> page_;
  mutable std::mutex mu_;           // guards last_
  std::optional<push::Push> last_;
};

}  // namespace tavro::app
