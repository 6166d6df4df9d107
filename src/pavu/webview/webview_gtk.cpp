#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <cstdlib>
#include <cstring>
#include <deque>
#include <map>

#include <nlohmann/json.hpp>

#include "base/format.h"
#include "base/task.h"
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

}  // namespace

struct WebView::Impl {
  GtkWidget* window = nullptr;  // null once destroyed
  WebKitWebView* view = nullptr;
  WebKitUserContentManager* manager = nullptr;
  bool running = false;
  bool loaded = false;
  std::deque<std::string> queued;  // evals waiting for the page to finish loading
  std::map<std::string, BindFn> bindings;

  void evalNow(const std::string& js) {
    webkit_web_view_evaluate_javascript(view, js.data(), static_cast<gssize>(js.size()), nullptr, nullptr,
                                        nullptr, nullptr, nullptr);
  }

  void onMessage(const std::string& text) {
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

  void evalScript(const std::string& js) {
    if (view == nullptr) return;
    if (loaded) {
      evalNow(js);
      return;
    }
    if (queued.size() >= kMaxQueuedEvals) {
      tavro::StdLog("pavu: webview: too many scripts waiting for the page; one dropped");
      return;
    }
    queued.push_back(js);
  }

  void onLoadChanged(WebKitLoadEvent event) {
    if (event == WEBKIT_LOAD_STARTED) {
      loaded = false;
    } else if (event == WEBKIT_LOAD_FINISHED) {
      loaded = true;
      while (!queued.empty() && view != nullptr) {
        std::string js = std::move(queued.front());
        queued.pop_front();
        evalNow(js);
      }
    }
  }

  static void onDestroy(GtkWidget*, gpointer data) {
    auto* self = static_cast<Impl*>(data);
    self->window = nullptr;
    self->view = nullptr;
    self->manager = nullptr;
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
};

WebView::WebView() : impl_(std::make_unique<Impl>()) {}

Result<std::unique_ptr<WebView>> WebView::Create(bool debug) {
  if (!gtk_init_check(nullptr, nullptr)) return tavro::Error("webview: cannot open display");
  auto wv = std::unique_ptr<WebView>(new WebView);
  Impl* p = wv->impl_.get();
  p->window = gtk_window_new(GTK_WINDOW_TOPLEVEL);
  p->manager = webkit_user_content_manager_new();
  const bool automation = automationRequested();
  WebKitWebContext* context = webkit_web_context_get_default();
  if (automation) webkit_web_context_set_automation_allowed(context, TRUE);
  p->view = WEBKIT_WEB_VIEW(g_object_new(WEBKIT_TYPE_WEB_VIEW, "web-context", context, "user-content-manager",
                                         p->manager, "is-controlled-by-automation", automation ? TRUE : FALSE,
                                         nullptr));
  if (automation) {
    g_signal_connect_object(context, "automation-started", G_CALLBACK(onAutomationStarted), p->view,
                            G_CONNECT_DEFAULT);
    tavro::StdLog("pavu: webview: automation allowed");
  }
  g_object_unref(p->manager);  // the view holds it
  g_signal_connect(p->window, "destroy", G_CALLBACK(Impl::onDestroy), p);
  g_signal_connect(p->manager, "script-message-received::__pavu", G_CALLBACK(Impl::onScriptMessage), p);
  webkit_user_content_manager_register_script_message_handler(p->manager, "__pavu");
  g_signal_connect(p->view, "load-changed", G_CALLBACK(Impl::onLoad), p);
  addUserScript(p->manager, kGlue);

  WebKitSettings* settings = webkit_web_view_get_settings(p->view);
  if (debug) {
    webkit_settings_set_enable_developer_extras(settings, TRUE);
    webkit_settings_set_enable_write_console_messages_to_stdout(settings, TRUE);
  }
  gtk_container_add(GTK_CONTAINER(p->window), GTK_WIDGET(p->view));
  // The window is shown by Run, once title and size are set, so that it maps at its size.
  gtk_widget_show(GTK_WIDGET(p->view));
  gtk_widget_grab_focus(GTK_WIDGET(p->view));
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
  if (impl_->manager != nullptr) addUserScript(impl_->manager, js);
}

void WebView::Navigate(const std::string& url) {
  if (impl_->view != nullptr) webkit_web_view_load_uri(impl_->view, url.c_str());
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

void WebView::Eval(const std::string& js) { impl_->evalScript(js); }

Result<void> WebView::Bind(const std::string& name, BindFn fn) {
  if (impl_->manager == nullptr) return tavro::Error("webview: window destroyed");
  if (impl_->bindings.contains(name)) return tavro::Error("webview: function already bound: " + name);
  impl_->bindings.emplace(name, std::move(fn));
  std::string js = bindScript(name);
  addUserScript(impl_->manager, js);
  impl_->evalScript(js);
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
