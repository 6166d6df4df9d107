// The page as the application core sees it: bind native functions under page names, push
// typed calls (page_view.h) and run work on the UI thread. BridgePage adapts the desktop
// host's page bridge; tests put a recording page in its place.
//
// Thread contract: every operation may be called from any thread; pushes posted from one
// thread are evaluated in the order posted.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "app/page_view.h"
#include "base/error.h"
#include "pavu/desktop/binding.h"
#include "pavu/desktop/bridge.h"

namespace tavro::app {

class Page : public PageView {
 public:
  virtual Result<void> Bind(const std::string& name, pavu::desktop::Binding fn) = 0;
  virtual void Dispatch(std::function<void()> fn) = 0;
  virtual std::uintptr_t NativeHandle() const = 0;
};

// Whether a picture of the released page, whose saved state is state, still shows what the
// page will show after p: a different view or the recording windows make it wrong.
bool PictureStillTrue(const std::string& state, const push::Push& p);

// The host's page bridge, which exists only once the host does: set it before the first use.
class BridgePage : public Page {
 public:
  explicit BridgePage(pavu::bridge::App* bridge = nullptr) : bridge_(bridge) {}
  void SetBridge(pavu::bridge::App* bridge) { bridge_ = bridge; }

  Result<void> Bind(const std::string& name, pavu::desktop::Binding fn) override;
  // The push's script, with the picture rule for it.
  void Post(push::Push p) override;
  void Dispatch(std::function<void()> fn) override { bridge_->Dispatch(std::move(fn)); }
  std::uintptr_t NativeHandle() const override { return bridge_->NativeHandle(); }

 private:
  pavu::bridge::App* bridge_;
};

}  // namespace tavro::app
