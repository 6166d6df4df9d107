/*
 * Forwards each push to the page after remembering the latest one that picks a view; others leave
 * that memory unchanged.
 */
#include "app/view_memory.h"

namespace tavro::app {

namespace {

std::optional<push::Push> chosenView(const push::Push& p) {
  if (std::holds_alternative<push::StopFinished>(p)) return push::Show{push::View::setup};
  if (std::holds_alternative<push::Show>(p) || std::holds_alternative<push::StopFailed>(p) ||
      std::holds_alternative<push::StopQueued>(p) || std::holds_alternative<push::StopGone>(p) ||
      std::holds_alternative<push::StartFailed>(p)) {
    return p;
  }
  return std::nullopt;
}

}  // namespace

void ViewMemory::Post(push::Push p) {
  if (auto view = chosenView(p)) {
    std::lock_guard lock(mu_);
    last_ = std::move(view);
  }
  // mu_ is already released here, so a page that calls Last from inside Post does not deadlock.
  page_->Post(std::move(p));
}

std::optional<push::Push> ViewMemory::Last() const {
  std::lock_guard lock(mu_);
  return last_;
}

}  // namespace tavro::app
