#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <algorithm>
#include <cctype>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>
#include <optional>
#include <set>
#include <vector>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/task.h"
#include "pavu/webview/page_keeper.h"
#include "pavu/webview/webview.h"

namespace pavu::webview {
namespace {

// The page side of bindings: one table of pending calls per page load, keyed by an id that
// is unique across loads so that an answer meant for an old page never settles a new one.
constexpr const char* kGlue = R"JS((function () {
  if (window.__pavu) return;
  var pending = new Map();
  var prefix = Date.now().toString(36) + Math.random().toString(36).slice(2);
  var next = 0;
  window.__pavu = {
    call: function (name, args) {
      return new Promise(function (resolve, reject) {
        var id = prefix + "." + (++next);
        var msg;
        try {
          msg = JSON.stringify({ id: id, name: name, args: args });
        } catch (e) {
          reject(String(e));
          return;
        }
        pending.set(id, { resolve: resolve, reject: reject });
        try {
          window.webkit.messageHandlers.__pavu.postMessage(msg);
        } catch (e) {
          pending.delete(id);
          reject(String(e));
        }
      });
    },
    settle: function (id, ok, json) {
      var p = pending.get(id);
      if (!p) return;
      pending.delete(id);
      var value;
      try {
        value = JSON.parse(json);
      } catch (e) {
        p.reject(String(e));
        return;
      }
      (ok ? p.resolve : p.reject)(value);
    }
  };
})();)JS";

std::string bindScript(const std::string& name) {
  std::string q = tavro::Quote(name);
  return "window[" + q + "] = function () { return window.__pavu.call(" + q +
         ", Array.prototype.slice.call(arguments)); };";
}

void addUserScript(WebKitUserContentManager* manager, const std::string& js) {
  WebKitUserScript* script = webkit_user_script_new(js.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                                    WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
  webkit_user_content_manager_add_script(manager, script);
  webkit_user_script_unref(script);
}

// Automation mode: PAVU_AUTOMATION=1 lets a WebDriver client (WebKitWebDriver) drive this
// window. WebKitWebDriver starts the program itself with WEBKIT_INSPECTOR_SERVER set, which
// makes WebKit listen for the driver on that loopback address; the default context then
// accepts its automation session, and the session's request for a browsing context is
// answered with the program's own view (created as automation-controlled, which WebKit
// requires). Without the variable nothing of this is set up.
bool automationRequested() {
  const char* v = std::getenv("PAVU_AUTOMATION");
  return v != nullptr && std::strcmp(v, "1") == 0;
}

// WebKitAutomationSession::create-web-view: the one view this program has. Connected with
// the view as its object, so it is disconnected when the view goes away.
WebKitWebView* onCreateWebView(WebKitAutomationSession*, gpointer view) { return WEBKIT_WEB_VIEW(view); }

// WebKitWebContext::automation-started.
void onAutomationStarted(WebKitWebContext*, WebKitAutomationSession* session, gpointer view) {
  tavro::StdLogf("pavu: webview: automation session {} started", webkit_automation_session_get_id(session));
  WebKitApplicationInfo* info = webkit_application_info_new();
  const char* name = g_get_prgname();
  webkit_application_info_set_name(info, name != nullptr ? name : "pavu");
  webkit_automation_session_set_application_info(session, info);
  webkit_application_info_unref(info);
  g_signal_connect_object(session, "create-web-view", G_CALLBACK(onCreateWebView), view, G_CONNECT_DEFAULT);
}

// A page whose web process keeps dying is not reloaded for ever: at most this many reloads
// within the window below.
constexpr int kMaxRestarts = 5;
constexpr auto kRestartWindow = std::chrono::seconds(60);
// Refusals are logged once per kind and target; after this many targets, no more.
constexpr std::size_t kMaxRefusalLogs = 64;

std::string lower(std::string s) {
  std::transform(s.begin(), s.end(), s.begin(), [](unsigned char c) { return std::tolower(c); });
  return s;
}

// Reload and history keys a browser would act on: F5 (with any modifier), Ctrl+R,
// Ctrl+Shift+R, Alt+Left, Alt+Right, Alt+Home and the multimedia keys for the same.
bool isReloadOrHistoryKey(const GdkEventKey* key) {
  const guint mods = key->state & gtk_accelerator_get_default_mod_mask();
  switch (key->keyval) {
    case GDK_KEY_F5:
    case GDK_KEY_Reload:
    case GDK_KEY_Refresh:
    case GDK_KEY_Back:
    case GDK_KEY_Forward:
    case GDK_KEY_HomePage:
      return true;
    case GDK_KEY_r:
    case GDK_KEY_R:
      return (mods & GDK_CONTROL_MASK) != 0;
    case GDK_KEY_Left:
    case GDK_KEY_Right:
    case GDK_KEY_KP_Left:
    case GDK_KEY_KP_Right:
    case GDK_KEY_Home:
      return mods == GDK_MOD1_MASK;
    default:
      return false;
  }
}

const char* terminationText(WebKitWebProcessTerminationReason reason) {
  switch (reason) {
    case WEBKIT_WEB_PROCESS_CRASHED:
      return "crashed";
    case WEBKIT_WEB_PROCESS_EXCEEDED_MEMORY_LIMIT:
      return "exceeded its memory limit";
    default:
      return "was terminated";
  }
}

}  // namespace

