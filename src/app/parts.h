// What the application's controllers share: the application state, the pushes to the page,
// the window's shape and the backend configuration. Core makes them once; each controller
// keeps shared references, so that its own background tasks keep them alive.
//
// Thread contract: AppState's locks (state.h), ViewMemory's own lock; WindowShape's mode is
// an atomic, and the shell posts the window work to the UI thread itself.
#pragma once

#include <atomic>
#include <memory>

#include "app/state.h"
#include "app/view_memory.h"
#include "settings/config.h"

namespace tavro::app {

// The shape last asked of the shell for the window (shell::WindowMode).
class WindowShape {
 public:
  explicit WindowShape(std::shared_ptr<AppState> st) : st_(std::move(st)) {}
  void Set(int mode) {
    mode_.store(mode);
    st_->svc.shell.setWindowMode(st_->cfg.Title, mode);
  }
  int Current() const { return mode_.load(); }

 private:
  const std::shared_ptr<AppState> st_;
  std::atomic<int> mode_{0};
};

struct Parts {
  std::shared_ptr<AppState> state;
  std::shared_ptr<ViewMemory> view;
  std::shared_ptr<WindowShape> window;
  std::shared_ptr<const config::Config> backend;
};

// The base of a controller: names for the shared parts.
class Part {
 protected:
  explicit Part(Parts p) : parts_(std::move(p)), st_(*parts_.state), view_(*parts_.view), backend_(*parts_.backend) {}
  void setWindowMode(int mode) { parts_.window->Set(mode); }

  const Parts parts_;
  AppState& st_;
  ViewMemory& view_;
  const config::Config& backend_;
};

}  // namespace tavro::app
