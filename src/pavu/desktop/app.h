// The desktop host: starts a transport serving the application's handler, opens the web-view
// window on it, hands the page the per-run secret, runs the window's event loop and stops
// the transport when the window closes. bridge::App (bridge.h) is what the rest of the
// application holds.
//
// Thread contract: Run (and so the window) belongs to the UI thread, the thread that calls
// it; Bind and Eval of the host run there too. URL, Port, Secret, Shutdown and Terminate may
// be called from any thread.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include "base/error.h"
#include "pavu/desktop/binding.h"
#include "pavu/http.h"
#include "pavu/transport/transport.h"
#include "pavu/websocket/hub.h"

namespace pavu::webview {
class WebView;
// See webview.h.
using PictureTest = std::function<bool(const std::string& savedState)>;
}

namespace pavu::bridge {
class App;
}

namespace pavu::desktop {

struct Config {
  std::string Title;
  int Width = 800;
  int Height = 600;
  bool Resizable = true;
  bool Debug = false;
  int Port = 0;
  std::string Transport = "loopback";  // "loopback" or "inprocess"
  std::string Version;
  bool SetupMenu = false;
  // The colour the window shows before the page paints ("" = WebKit's default).
  std::string Background;
  // How long the window stays hidden before its page is let go (0: never; see SetPageRelease).
  std::chrono::milliseconds ReleaseAfter{0};
};

// A counter of background tasks that Shutdown waits for. Internally locked.
class WaitGroup {
 public:
  void Add(int n);
  void Done();
  void Wait();

 private:
  std::mutex mu;  // guards count
  std::condition_variable cv;
  int count = 0;
};

class App {
 public:
  App(Config config, http::Handler handler, std::shared_ptr<websocket::Hub> hub);
  ~App();
  App(const App&) = delete;
  App& operator=(const App&) = delete;

  // Starts the transport (PAVU_TRANSPORT, when set and not empty, overrides the configured
  // kind; exactly "inprocess" selects the in-process transport), then opens and runs the
  // window until it is closed, then shuts down. Fails only when the transport cannot start
  // ("starting transport: ...") or the window cannot be created ("creating window: ...").
  Result<void> Run();
  // "http://<address>:<port>", or "" without a transport or address.
  std::string URL() const;
  int Port() const;
  std::string Secret() const;
  // Stops the transport within 5 seconds (its error ignored) and waits for wg. Never fails.
  Result<void> Shutdown();
  // Binds on the web view (UI thread); "webview not initialized" without one.
  Result<void> Bind(const std::string& name, Binding fn);
  // Evaluates on the web view (UI thread); nothing without one. See webview::WebView::Eval.
  void Eval(const std::string& js, webview::PictureTest stillTrue = {});
  // Closes the window from any thread; Run then returns.
  void Terminate();
  // Before Run: where an http(s) link to another origin that the user clicks in the page
  // goes (the desktop's browser); the window itself shows only the host's own page.
  void SetOpenExternal(std::function<void(const std::string& url)> open);
  // Before Run: called on the UI thread each time the page has loaded again after its first
  // load (its web process ended and the host reloaded it, or a reload in debug mode), so
  // that the application can push its state back. Bindings and the secret are in place.
  void SetOnPageRestored(std::function<void()> fn);
  // Before Run: with Config::ReleaseAfter set, the page (and its web process) goes once the
  // window has been hidden that long and mayRelease (UI thread) agrees; onReleased runs after
  // it went; onRecreated once the window was shown and its new page loaded with its own saved
  // state, so that the application can refill what the page gets from it.
  void SetPageRelease(std::function<bool()> mayRelease, std::function<void()> onReleased,
                      std::function<void()> onRecreated);

  // From any thread: makes a released page again while the window stays hidden (see
  // webview::WebView::PreparePage). Nothing without a window or a released page.
  void PreparePage();

  void RegisterChannelHandler(const std::string& name, transport::ChannelHandler h);
  void SetDefaultChannelHandler(transport::ChannelHandler h);

  WaitGroup wg;

 private:
  friend class bridge::App;
  Result<void> runWebview();
  // Installs fn on w, answering each page call through w (UI thread).
  static Result<void> bindOn(const std::shared_ptr<webview::WebView>& w, const std::string& name, Binding fn);
  std::shared_ptr<transport::Transport> currentTransport() const;

  const Config config;
  const http::Handler handler;
  const std::shared_ptr<websocket::Hub> wsHub;
  std::function<void(const std::string&)> openExternal;  // set before Run
  std::function<void()> onPageRestored;                  // set before Run
  std::function<bool()> mayReleasePage;                  // set before Run
  std::function<void()> onPageReleased;                  // set before Run
  std::function<void()> onPageRecreated;                 // set before Run

  mutable std::mutex transportMu;  // guards transport
  std::shared_ptr<transport::Transport> transport;

  // Guards wv. Bridge operations hold it from reading wv until their work is posted, and the
  // UI thread takes it to clear wv before destroying the web view.
  mutable std::mutex wvMu;
  std::shared_ptr<webview::WebView> wv;
};

}  // namespace pavu::desktop