std::string OriginOf(const std::string& url) {
  GUri* uri = g_uri_parse(url.c_str(), G_URI_FLAGS_NONE, nullptr);
  if (uri == nullptr) return {};
  const char* schemeC = g_uri_get_scheme(uri);
  const char* hostC = g_uri_get_host(uri);
  std::string scheme = lower(schemeC != nullptr ? schemeC : "");
  std::string host = lower(hostC != nullptr ? hostC : "");
  int port = g_uri_get_port(uri);
  g_uri_unref(uri);
  if ((scheme != "http" && scheme != "https") || host.empty()) return {};
  if (port < 0) port = scheme == "http" ? 80 : 443;
  if (host.find(':') != std::string::npos) host = "[" + host + "]";  // IPv6
  return scheme + "://" + host + ":" + std::to_string(port);
}

struct WebView::Impl : PageHost {
  GtkWidget* window = nullptr;  // null once destroyed
  WebKitWebView* view = nullptr;  // null once destroyed, and while the page is released
  WebKitUserContentManager* manager = nullptr;
  // The view's own context (owned): its web and network processes end when it is freed.
  WebKitWebContext* context = nullptr;
  bool debug = false;
  bool automation = false;
  std::vector<std::string> scripts;  // every init and binding script, in order, for a new view
  std::optional<GdkRGBA> background;
  bool running = false;
  bool loaded = false;
  struct Waiting {
    std::string js;
    PictureTest stillTrue;
  };
  std::deque<Waiting> queued;  // evals waiting for the page to finish loading
  std::map<std::string, BindFn> bindings;

  std::string homeURL;     // the URL last given to Navigate
  std::string homeOrigin;  // its origin: the only one the view shows and takes calls from
  bool firstLoad = true;   // the next finished load is the first of homeURL
  std::function<void(const std::string&)> openExternal;
  std::function<void()> onRestored;
  std::deque<std::chrono::steady_clock::time_point> restarts;  // recent reloads after a dead web process
  std::set<std::string> refusalsLogged;                        // "<kind> <target>"

  // The page's release while the window is hidden and its return.
  PageKeeper keeper{*this};

  // PageHost.
  WebKitWebView* View() const override { return view; }
  WebKitUserContentManager* Manager() const override { return manager; }
  bool Loaded() const override { return loaded; }
  bool WindowVisible() const override { return window != nullptr && gtk_widget_get_visible(window); }
  void BuildView() override { buildView(); }
  void DropView() override {
    WebKitWebView* old = view;
    view = nullptr;  // first, so its signals while it goes find no view
    manager = nullptr;
    loaded = false;  // evaluations wait for the next page
    gtk_widget_destroy(GTK_WIDGET(old));
    freeContext();
  }
  void LoadHome() override { webkit_web_view_load_uri(view, homeURL.c_str()); }
  void Redraw() override {
    if (window != nullptr) gtk_widget_queue_draw(window);
  }
  void ForEachWaiting(const std::function<void(const PictureTest&)>& fn) const override {
    for (const Waiting& w : queued) fn(w.stillTrue);
  }

  bool isOwn(const char* uri) const {
    return uri != nullptr && !homeOrigin.empty() && OriginOf(uri) == homeOrigin;
  }

