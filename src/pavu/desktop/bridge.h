// The page bridge: the object the application holds to reach the window from any thread.
// It posts bindings, evaluations and work to the UI thread while the window exists and takes
// a fallback when it does not (before the window is created, after it is destroyed).
//
// Thread contract: every operation may be called from any thread except Run and Shutdown,
// which belong to the UI thread. Evaluations posted from one thread run in the order posted.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>

#include "pavu/desktop/app.h"

namespace pavu::bridge {

using tavro::Result;

class App {
 public:
  explicit App(desktop::App& host) : host_(host) {}

  Result<void> Run() { return host_.Run(); }
  std::string URL() const { return host_.URL(); }
  Result<void> Shutdown() { return host_.Shutdown(); }

  // Binds a typed function (see binding.h). With the window open the binding is posted to
  // the UI thread and no error is reported; without it the host's "webview not initialized".
  template <class F>
  Result<void> Bind(const std::string& name, F fn) {
    return BindRaw(name, desktop::MakeBinding(std::move(fn)));
  }
  Result<void> BindRaw(const std::string& name, desktop::Binding fn);
  // Posts js to the page; dropped without a window. See webview::WebView::Eval.
  void Eval(std::string js, webview::PictureTest stillTrue = {});
  // Runs fn on the UI thread, or at once on the calling thread without a window.
  void Dispatch(std::function<void()> fn);
  // The window's GtkWindow* as an integer, 0 without a window.
  std::uintptr_t NativeHandle() const;

 private:
  // Calls post(wv) under the host's wv lock when the web view exists; false otherwise.
  bool withWebview(const std::function<void(const std::shared_ptr<webview::WebView>&)>& post) const;

  desktop::App& host_;
};

}  // namespace pavu::bridge
