/*
 * Carries window operations to the UI thread, choosing between posting and a fallback by checking
 * for the web view under the host's lock. Queued bindings and evaluations hold only a weak
 * pointer, so they do not keep the web view alive and do nothing once it is gone.
 */
#include "pavu/desktop/bridge.h"

#include "pavu/webview/webview.h"

namespace pavu::bridge {

bool App::withWebview(const std::function<void(const std::shared_ptr<webview::WebView>&)>& post) const {
  std::lock_guard lock(host_.wvMu);
  if (!host_.wv) return false;
  post(host_.wv);
  return true;
}

Result<void> App::BindRaw(const std::string& name, desktop::Binding fn) {
  bool posted = withWebview([&](const std::shared_ptr<webview::WebView>& w) {
    std::weak_ptr<webview::WebView> weak = w;
    webview::WebView::Dispatch([weak, name, fn = std::move(fn)]() mutable {
      auto live = weak.lock();
      if (!live) return;
      auto r = desktop::App::bindOn(live, name, std::move(fn));
      (void)r;  // programming errors; the bridge does not report them
    });
  });
  if (posted) return tavro::Ok();
  // fn is moved from only inside the posting callback, so it is still intact here when there was
  // no web view.
  return host_.Bind(name, std::move(fn));
}

void App::Eval(std::string js, webview::PictureTest stillTrue) {
  bool posted = withWebview([&](const std::shared_ptr<webview::WebView>& w) {
    std::weak_ptr<webview::WebView> weak = w;
    webview::WebView::Dispatch([weak, js = std::move(js), stillTrue = std::move(stillTrue)]() mutable {
      if (auto live = weak.lock()) live->Eval(js, std::move(stillTrue));
    });
  });
  if (!posted) host_.Eval(js, std::move(stillTrue));
}

void App::Dispatch(std::function<void()> fn) {
  bool posted = withWebview([&](const std::shared_ptr<webview::WebView>&) { webview::WebView::Dispatch(std::move(fn)); });
  // By now withWebview has released the lock, so fn does not run while it is held.
  if (!posted) fn();
}

std::uintptr_t App::NativeHandle() const {
  std::uintptr_t handle = 0;
  withWebview([&](const std::shared_ptr<webview::WebView>& w) { handle = reinterpret_cast<std::uintptr_t>(w->Window()); });
  return handle;
}

}  // namespace pavu::bridge