  // Logs a refusal ("navigation to", "page call from", ...) the first time for each kind and
  // target (the origin, or the scheme of a URL without one), so that a page repeating an
  // attempt cannot flood the log.
  void refused(const char* kind, const char* uri) {
    std::string target = OriginOf(uri != nullptr ? uri : "");
    if (target.empty()) {
      const char* scheme = uri != nullptr ? g_uri_peek_scheme(uri) : nullptr;
      target = scheme != nullptr ? std::string(scheme) + ":" : "(no address)";
    }
    std::string key = std::string(kind) + " " + target;
    if (refusalsLogged.contains(key) || refusalsLogged.size() > kMaxRefusalLogs) return;
    if (refusalsLogged.size() == kMaxRefusalLogs) {
      refusalsLogged.insert("");  // full: this line once, then silence
      tavro::StdLog("pavu: webview: further refusals are not logged");
      return;
    }
    refusalsLogged.insert(std::move(key));
    tavro::StdLogf("pavu: webview: refused {} {} (repeats not logged)", kind, target);
  }

  void evalNow(const std::string& js) {
    webkit_web_view_evaluate_javascript(view, js.data(), static_cast<gssize>(js.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  void onMessage(const std::string& text) {
    if (view == nullptr) return;
    // Only the view's own page may call: another origin never reaches a binding.
    if (const char* uri = webkit_web_view_get_uri(view); !isOwn(uri)) {
      refused("page call from", uri);
      return;
    }
    std::string id, name, args;
    try {
      auto msg = nlohmann::json::parse(text);
      id = msg.at("id").get<std::string>();
      name = msg.at("name").get<std::string>();
      args = msg.at("args").dump();
    } catch (const std::exception& e) {
      tavro::StdLogf("pavu: webview: malformed page call: {}", e.what());
      return;  // without an id there is nothing to settle
    }
    auto it = bindings.find(name);
    if (it == bindings.end()) {
      settle(id, false, tavro::Quote("function not bound: " + name));
      return;
    }
    BindFn fn = it->second;  // a binding may rebind while it runs
    try {
      fn(id, args);
    } catch (const std::exception& e) {
      settle(id, false, tavro::Quote(e.what()));
    } catch (...) {
      settle(id, false, tavro::Quote("unknown exception"));
    }
  }

  void settle(const std::string& id, bool ok, const std::string& json) {
    if (view == nullptr) return;
    evalScript("window.__pavu && window.__pavu.settle(" + tavro::Quote(id) + ", " + (ok ? "true" : "false") +
               ", " + tavro::Quote(json) + ");");
  }

  void evalScript(const std::string& js, PictureTest stillTrue = {}) {
    if (view == nullptr && !keeper.Released()) return;  // the window is gone
    if (loaded && view != nullptr) {
      evalNow(js);
      return;
    }
    keeper.OnScriptWaiting(stillTrue);
    if (queued.size() >= kMaxQueuedEvals) {
      tavro::StdLog("pavu: webview: too many scripts waiting for the page; one dropped");
      return;
    }
    queued.push_back({js, std::move(stillTrue)});
  }

  void onLoadChanged(WebKitLoadEvent event) {
    if (event == WEBKIT_LOAD_STARTED) {
      loaded = false;
    } else if (event == WEBKIT_LOAD_FINISHED) {
      loaded = true;
      while (!queued.empty() && view != nullptr) {
        std::string js = std::move(queued.front().js);
        queued.pop_front();
        evalNow(js);
      }
      if (keeper.OnLoadFinished()) {  // a page made again after a release: the keeper refills it
        firstLoad = false;
        return;
      }
      // Every later load replaces a page that had state (a reload after its web process
      // ended, or one in debug mode): the owner pushes it back.
      if (firstLoad) {
        firstLoad = false;
      } else if (onRestored && view != nullptr) {
        try {
          onRestored();
        } catch (const std::exception& e) {
          tavro::StdLogf("pavu: webview: page restore failed: {}", e.what());
        }
      }
    }
  }

  void onTerminated(WebKitWebProcessTerminationReason reason) {
    if (view == nullptr || !running || homeURL.empty()) return;  // shutting down, or nothing to reload
    const auto now = std::chrono::steady_clock::now();
    while (!restarts.empty() && now - restarts.front() > kRestartWindow) restarts.pop_front();
    if (restarts.size() >= static_cast<std::size_t>(kMaxRestarts)) {
      tavro::StdLogf("pavu: webview: web process {} again ({} reloads within {} s); the page stays down",
                     terminationText(reason), restarts.size(), kRestartWindow.count());
      return;
    }
    restarts.push_back(now);
    tavro::StdLogf("pavu: webview: web process {}; reloading the page", terminationText(reason));
    loaded = false;  // evaluations wait for the new page
    webkit_web_view_load_uri(view, homeURL.c_str());
  }

  // The navigation policy: the view loads only its own origin. A link the user clicks to
  // another http(s) origin goes to the external opener; everything else is refused.
  gboolean decide(WebKitPolicyDecision* decision, WebKitPolicyDecisionType type) {
    if (type == WEBKIT_POLICY_DECISION_TYPE_RESPONSE) {
      // A redirect elsewhere ends in a response from there: the last gate before it shows.
      WebKitURIResponse* response =
          webkit_response_policy_decision_get_response(WEBKIT_RESPONSE_POLICY_DECISION(decision));
      const char* uri = webkit_uri_response_get_uri(response);
      if (isOwn(uri)) return FALSE;  // WebKit's default handling
      webkit_policy_decision_ignore(decision);
      refused("response from", uri);
      return TRUE;
    }
    const bool newWindow = type == WEBKIT_POLICY_DECISION_TYPE_NEW_WINDOW_ACTION;
    if (!newWindow && type != WEBKIT_POLICY_DECISION_TYPE_NAVIGATION_ACTION) return FALSE;
    WebKitNavigationAction* action =
        webkit_navigation_policy_decision_get_navigation_action(WEBKIT_NAVIGATION_POLICY_DECISION(decision));
    const char* uri = webkit_uri_request_get_uri(webkit_navigation_action_get_request(action));
    const bool own = isOwn(uri);
    if (own && !newWindow) return FALSE;
    webkit_policy_decision_ignore(decision);
    const bool userLink = webkit_navigation_action_get_navigation_type(action) == WEBKIT_NAVIGATION_TYPE_LINK_CLICKED &&
                          webkit_navigation_action_is_user_gesture(action);
    if (!own && userLink && openExternal && !OriginOf(uri).empty()) {
      tavro::StdLogf("pavu: webview: link to {} handed to the browser", OriginOf(uri));
      try {
        openExternal(uri);
      } catch (const std::exception& e) {
        tavro::StdLogf("pavu: webview: opening a link failed: {}", e.what());
      }
      return TRUE;
    }
    refused(newWindow ? "new window to" : "navigation to", uri);
    return TRUE;
  }

  // Makes the web view and its content manager in the window, with every script so far.
  void buildView() {
    manager = webkit_user_content_manager_new();
    // A context of its own for each view, kept in memory only (the page stores nothing): freed
    // with the view, it takes WebKit's network process with it, which the shared default
    // context would keep for the program's whole life.
    context = webkit_web_context_new_ephemeral();
    if (automation) webkit_web_context_set_automation_allowed(context, TRUE);
    view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager", manager,
                                        "is-controlled-by-automation", automation ? TRUE : FALSE, nullptr));
    if (automation) {
      g_signal_connect_object(context, "automation-started", G_CALLBACK(onAutomationStarted), view,
                              G_CONNECT_DEFAULT);
    }
    g_object_unref(manager);  // the view holds it
    g_signal_connect(manager, "script-message-received::__pavu", G_CALLBACK(onScriptMessage), this);
    webkit_user_content_manager_register_script_message_handler(manager, "__pavu");
    g_signal_connect(view, "load-changed", G_CALLBACK(onLoad), this);
    g_signal_connect(view, "decide-policy", G_CALLBACK(onDecidePolicy), this);
    g_signal_connect(view, "create", G_CALLBACK(onCreate), this);
    g_signal_connect(view, "web-process-terminated", G_CALLBACK(onWebProcessTerminated), this);
    // Files and links dropped on the view would load (or reach the page): the view takes no drops.
    gtk_drag_dest_unset(GTK_WIDGET(view));
    if (!debug) {
      g_signal_connect(view, "context-menu", G_CALLBACK(onContextMenu), this);
      g_signal_connect(view, "button-press-event", G_CALLBACK(onButtonPress), this);
    }
    for (const std::string& js : scripts) addUserScript(manager, js);
    WebKitSettings* settings = webkit_web_view_get_settings(view);
    if (debug) {
      webkit_settings_set_enable_developer_extras(settings, TRUE);
      webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
    }
    if (background) webkit_web_view_set_background_color(view, &*background);
    gtk_container_add(GTK_CONTAINER(window), GTK_WIDGET(view));
    // The window is shown by Run, once title and size are set, so that it maps at its size.
    gtk_widget_show(GTK_WIDGET(view));
    gtk_widget_grab_focus(GTK_WIDGET(view));
  }

  void freeContext() {
    if (context != nullptr) g_object_unref(context);
    context = nullptr;
  }

  static void onWindowHide(GtkWidget*, gpointer data) { static_cast<Impl*>(data)->keeper.OnWindowHidden(); }

  static void onWindowShow(GtkWidget*, gpointer data) { static_cast<Impl*>(data)->keeper.OnWindowShown(); }

  // After the window and the view have drawn: the picture of a released page goes on top.
  static gboolean onWindowDraw(GtkWidget*, cairo_t* cr, gpointer data) {
    static_cast<Impl*>(data)->keeper.Draw(cr);
    return FALSE;
  }

  static void onDestroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->keeper.OnWindowDestroyed();
    self->window = nullptr;
    self->view = nullptr;
    self->manager = nullptr;
    self->freeContext();  // the view went with the window
    self->queued.clear();
    if (self->running) {
      self->running = false;
      gtk_main_quit();
    }
  }

