// The page as the application core sees it: bind native functions under page names, push
// script texts (push hooks) and run work on the UI thread. BridgePage adapts the desktop
// host's page bridge; tests put a recording page in its place.
//
// Thread contract: every operation may be called from any thread; pushes posted from one
// thread are evaluated in the order posted.
#pragma once

#include <cstdint>
#include <functional>
#include <string>

#include "base/error.h"
#include "pavu/desktop/binding.h"
#include "pavu/desktop/bridge.h"

namespace tavro::app {

class Page {
 public:
  virtual ~Page() = default;
  virtual Result<void> Bind(const std::string& name, pavu::desktop::Binding fn) = 0;
  // Posts a script text to the page.
  virtual void Eval(std::string js) = 0;
  virtual void Dispatch(std::function<void()> fn) = 0;
  virtual std::uintptr_t NativeHandle() const = 0;
};

class BridgePage : public Page {
 public:
  explicit BridgePage(pavu::bridge::App& bridge) : bridge_(bridge) {}
  Result<void> Bind(const std::string& name, pavu::desktop::Binding fn) override {
    return bridge_.BindRaw(name, std::move(fn));
  }
  void Eval(std::string js) override { bridge_.Eval(std::move(js)); }
  void Dispatch(std::function<void()> fn) override { bridge_.Dispatch(std::move(fn)); }
  std::uintptr_t NativeHandle() const override { return bridge_.NativeHandle(); }

 private:
  pavu::bridge::App& bridge_;
};

}  // namespace tavro::app
