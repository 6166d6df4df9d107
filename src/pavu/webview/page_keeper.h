// The page's release while the window is hidden and its return (see WebView::SetPageRelease):
// the page's own state is read, a picture of it is taken and the view goes; shown again,
// the view is made anew with that state and the picture covers it until it has painted.
// Internal to the web view; GTK and WebKit types stay inside this folder.
//
// One state says where the page is in that life cycle:
//
//   live ──(hidden long enough, owner agrees)──▶ saving ──(state read, picture taken)──▶ released
//     ▲                                              │ shown meanwhile                      │ shown,
//     └──────────────────────────────────────────────┘                                     │ or prepared
//     ▲                                                                                    ▼
//     └──(picture gone)── revealing ◀──(the new page loaded, with a picture)── returning ◀─┘
//
// A new page that loads without a picture goes from returning to live at once.
//
// Thread contract: UI thread only, like the view.
#pragma once

#include <gtk/gtk.h>
#include <webkit2/webkit2.h>

#include <chrono>
#include <functional>
#include <string>

#include "pavu/webview/webview.h"

namespace pavu::webview {

// What the keeper needs of the view it keeps.
class PageHost {
 public:
  virtual ~PageHost() = default;
  virtual WebKitWebView* View() const = 0;  // null while released and once the window is gone
  virtual WebKitUserContentManager* Manager() const = 0;
  virtual bool Loaded() const = 0;
  virtual bool WindowVisible() const = 0;
  // Makes the view with every init script and binding (not yet loaded).
  virtual void BuildView() = 0;
  // Destroys the view and its web process; evaluations wait for the next page.
  virtual void DropView() = 0;
  virtual void LoadHome() = 0;
  virtual void Redraw() = 0;
  // Calls fn with the picture test of every evaluation waiting for the page.
  virtual void ForEachWaiting(const std::function<void(const PictureTest&)>& fn) const = 0;
};

class PageKeeper {
 public:
  enum class State {
    live,       // a page is on the view
    saving,     // its state is read and its picture taken before the view goes
    released,   // no view; evaluations wait
    returning,  // the view made again, its page loading (covered by the picture, if any)
    revealing,  // the new page loaded; the picture stays until it has painted
  };

  explicit PageKeeper(PageHost& host) : host_(host) {}
  ~PageKeeper();
  PageKeeper(const PageKeeper&) = delete;
  PageKeeper& operator=(const PageKeeper&) = delete;

  void Configure(std::chrono::milliseconds after, std::function<bool()> mayRelease, std::function<void()> onReleased,
                 std::function<void()> onRecreated);
  State state() const { return state_; }
  bool Released() const { return state_ == State::released; }

  void OnWindowHidden() { armReleaseTimer(); }
  void OnWindowShown();
  // PreparePage: a released page made again while the window stays hidden.
  void Prepare();
  // An evaluation waits for the page: a picture it makes untrue goes.
  void OnScriptWaiting(const PictureTest& stillTrue) { checkPicture(stillTrue); }
  // A page finished loading; true when it was the page made again after a release (the
  // keeper has handled it: no restore for it).
  bool OnLoadFinished();
  // Paints the picture over the window while it covers the new view.
  void Draw(cairo_t* cr);
  // The window is being destroyed: everything under way is let go.
  void OnWindowDestroyed();

 private:
  bool covering() const { return picture_ != nullptr && (state_ == State::returning || state_ == State::revealing); }
  void cancelReleaseTimer();
  void armReleaseTimer();
  void tryRelease();
  static void onStateSaved(GObject* source, GAsyncResult* result, gpointer data);
  static void onPictureTaken(GObject* source, GAsyncResult* result, gpointer data);
  void release(cairo_surface_t* shot);
  void recreate();
  void dropPicture();
  void checkPicture(const PictureTest& stillTrue);
  void uncover();
  void revealSoon(guint ms);
  void dropStateScript();

  PageHost& host_;
  State state_ = State::live;
  std::chrono::milliseconds releaseAfter_{0};  // 0: never
  std::function<bool()> mayRelease_;
  std::function<void()> onReleased_;
  std::function<void()> onRecreated_;
  guint releaseTimer_ = 0;
  GCancellable* stateRead_ = nullptr;              // the state read and picture; cancelled when the window goes
  std::string savedState_;                         // the page's own state (JSON) handed to the next page
  WebKitUserScript* stateScript_ = nullptr;        // hands savedState_ to the next page; removed once it loaded
  std::chrono::steady_clock::time_point askedAt_;  // when the page was last made again
  // A picture of the page taken as it was let go: shown over the new view from the moment the
  // window is shown until the new page has loaded and painted (its web process takes most of a
  // second to start), so the user finds the window as it was at once.
  cairo_surface_t* picture_ = nullptr;
  std::string pictureState_;  // the saved state of the page in the picture
  guint revealTimer_ = 0;
};

}  // namespace pavu::webview