  static void onScriptMessage(WebKitUserContentManager*, WebKitJavascriptResult* result, gpointer data) {
    JSCValue* value = webkit_javascript_result_get_js_value(result);
    char* text = jsc_value_to_string(value);
    std::string s = text != nullptr ? text : "";
    g_free(text);
    static_cast<Impl*>(data)->onMessage(s);
  }

  static void onLoad(WebKitWebView*, WebKitLoadEvent event, gpointer data) {
    static_cast<Impl*>(data)->onLoadChanged(event);
  }

  static gboolean onDecidePolicy(WebKitWebView*, WebKitPolicyDecision* decision, WebKitPolicyDecisionType type,
                                 gpointer data) {
    return static_cast<Impl*>(data)->decide(decision, type);
  }

  // Never reached while the policy refuses new windows; no window is created either way.
  static GtkWidget* onCreate(WebKitWebView*, WebKitNavigationAction* action, gpointer data) {
    static_cast<Impl*>(data)->refused("new window to",
                                      webkit_uri_request_get_uri(webkit_navigation_action_get_request(action)));
    return nullptr;
  }

  static void onWebProcessTerminated(WebKitWebView*, WebKitWebProcessTerminationReason reason, gpointer data) {
    static_cast<Impl*>(data)->onTerminated(reason);
  }

