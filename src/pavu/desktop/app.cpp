/*
 * Runs the desktop host: a transport is created and started, a web view is opened on its URL, and
 * both are taken down once the window's loop ends. Run drives this on the UI thread, while other
 * threads reach the transport and the web view through two shared pointers, each behind its own
 * mutex. Work for the window from other threads is posted to the UI thread with weak references,
 * so it does nothing once the window is gone. The callback setters must be called before Run,
 * because their members are read without a lock.
 */
#include "pavu/desktop/app.h"

#include <chrono>
#include <cstdlib>
#include <thread>

#include <fmt/format.h>

#include "base/format.h"
#include "pavu/webview/webview.h"

namespace pavu::desktop {

void WaitGroup::Add(int n) {
  std::lock_guard lock(mu);
  count += n;
}

void WaitGroup::Done() {
  {
    std::lock_guard lock(mu);
    --count;
  }
  // Notified after mu is released, so a woken waiter does not run straight into a lock still held
  // here.
  cv.notify_all();
}

void WaitGroup::Wait() {
  std::unique_lock lock(mu);
  // The test runs before the first sleep, so Wait returns at once when nothing was added, and it
  // also covers spurious wake-ups.
  cv.wait(lock, [&] { return count <= 0; });
}

App::App(Config config, http::Handler handler, std::shared_ptr<websocket::Hub> hub)
    : config(std::move(config)),
      handler(std::move(handler)),
      wsHub(hub ? std::move(hub) : std::make_shared<websocket::Hub>()) {}

App::~App() = default;

// Hands out a shared copy, so callers use the transport without holding transportMu while it stays
// alive for them.
std::shared_ptr<transport::Transport> App::currentTransport() const {
  std::lock_guard lock(transportMu);
  return transport;
}

Result<void> App::Run() {
  const char* env = std::getenv("PAVU_TRANSPORT");
  // A PAVU_TRANSPORT that is set but empty leaves config.Transport in force. Any text but
  // "inprocess" then ends up as loopback.
  std::string kind = env != nullptr && env[0] != '\0' ? env : config.Transport;
  std::vector<transport::Option> options{transport::WithPort(config.Port)};
  std::shared_ptr<transport::Transport> t =
      kind == "inprocess" ? transport::NewInProcessTransport(handler, wsHub, options)
                          : transport::NewLoopbackTransport(handler, wsHub, options);
  {
    // Published before Start, so from here on URL, Port, Secret and the channel handler calls
    // reach this transport instead of finding none.
    std::lock_guard lock(transportMu);
    transport = t;
  }
  if (auto r = t->Start(); !r) return tavro::Wrap("starting transport: {}", r.error());

  auto shown = runWebview();
  // Runs even when the window could not be created, so the transport is stopped before that error
  // is returned.
  auto down = Shutdown();
  (void)down;  // Shutdown never fails
  if (!shown) return tavro::Wrap("creating window: {}", shown.error());
  return tavro::Ok();
}

Result<void> App::runWebview() {
  auto created = webview::WebView::Create(config.Debug);
  if (!created) return created.error();
  std::shared_ptr<webview::WebView> w(std::move(*created));
  {
    // From here Bind, Eval, PreparePage and Terminate find the web view; before this they report
    // an error or do nothing.
    std::lock_guard lock(wvMu);
    wv = w;
  }
  w->SetExternalOpener(openExternal);
  w->SetOnRestored(onPageRestored);
  if (!config.Background.empty()) w->SetBackgroundColor(config.Background);
  w->SetPageRelease(config.ReleaseAfter, mayReleasePage, onPageReleased, onPageRecreated);
  w->SetTitle(config.Title);
  w->SetSize(config.Width, config.Height, config.Resizable ? webview::Hint::kNone : webview::Hint::kFixed);
  // The script with the secret is handed over before Navigate, so that it is in place when the
  // first page loads.
  std::string secret = Secret();
  if (!secret.empty()) {
    // The generated secret is URL-safe Base64 and goes in as it is; any other text is quoted.
    bool plain = secret.find_first_not_of(
                     "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_=") == std::string::npos;
    // The bare literal works only for the listed characters: a quote or backslash in the secret
    // would end or change it.
    w->Init(plain ? "window.__PAVU_SECRET__ = '" + secret + "';"
                  : "window.__PAVU_SECRET__ = " + tavro::Quote(secret) + ";");
  }
  if (std::string url = URL(); !url.empty()) w->Navigate(url);
  w->Run();
  {
    // Terminate and PreparePage post while they hold wvMu, so once this lock is taken their posts
    // are already made, and later callers find wv empty. Only then is the last reference here
    // dropped.
    std::lock_guard lock(wvMu);
    wv.reset();
  }
  w.reset();  // destroys the window; posted closures hold only weak references
  return tavro::Ok();
}

std::string App::URL() const {
  auto t = currentTransport();
  if (!t) return {};
  auto c = t->Config();
  if (c.Address.empty()) return {};
  return fmt::format("http://{}:{}", c.Address, c.Port);
}

int App::Port() const {
  auto t = currentTransport();
  // Until Run has set a transport, the configured port is the only one known.
  return t ? t->Config().Port : config.Port;
}

std::string App::Secret() const {
  auto t = currentTransport();
  return t ? t->Config().Secret : std::string();
}

Result<void> App::Shutdown() {
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  if (auto t = currentTransport()) {
    auto r = t->Stop(deadline);
    (void)r;  // a stop error at shutdown is ignored
  }
  // The five seconds cover only the transport's stop; this wait has no limit. Each Add on wg needs
  // its Done, or Run does not return.
  wg.Wait();
  return tavro::Ok();
}

Result<void> App::bindOn(const std::shared_ptr<webview::WebView>& w, const std::string& name, Binding fn) {
  // The web view keeps the bound closure, so a shared pointer inside it would form a cycle and the
  // window would never be destroyed.
  std::weak_ptr<webview::WebView> weak = w;
  return w->Bind(name, [weak, fn = std::move(fn)](const std::string& id, const std::string& args) {
    // An answer on the UI thread settles at once; one from elsewhere is posted there.
    const std::thread::id ui = std::this_thread::get_id();
    // The id ties the answer to its page call, so fn may keep the Reply and answer later from
    // another thread.
    fn(args, Reply([weak, id, ui](CallResult r) {
      if (std::this_thread::get_id() == ui) {
        if (auto live = weak.lock()) live->Return(id, r.ok, r.json);
        return;
      }
      // The reference is locked again when the closure runs, since the window may close between
      // the post and its turn; the answer is then dropped.
      webview::WebView::Dispatch([weak, id, r = std::move(r)] {
        if (auto live = weak.lock()) live->Return(id, r.ok, r.json);
      });
    }));
  });
}

Result<void> App::Bind(const std::string& name, Binding fn) {
  std::shared_ptr<webview::WebView> w;
  {
    std::lock_guard lock(wvMu);
    // Copied so that the work below runs without wvMu, with the web view kept alive by the copy.
    w = wv;
  }
  if (!w) return tavro::Error("webview not initialized");
  return bindOn(w, name, std::move(fn));
}

void App::Eval(const std::string& js, webview::PictureTest stillTrue) {
  std::shared_ptr<webview::WebView> w;
  {
    std::lock_guard lock(wvMu);
    w = wv;
  }
  if (w) w->Eval(js, std::move(stillTrue));
}

void App::Terminate() {
  std::weak_ptr<webview::WebView> weak;
  {
    std::lock_guard lock(wvMu);
    if (!wv) return;
    weak = wv;
    // Posted with wvMu still held, so runWebview cannot clear wv and destroy the web view between
    // the test above and the post.
    webview::WebView::Dispatch([weak] {
      if (auto w = weak.lock()) w->Terminate();
    });
  }
}

void App::PreparePage() {
  // Holds the lock until the post is made, for the same reason as Terminate.
  std::lock_guard lock(wvMu);
  if (!wv) return;
  webview::WebView::Dispatch([weak = std::weak_ptr<webview::WebView>(wv)] {
    if (auto w = weak.lock()) w->PreparePage();
  });
}

void App::SetOpenExternal(std::function<void(const std::string& url)> open) { openExternal = std::move(open); }

void App::SetOnPageRestored(std::function<void()> fn) { onPageRestored = std::move(fn); }

void App::SetPageRelease(std::function<bool()> mayRelease, std::function<void()> onReleased,
                         std::function<void()> onRecreated) {
  mayReleasePage = std::move(mayRelease);
  onPageReleased = std::move(onReleased);
  onPageRecreated = std::move(onRecreated);
}

void App::RegisterChannelHandler(const std::string& name, transport::ChannelHandler h) {
  // Without a transport the handler is dropped, not kept for later, so registration takes effect
  // only once Run has set one.
  if (auto t = currentTransport()) t->RegisterChannelHandler(name, std::move(h));
}

void App::SetDefaultChannelHandler(transport::ChannelHandler h) {
  if (auto t = currentTransport()) t->SetDefaultChannelHandler(std::move(h));
}

}  // namespace pavu::desktop
