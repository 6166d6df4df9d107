#include "pavu/webview/page_keeper.h"

#include <exception>

#include "base/task.h"

namespace pavu::webview {

// What is left when the window went first (its destroy ran OnWindowDestroyed): nothing; the
// host is not asked, being destroyed itself.
PageKeeper::~PageKeeper() {
  cancelReleaseTimer();
  if (stateRead_ != nullptr) {
    g_cancellable_cancel(stateRead_);
    g_clear_object(&stateRead_);
  }
  if (stateScript_ != nullptr) webkit_user_script_unref(stateScript_);
  if (revealTimer_ != 0) g_source_remove(revealTimer_);
  if (picture_ != nullptr) cairo_surface_destroy(picture_);
}

void PageKeeper::Configure(std::chrono::milliseconds after, std::function<bool()> mayRelease,
                           std::function<void()> onReleased, std::function<void()> onRecreated) {
  releaseAfter_ = after;
  mayRelease_ = std::move(mayRelease);
  onReleased_ = std::move(onReleased);
  onRecreated_ = std::move(onRecreated);
}

void PageKeeper::cancelReleaseTimer() {
  if (releaseTimer_ != 0) g_source_remove(releaseTimer_);
  releaseTimer_ = 0;
}

void PageKeeper::armReleaseTimer() {
  cancelReleaseTimer();
  if (releaseAfter_.count() <= 0 || state_ == State::released || host_.View() == nullptr) return;
  releaseTimer_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, static_cast<guint>(releaseAfter_.count()),
      [](gpointer data) -> gboolean {
        auto* self = static_cast<PageKeeper*>(data);
        self->releaseTimer_ = 0;
        self->tryRelease();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

// The window has stayed hidden for releaseAfter: unless the owner still needs the page (it
// is asked again after the same time), the page hands over its own state and the view goes,
// and with it the web process.
void PageKeeper::tryRelease() {
  if (host_.View() == nullptr || host_.WindowVisible()) return;
  // A page still loading (made again ahead of a show that may not come) has no state to give
  // yet: it is asked again after the same time, so that it goes again while hidden.
  if (state_ == State::returning || ((state_ == State::live || state_ == State::revealing) && !host_.Loaded())) {
    armReleaseTimer();
    return;
  }
  if (state_ != State::live && state_ != State::revealing) return;
  if (mayRelease_) {
    bool may = false;
    try {
      may = mayRelease_();
    } catch (const std::exception& e) {
      tavro::StdLogf("pavu: webview: release check failed: {}", e.what());
    }
    if (!may) {
      armReleaseTimer();
      return;
    }
  }
  state_ = State::saving;
  static constexpr const char* kSave = "window.__pavuSaveState ? JSON.stringify(window.__pavuSaveState()) : null";
  if (stateRead_ == nullptr) stateRead_ = g_cancellable_new();
  webkit_web_view_evaluate_javascript(host_.View(), kSave, -1, nullptr, nullptr, stateRead_, onStateSaved, this);
}

void PageKeeper::onStateSaved(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  JSCValue* value = webkit_web_view_evaluate_javascript_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    g_error_free(error);  // the window is gone, and with it data
    return;
  }
  auto* self = static_cast<PageKeeper*>(data);
  std::string state;
  if (value != nullptr) {
    if (jsc_value_is_string(value)) {
      char* text = jsc_value_to_string(value);
      state = text != nullptr ? text : "";
      g_free(text);
    }
    g_object_unref(value);
  } else {
    tavro::StdLogf("pavu: webview: the page's state could not be read: {}", error != nullptr ? error->message : "?");
    g_clear_error(&error);
  }
  // The view this answer came from may be gone (the window closed) or shown again meanwhile.
  if (self->state_ != State::saving || WEBKIT_WEB_VIEW(source) != self->host_.View()) return;
  if (self->host_.WindowVisible()) {
    self->state_ = State::live;
    return;
  }
  // Still saving: the picture of the page is taken next, then the view goes.
  self->savedState_ = std::move(state);
  webkit_web_view_get_snapshot(self->host_.View(), WEBKIT_SNAPSHOT_REGION_VISIBLE, WEBKIT_SNAPSHOT_OPTIONS_NONE,
                               self->stateRead_, onPictureTaken, self);
}

void PageKeeper::onPictureTaken(GObject* source, GAsyncResult* result, gpointer data) {
  GError* error = nullptr;
  cairo_surface_t* shot = webkit_web_view_get_snapshot_finish(WEBKIT_WEB_VIEW(source), result, &error);
  if (g_error_matches(error, G_IO_ERROR, G_IO_ERROR_CANCELLED)) {
    g_error_free(error);  // the window is gone, and with it data
    return;
  }
  auto* self = static_cast<PageKeeper*>(data);
  if (shot == nullptr) {
    // The page goes all the same; the window shows its ground colour until the new one paints.
    tavro::StdLogf("pavu: webview: no picture of the page: {}", error != nullptr ? error->message : "?");
    g_clear_error(&error);
  }
  if (self->state_ != State::saving || WEBKIT_WEB_VIEW(source) != self->host_.View() || self->host_.WindowVisible()) {
    if (shot != nullptr) cairo_surface_destroy(shot);
    return;
  }
  self->release(shot);
}

void PageKeeper::release(cairo_surface_t* shot) {
  dropPicture();
  picture_ = shot;
  pictureState_ = savedState_;
  state_ = State::released;  // first, so the view's signals while it goes find it released
  host_.DropView();
  tavro::StdLog("pavu: webview: window hidden; page released");
  if (onReleased_) {
    try {
      onReleased_();
    } catch (const std::exception& e) {
      tavro::StdLogf("pavu: webview: after-release work failed: {}", e.what());
    }
  }
}

void PageKeeper::OnWindowShown() {
  cancelReleaseTimer();
  if (state_ == State::saving) state_ = State::live;  // a state read under way is let go
  recreate();
}

void PageKeeper::Prepare() {
  if (state_ != State::released || host_.WindowVisible()) return;
  tavro::StdLog("pavu: webview: page made again ahead of showing the window");
  recreate();
  armReleaseTimer();  // hidden still: let go again unless it is shown
}

// The window is being shown (or soon will be): a released page is made again at once, with
// its saved state, so the user finds what was there.
void PageKeeper::recreate() {
  if (state_ != State::released) return;
  state_ = State::returning;
  askedAt_ = std::chrono::steady_clock::now();
  host_.BuildView();
  if (!savedState_.empty() && savedState_ != "null") {
    std::string js = "window.__PAVU_SAVED_STATE__ = " + savedState_ + ";";
    stateScript_ = webkit_user_script_new(js.c_str(), WEBKIT_USER_CONTENT_INJECT_TOP_FRAME,
                                          WEBKIT_USER_SCRIPT_INJECT_AT_DOCUMENT_START, nullptr, nullptr);
    webkit_user_content_manager_add_script(host_.Manager(), stateScript_);
  }
  savedState_.clear();
  host_.ForEachWaiting([this](const PictureTest& t) { checkPicture(t); });  // made while the page was away
  // However the load goes, the picture never stays longer than this.
  revealSoon(10000);
  host_.LoadHome();
}

bool PageKeeper::OnLoadFinished() {
  if (state_ != State::returning) return false;
  // A page made again after a release: it has taken its own state back from the init
  // script, which must not reach a later reload; the owner refills what it holds.
  state_ = picture_ != nullptr ? State::revealing : State::live;
  revealSoon(100);
  dropStateScript();
  tavro::StdLogf(
      "pavu: webview: page back {} ms after it was asked for",
      std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - askedAt_).count());
  if (onRecreated_) {
    try {
      onRecreated_();
    } catch (const std::exception& e) {
      tavro::StdLogf("pavu: webview: page refill failed: {}", e.what());
    }
  }
  return true;
}

void PageKeeper::dropPicture() {
  if (revealTimer_ != 0) g_source_remove(revealTimer_);
  revealTimer_ = 0;
  if (picture_ != nullptr) cairo_surface_destroy(picture_);
  picture_ = nullptr;
  pictureState_.clear();
  if (state_ == State::revealing) state_ = State::live;
}

// A script for the new page that changes what the picture shows takes the picture away.
void PageKeeper::checkPicture(const PictureTest& stillTrue) {
  if (!covering() || !stillTrue) return;
  bool still = true;
  try {
    still = stillTrue(pictureState_);
  } catch (const std::exception& e) {
    tavro::StdLogf("pavu: webview: picture check failed: {}", e.what());
    still = false;
  }
  if (!still) uncover();
}

// The picture goes and the window draws what is beneath it.
void PageKeeper::uncover() {
  dropPicture();
  host_.Redraw();
}

// The new page has loaded (or is loading): once it has had time to paint, the picture goes.
void PageKeeper::revealSoon(guint ms) {
  if (!covering()) return;
  if (revealTimer_ != 0) g_source_remove(revealTimer_);
  revealTimer_ = g_timeout_add_full(
      G_PRIORITY_DEFAULT, ms,
      [](gpointer data) -> gboolean {
        auto* self = static_cast<PageKeeper*>(data);
        self->revealTimer_ = 0;
        self->uncover();
        return G_SOURCE_REMOVE;
      },
      this, nullptr);
}

void PageKeeper::Draw(cairo_t* cr) {
  WebKitWebView* view = host_.View();
  if (!covering() || view == nullptr) return;
  GtkAllocation a;
  gtk_widget_get_allocation(GTK_WIDGET(view), &a);
  cairo_save(cr);
  cairo_rectangle(cr, a.x, a.y, a.width, a.height);
  cairo_clip(cr);
  cairo_set_source_surface(cr, picture_, a.x, a.y);
  cairo_paint(cr);
  cairo_restore(cr);
}

void PageKeeper::dropStateScript() {
  if (stateScript_ == nullptr) return;
  if (WebKitUserContentManager* manager = host_.Manager(); manager != nullptr) {
    webkit_user_content_manager_remove_script(manager, stateScript_);
  }
  webkit_user_script_unref(stateScript_);
  stateScript_ = nullptr;
}

void PageKeeper::OnWindowDestroyed() {
  cancelReleaseTimer();
  if (stateRead_ != nullptr) {
    g_cancellable_cancel(stateRead_);
    g_clear_object(&stateRead_);
  }
  dropStateScript();
  dropPicture();
  state_ = State::live;
}

}  // namespace pavu::webview