  static gboolean onContextMenu(WebKitWebView*, WebKitContextMenu*, GdkEvent*, WebKitHitTestResult*, gpointer) {
    return TRUE;  // no menu (its Reload, Back and Inspect items are for development only)
  }

  static gboolean onKeyPress(GtkWidget*, GdkEventKey* key, gpointer) { return isReloadOrHistoryKey(key); }

  // The mouse's back and forward buttons.
  static gboolean onButtonPress(GtkWidget*, GdkEventButton* button, gpointer) {
    return button->button == 8 || button->button == 9;
  }
};

WebView::WebView() : impl_(std::make_unique<Impl>()) {}

Result<std::unique_ptr<WebView>> WebView::Create(bool debug) {
  if (!gtk_init_check(nullptr, nullptr)) return tavro::Error("webview: cannot open display");
  auto wv = std::unique_ptr<WebView>(new WebView);
  Impl* p = wv->impl_.get();
  p->debug = debug;
  p->automation = automationRequested();
  p->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  g_signal_connect(p->window, "destroy", G_CALLBACK(Impl::onDestroy), p);
  g_signal_connect(p->window, "hide", G_CALLBACK(Impl::onWindowHide), p);
  g_signal_connect(p->window, "show", G_CALLBACK(Impl::onWindowShow), p);
  // After the window and the view have drawn: the picture goes on top.
  g_signal_connect_after(p->window, "draw", G_CALLBACK(Impl::onWindowDraw), p);
  if (!debug) {
    // On the window, so the keys are caught before the focused view sees them.
    g_signal_connect(p->window, "key-press-event", G_CALLBACK(Impl::onKeyPress), p);
  }
  if (p->automation) tavro::StdLog("pavu: webview: automation allowed");
  p->scripts.emplace_back(kGlue);
  p->buildView();
  return wv;
}

