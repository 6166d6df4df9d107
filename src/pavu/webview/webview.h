// A web-view window on GTK 3 + WebKitGTK 4.1 with the operations the host needs: create,
// title, size with hints, init scripts, navigate, run/terminate, eval, bind/return,
// dispatch and the native window. GTK and WebKit headers stay in the implementation.
//
// The view shows only its own page: the origin (scheme, host, port) of the URL last given to
// Navigate. A link to another http(s) origin that the user clicks goes to the external
// opener (the desktop's browser); every other navigation elsewhere, every new window and
// every drop onto the view is refused, and page calls arrive only while the view is on its
// own origin. Outside debug mode the view also has no context menu and ignores the reload
// and history keys. A web process that ends is replaced by reloading the page.
//
// Thread contract: everything except Dispatch runs on the UI thread, the thread that called
// Create (GTK is initialised there). Dispatch may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace pavu::webview {

using tavro::Result;

enum class Hint {
  kNone = 0,   // initial size; the user may resize
  kMin = 1,    // minimum size
  kMax = 2,    // maximum size
  kFixed = 3,  // fixed size
};

// Receives one page call on the UI thread: its id (for Return) and the arguments as one
// JSON array text.
using BindFn = std::function<void(const std::string& id, const std::string& args)>;

// "scheme://host:port" of an http(s) URL, the port filled in when the URL leaves it out
// (80, 443) and scheme and host in lower case; "" for anything else (other schemes, no host,
// not a URL).
std::string OriginOf(const std::string& url);

// Asked (UI thread) of a script that waits for a page made again after a release, with the
// old page's saved state: whether the picture of that page still shows what the new page
// will show once the script has run. None: the picture stays.
using PictureTest = std::function<bool(const std::string& savedState)>;

class WebView {
 public:
  // Initialises GTK on the calling thread (which becomes the UI thread) and creates the
  // window. debug enables the developer tools and keeps the context menu and the reload and
  // history keys. Fails when no display can be opened.
  static Result<std::unique_ptr<WebView>> Create(bool debug);
  // Destroys the window if it still exists.
  ~WebView();
  WebView(const WebView&) = delete;
  WebView& operator=(const WebView&) = delete;

  void SetTitle(const std::string& title);
  void SetSize(int width, int height, Hint hint);
  // Runs js at the start of every later page load, before the page's own scripts.
  void Init(const std::string& js);
  // Loads url and makes its origin the view's own: the only one it may show from now on.
  void Navigate(const std::string& url);
  // Receives each http(s) link to another origin that the user clicks (instead of the view
  // loading it). Without one such links are refused like any other navigation.
  void SetExternalOpener(std::function<void(const std::string& url)> open);
  // Runs each time the page has finished loading again after its first load: reloaded
  // because its web process ended, or by a reload in debug mode. The bindings and init
  // scripts are in it again; calls of the old page never settle.
  void SetOnRestored(std::function<void()> fn);
  // Lets the page go while the window is hidden: once it has been hidden for `after` (0:
  // never) and mayRelease agrees (asked again every `after` while it does not), the page's
  // own state is read (`window.__pavuSaveState()`, any JSON value), the web view and its web
  // process are destroyed and onReleased runs. Evaluations meanwhile wait, in order, for the
  // next page; answers to calls of the old page are dropped. When the window is shown again
  // the view is made anew with every init script and binding, the saved state is handed to
  // the page before its scripts run (`window.__PAVU_SAVED_STATE__`, that load only), the
  // waiting evaluations run once it has loaded, then onRecreated. Call before Run.
  void SetPageRelease(std::chrono::milliseconds after, std::function<bool()> mayRelease,
                      std::function<void()> onReleased, std::function<void()> onRecreated);
  // Makes a released page again while the window stays hidden (its menu in the tray is
  // opening: it will likely be shown in a moment), so that showing it waits for nothing. Let
  // go again after the same delay if the window is not shown. Nothing without a released page.
  void PreparePage();
  // Shown again, the window shows a picture of the page as it was let go until the new page
  // has loaded and painted, unless a script waiting for that page changes what the picture
  // shows (its PictureTest says so, see Eval): then the window shows its ground colour.
  // The colour the view shows before the page paints (a CSS colour text, e.g. "#1B1814").
  void SetBackgroundColor(const std::string& css);
  // The event loop; returns when the window is closed or Terminate is called.
  void Run();
  void Terminate();
  // Evaluates js in the page. Before the current page has finished loading the script is
  // kept and run, in order, once it has (up to kMaxQueuedEvals; beyond that it is dropped
  // and logged). stillTrue is asked while the script waits for a page made again.
  void Eval(const std::string& js, PictureTest stillTrue = {});
  static constexpr std::size_t kMaxQueuedEvals = 65536;
  // Installs the page global `name` (now and on every later load): calling it returns a
  // promise and hands the arguments to fn. Every call settles: fn must Return it, and a
  // call of an unknown name or one whose fn throws is rejected here.
  Result<void> Bind(const std::string& name, BindFn fn);
  // Settles the page call id: resolves with the JSON value json, or (ok false) rejects with
  // it. An invalid JSON text rejects the call with the parser's message.
  void Return(const std::string& id, bool ok, const std::string& json);
  // Runs fn on the UI thread. From any thread; fn is freed even if the loop never runs it
  // again (GLib's destroy notify). Exceptions from fn are caught and logged.
  static void Dispatch(std::function<void()> fn);
  // The GtkWindow*, or null once the window has been destroyed.
  void* Window() const;

 private:
  WebView();
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace pavu::webview