WebView::~WebView() {
  if (impl_->window != nullptr) gtk_widget_destroy(impl_->window);  // runs onDestroy
}

void WebView::SetTitle(const std::string& title) {
  if (impl_->window != nullptr) gtk_window_set_title(GTK_WINDOW(impl_->window), title.c_str());
}

void WebView::SetSize(int width, int height, Hint hint) {
  if (impl_->window == nullptr) return;
  auto* win = GTK_WINDOW(impl_->window);
  gtk_window_set_resizable(win, hint != Hint::kFixed);
  if (hint == Hint::kNone || hint == Hint::kFixed) {
    gtk_window_set_default_size(win, width, height);
    gtk_window_resize(win, width, height);
    if (hint == Hint::kFixed) gtk_widget_set_size_request(impl_->window, width, height);
    return;
  }
  GdkGeometry g{};
  g.min_width = g.max_width = width;
  g.min_height = g.max_height = height;
  gtk_window_set_geometry_hints(win, nullptr, &g, hint == Hint::kMin ? GDK_HINT_MIN_SIZE : GDK_HINT_MAX_SIZE);
}

void WebView::Init(const std::string& js) {
  if (impl_->window == nullptr) return;
  impl_->scripts.push_back(js);
  if (impl_->manager != nullptr) addUserScript(impl_->manager, js);
}

void WebView::Navigate(const std::string& url) {
  if (impl_->view == nullptr) return;
  impl_->homeURL = url;
  impl_->homeOrigin = OriginOf(url);
  impl_->firstLoad = true;
  webkit_web_view_load_uri(impl_->view, url.c_str());
}

void WebView::SetExternalOpener(std::function<void(const std::string& url)> open) {
  impl_->openExternal = std::move(open);
}

void WebView::SetOnRestored(std::function<void()> fn) { impl_->onRestored = std::move(fn); }

void WebView::SetPageRelease(std::chrono::milliseconds after, std::function<bool()> mayRelease,
                             std::function<void()> onReleased, std::function<void()> onRecreated) {
  impl_->keeper.Configure(after, std::move(mayRelease), std::move(onReleased), std::move(onRecreated));
}

void WebView::PreparePage() { impl_->keeper.Prepare(); }

void WebView::SetBackgroundColor(const std::string& css) {
  GdkRGBA c;
  if (!gdk_rgba_parse(&c, css.c_str())) return;
  impl_->background = c;
  if (impl_->view != nullptr) webkit_web_view_set_background_color(impl_->view, &c);
}

void WebView::Run() {
  if (impl_->window == nullptr) return;
  gtk_widget_show_all(impl_->window);
  impl_->running = true;
  gtk_main();
  impl_->running = false;
}

void WebView::Terminate() {
  if (impl_->running) {
    impl_->running = false;
    gtk_main_quit();
  }
}

void WebView::Eval(const std::string& js, PictureTest stillTrue) { impl_->evalScript(js, std::move(stillTrue)); }

Result<void> WebView::Bind(const std::string& name, BindFn fn) {
  if (impl_->window == nullptr) return tavro::Error("webview: window destroyed");
  if (impl_->bindings.contains(name)) return tavro::Error("webview: function already bound: " + name);
  impl_->bindings.emplace(name, std::move(fn));
  std::string js = bindScript(name);
  impl_->scripts.push_back(js);
  if (impl_->manager != nullptr) {
    addUserScript(impl_->manager, js);
    impl_->evalScript(js);
  }
  return tavro::Ok();
}

void WebView::Return(const std::string& id, bool ok, const std::string& json) { impl_->settle(id, ok, json); }

void WebView::Dispatch(std::function<void()> fn) {
  auto* heap = new std::function<void()>(std::move(fn));
  g_idle_add_full(
      G_PRIORITY_HIGH_IDLE,
      [](gpointer data) -> gboolean {
        try {
          (*static_cast<std::function<void()>*>(data))();
        } catch (const std::exception& e) {
          tavro::StdLogf("pavu: dispatched function failed: {}", e.what());
        } catch (...) {
          tavro::StdLog("pavu: dispatched function failed");
        }
        return G_SOURCE_REMOVE;
      },
      heap, [](gpointer data) { delete static_cast<std::function<void()>*>(data); });
}

void* WebView::Window() const { return impl_->window; }

}  // namespace pavu::webview
