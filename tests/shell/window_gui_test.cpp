// The window modes on a real X server: a private Xvfb with openbox as window manager, so
// decorations and keep-above are real. Every check reads the window from outside the process
// (xwininfo, xprop, a screenshot).
#include <gtest/gtest.h>
#include <gtk/gtk.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <atomic>
#include <functional>
#include <future>
#include <optional>
#include <regex>
#include <string>
#include <thread>

#include "child.h"
#include "pavu/xvfb.h"
#include "shell/window.h"

// Last: Xlib's macros (None, Status, ...) clash with GoogleTest's names.
#include <X11/extensions/shape.h>
#include <gdk/gdkx.h>

namespace tavro::shell {
namespace {

constexpr const char* kTitle = "Tavro shell test";

std::string run(const std::string& cmd) { return testing::Shell(cmd); }

// Polls pred every 20 ms for up to 10 s.
bool waitFor(const std::function<bool()>& pred) {
  for (int i = 0; i < 500; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

class DesktopEnvironment : public ::testing::Environment {
 public:
  void SetUp() override {
    xvfb_ = std::make_unique<pavu::testing::Xvfb>();
    ASSERT_TRUE(xvfb_->ok());
    wm_ = ::fork();
    if (wm_ == 0) {
      ::setpgid(0, 0);
      ::execlp("openbox", "openbox", "--sm-disable", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    // Wait until openbox manages the screen: keep-above, frames and closing need it.
    ASSERT_TRUE(waitFor([] {
      return run("xprop -root _NET_SUPPORTING_WM_CHECK").find("window id #") != std::string::npos;
    }));
    ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  }
  void TearDown() override {
    if (wm_ > 0) {
      ::kill(wm_, SIGTERM);
      int status;
      ::waitpid(wm_, &status, 0);
    }
    xvfb_.reset();
  }
  const std::string& display() const { return xvfb_->display(); }

 private:
  std::unique_ptr<pavu::testing::Xvfb> xvfb_;
  pid_t wm_ = -1;
};

auto* const kDesktop =
    static_cast<DesktopEnvironment*>(::testing::AddGlobalTestEnvironment(new DesktopEnvironment));  // owned by gtest

// Turns the GTK main loop (this thread is the UI thread) until pred holds or 10 s pass.
bool pumpUntil(const std::function<bool()>& pred) {
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(10);
  while (std::chrono::steady_clock::now() < end) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    if (pred()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return false;
}

void pumpBriefly() {
  for (int i = 0; i < 10; ++i) {
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
}

int field(const std::string& text, const std::string& label) {
  std::smatch m;
  if (std::regex_search(text, m, std::regex(label + R"(:\s*(-?\d+))"))) return std::stoi(m[1]);
  return -99999;
}

// The input shape as the X server reports it (xwininfo shows only the visible shape), read
// on a connection of its own: "none" for the whole window, else the extents as "WxH+X+Y".
std::string inputShape(unsigned long xid) {
  Display* dpy = XOpenDisplay(kDesktop->display().c_str());
  if (dpy == nullptr) return "no display";
  int count = 0, ordering = 0;
  XRectangle* rects = XShapeGetRectangles(dpy, xid, ShapeInput, &count, &ordering);
  std::string out;
  Window root;
  int x, y;
  unsigned w, h, border, depth;
  XGetGeometry(dpy, xid, &root, &x, &y, &w, &h, &border, &depth);
  int x0 = 1 << 30, y0 = 1 << 30, x1 = -(1 << 30), y1 = -(1 << 30);
  for (int i = 0; i < count; ++i) {
    x0 = std::min<int>(x0, rects[i].x);
    y0 = std::min<int>(y0, rects[i].y);
    x1 = std::max<int>(x1, rects[i].x + rects[i].width);
    y1 = std::max<int>(y1, rects[i].y + rects[i].height);
  }
  // An unshaped window reports its own rectangle.
  if (count == 1 && x0 == 0 && y0 == 0 && x1 == static_cast<int>(w) && y1 == static_cast<int>(h))
    out = "none";
  else if (count > 0)
    out = std::to_string(x1 - x0) + "x" + std::to_string(y1 - y0) + "+" + std::to_string(x0) + "+" + std::to_string(y0);
  else
    out = "empty";
  if (rects != nullptr) XFree(rects);
  XCloseDisplay(dpy);
  return out;
}

// What xwininfo and xprop say about the window.
struct Seen {
  int x = 0, y = 0, w = 0, h = 0;  // client area, absolute
  bool mapped = false;
  bool above = false;
  int frameLeft = 0, frameTop = 0, frameRight = 0, frameBottom = 0;
  std::string shape;       // xwininfo -shape's bounding shape line
  std::string inputShape;  // xwininfo -shape's input shape line
};

Seen look(unsigned long xid) {
  Seen s;
  std::string id = std::to_string(xid);
  std::string info = run("xwininfo -shape -id " + id);
  s.x = field(info, "Absolute upper-left X");
  s.y = field(info, "Absolute upper-left Y");
  s.w = field(info, "Width");
  s.h = field(info, "Height");
  s.mapped = info.find("IsViewable") != std::string::npos;
  std::smatch m;
  if (std::regex_search(info, m, std::regex(R"((No window shape defined|Window shape extents:[^\n]*))"))) s.shape = m[1];
  s.inputShape = inputShape(xid);
  std::string props = run("xprop -id " + id + " _NET_WM_STATE _NET_FRAME_EXTENTS");
  s.above = props.find("_NET_WM_STATE_ABOVE") != std::string::npos;
  if (std::regex_search(props, m, std::regex(R"(_NET_FRAME_EXTENTS\(CARDINAL\) = (\d+), (\d+), (\d+), (\d+))"))) {
    s.frameLeft = std::stoi(m[1]);
    s.frameRight = std::stoi(m[2]);
    s.frameTop = std::stoi(m[3]);
    s.frameBottom = std::stoi(m[4]);
  }
  return s;
}

// The root window's work area as the window manager publishes it.
struct Area {
  int x, y, w, h;
};
Area workArea() {
  std::string out = run("xprop -root _NET_WORKAREA");
  std::smatch m;
  if (std::regex_search(out, m, std::regex(R"(= (\d+), (\d+), (\d+), (\d+))")))
    return {std::stoi(m[1]), std::stoi(m[2]), std::stoi(m[3]), std::stoi(m[4])};
  return {0, 0, 1280, 800};
}

void screenshot(const std::string& name) {
  std::filesystem::create_directories(SHELL_ARTIFACT_DIR);
  run("import -display " + kDesktop->display() + " -window root " + std::string(SHELL_ARTIFACT_DIR) + "/" + name);
}

// A real toplevel with a coloured body, found by the shell through its title.
class WindowGuiTest : public ::testing::Test {
 protected:
  void SetUp() override {
    SetDispatcher([](std::function<void()> fn) {
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer p) -> gboolean {
            (*static_cast<std::function<void()>*>(p))();
            return G_SOURCE_REMOVE;
          },
          new std::function<void()>(std::move(fn)), [](gpointer p) { delete static_cast<std::function<void()>*>(p); });
    });
    SetMainWindow(0);
    win_ = GTK_WINDOW(gtk_window_new(GTK_WINDOW_TOPLEVEL));
    g_object_ref_sink(win_);
    gtk_window_set_title(win_, kTitle);
    gtk_window_set_default_size(win_, 200, 150);
    GtkCssProvider* css = gtk_css_provider_new();
    gtk_css_provider_load_from_data(css, "window { background: #C66B47; }", -1, nullptr);
    gtk_style_context_add_provider(gtk_widget_get_style_context(GTK_WIDGET(win_)), GTK_STYLE_PROVIDER(css),
                                   GTK_STYLE_PROVIDER_PRIORITY_APPLICATION);
    g_object_unref(css);
    gtk_widget_show_all(GTK_WIDGET(win_));
    ASSERT_TRUE(pumpUntil([&] { return gtk_widget_get_mapped(GTK_WIDGET(win_)); }));
    xid_ = GDK_WINDOW_XID(gtk_widget_get_window(GTK_WIDGET(win_)));
  }
  void TearDown() override {
    gtk_widget_destroy(GTK_WIDGET(win_));
    g_object_unref(win_);
    pumpBriefly();
    SetDispatcher(nullptr);
  }

  // Runs everything posted to the UI thread so far and waits until the X server has
  // processed the requests it made.
  void drain() {
    bool ran = false;
    SetDispatcherMarker(&ran);
    ASSERT_TRUE(pumpUntil([&] { return ran; }));
    gdk_display_sync(gdk_display_get_default());
  }
  static void SetDispatcherMarker(bool* ran) {
    g_idle_add_full(
        G_PRIORITY_DEFAULT_IDLE,
        [](gpointer p) -> gboolean {
          *static_cast<bool*>(p) = true;
          return G_SOURCE_REMOVE;
        },
        ran, nullptr);
  }

  // Applies mode and waits until the window manager has placed the window as the mode says.
  Seen settle(int mode, Area wa) {
    WindowShape want = shapeFor(mode, {wa.x, wa.y, wa.w, wa.h}, 96);
    std::string wantShape = want.cornerW == 0 ? "No window shape defined"
                                              : "Window shape extents:  " + std::to_string(want.frame.w) + "x" +
                                                    std::to_string(want.frame.h) + "+0+0";
    SetWindowMode(kTitle, mode);
    drain();
    Seen s;
    bool ok = pumpUntil([&] {
      s = look(xid_);
      int fx = s.x - s.frameLeft, fy = s.y - s.frameTop;
      return s.mapped && s.w == want.frame.w && s.h == want.frame.h && fx == want.frame.x && fy == want.frame.y &&
             s.above == want.above && ((s.frameTop > 0) == want.decorated) && s.shape == wantShape;
    });
    EXPECT_TRUE(ok) << "mode " << mode << ": at " << s.x << "," << s.y << " size " << s.w << "x" << s.h
                    << " frame " << s.frameLeft << "," << s.frameTop << " above " << s.above << " " << s.shape;
    return s;
  }

  GtkWindow* win_ = nullptr;
  unsigned long xid_ = 0;
};

TEST_F(WindowGuiTest, FormCountdownCapsuleAndBackToForm) {
  Area wa = workArea();
  Seen form = settle(WindowForm, wa);
  EXPECT_GT(form.frameTop, 0);  // a real frame with a title bar
  EXPECT_EQ(form.shape, "No window shape defined");
  screenshot("form.png");

  Seen countdown = settle(WindowCountdown, wa);
  EXPECT_EQ(countdown.frameTop, 0);
  EXPECT_EQ(countdown.shape, "Window shape extents:  300x300+0+0");
  EXPECT_EQ(countdown.inputShape, "300x300+0+0");
  screenshot("countdown.png");

  Seen capsule = settle(WindowCapsule, wa);
  EXPECT_EQ(capsule.frameTop, 0);
  EXPECT_EQ(capsule.shape, "Window shape extents:  520x52+0+0");
  EXPECT_EQ(capsule.inputShape, "520x52+0+0");
  screenshot("capsule.png");

  // Back to the form: frame restored, keep-above dropped (both checked by settle), no shape.
  Seen again = settle(WindowForm, wa);
  EXPECT_GT(again.frameTop, 0);
  EXPECT_EQ(again.shape, "No window shape defined");
  EXPECT_EQ(again.inputShape, "none");
}

TEST_F(WindowGuiTest, UnknownModeGivesTheForm) {
  Area wa = workArea();
  settle(WindowCapsule, wa);
  Seen s = settle(7, wa);
  EXPECT_GT(s.frameTop, 0);
  EXPECT_FALSE(s.above);
  EXPECT_EQ(s.shape, "No window shape defined");
}

TEST_F(WindowGuiTest, CapsuleRegionFollowsThePillAndIgnoresEmptyRectangles) {
  Area wa = workArea();
  settle(WindowCapsule, wa);
  struct Case {
    int x, y, w, h;
    const char* extents;
  };
  const Case cases[] = {
      {4, 1, 300, 50, "300x50+4+1"},
      {10, 2, 200, 48, "200x48+10+2"},
      {10, 2, 0, 48, "200x48+10+2"},   // ignored: unchanged
      {10, 2, 120, -3, "200x48+10+2"},  // ignored: unchanged
      {4, 1, 300, 50, "300x50+4+1"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::Message() << c.x << "," << c.y << " " << c.w << "x" << c.h);
    SetCapsuleRegion(kTitle, c.x, c.y, c.w, c.h);
    drain();
    pumpBriefly();  // GTK applies a new shape with the next frame
    std::string want = std::string("Window shape extents:  ") + c.extents;
    Seen s;
    EXPECT_TRUE(pumpUntil([&] {
      s = look(xid_);
      return s.shape == want;
    })) << s.shape << " input " << s.inputShape;
    EXPECT_EQ(s.inputShape, c.extents);
    EXPECT_EQ(s.w, 520);  // the window keeps the capsule's full size
  }
  screenshot("capsule-pill.png");
}

TEST_F(WindowGuiTest, CloseHidesTheWindowAndRaiseShowsItAgain) {
  MakeMainWindowFloating(kTitle);
  ASSERT_TRUE(pumpUntil([&] { return look(xid_).frameTop > 0; }));  // framed by the window manager
  // Ask the window manager to close the window, as its close button does.
  Display* dpy = GDK_DISPLAY_XDISPLAY(gdk_display_get_default());
  XEvent ev{};
  ev.xclient.type = ClientMessage;
  ev.xclient.window = xid_;
  ev.xclient.message_type = XInternAtom(dpy, "_NET_CLOSE_WINDOW", False);
  ev.xclient.format = 32;
  ev.xclient.data.l[0] = CurrentTime;
  ev.xclient.data.l[1] = 2;  // source: pager
  XSendEvent(dpy, DefaultRootWindow(dpy), False, SubstructureRedirectMask | SubstructureNotifyMask, &ev);
  XFlush(dpy);
  ASSERT_TRUE(pumpUntil([&] { return !look(xid_).mapped; }));
  EXPECT_TRUE(GTK_IS_WINDOW(win_));  // hidden, not destroyed

  RaiseWindow(kTitle);
  ASSERT_TRUE(pumpUntil([&] { return look(xid_).mapped; }));
  HideWindow(kTitle);
  ASSERT_TRUE(pumpUntil([&] { return !look(xid_).mapped; }));
}

TEST_F(WindowGuiTest, TheWindowAsksForTheDarkTitleBar) {
  Area wa = workArea();
  for (int mode : {WindowForm, WindowCapsule, WindowForm}) {
    settle(mode, wa);
    EXPECT_NE(run("xprop -id " + std::to_string(xid_) + " _GTK_THEME_VARIANT")
                  .find("_GTK_THEME_VARIANT(UTF8_STRING) = \"dark\""),
              std::string::npos)
        << "mode " << mode;
  }
}

// The window the window manager has made active.
unsigned long activeWindow() {
  std::smatch m;
  std::string out = run("xprop -root _NET_ACTIVE_WINDOW");
  if (std::regex_search(out, m, std::regex(R"(window id # (0x[0-9a-f]+))"))) return std::stoul(m[1], nullptr, 16);
  return 0;
}

// Clicks at the centre of an X window (a user's action there, as the window manager sees it).
void clickOn(unsigned long xid) {
  run("xdotool mousemove --window " + std::to_string(xid) + " 40 40 click 1");
}

// The tray asks for the window after the user has been working in another program: the
// request carries a current timestamp, so focus-stealing prevention lets it through; both for
// a window behind another one and for a hidden one.
TEST_F(WindowGuiTest, RaiseFromTheTrayWinsTheFocusWithACurrentTimestamp) {
  MakeMainWindowFloating(kTitle);
  drain();
  ASSERT_TRUE(pumpUntil([&] { return look(xid_).frameTop > 0; }));
  // Another program's window, on a connection of its own.
  Display* other = XOpenDisplay(kDesktop->display().c_str());
  ASSERT_NE(other, nullptr);
  Window otherWin = XCreateSimpleWindow(other, DefaultRootWindow(other), 50, 50, 200, 200, 0, 0, 0xffffff);
  XStoreName(other, otherWin, "Other program");
  XMapWindow(other, otherWin);
  XSync(other, False);
  // Sees the focus requests that clients send to the window manager.
  Display* spy = XOpenDisplay(kDesktop->display().c_str());
  ASSERT_NE(spy, nullptr);
  XSelectInput(spy, DefaultRootWindow(spy), SubstructureNotifyMask);
  XSync(spy, False);
  const Atom activeAtom = XInternAtom(spy, "_NET_ACTIVE_WINDOW", False);
  auto focusRequests = [&] {
    std::vector<long> times;
    XSync(spy, False);
    while (XPending(spy) > 0) {
      XEvent ev;
      XNextEvent(spy, &ev);
      if (ev.type == ClientMessage && ev.xclient.message_type == activeAtom && ev.xclient.window == xid_)
        times.push_back(ev.xclient.data.l[1]);
    }
    return times;
  };
  auto serverTime = [&] { return gdk_x11_get_server_time(gtk_widget_get_window(GTK_WIDGET(win_))); };

  // The user worked in this window, then in the other program.
  clickOn(xid_);
  ASSERT_TRUE(pumpUntil([&] { return activeWindow() == xid_; }));
  clickOn(otherWin);
  ASSERT_TRUE(pumpUntil([&] { return activeWindow() == otherWin; }));
  pumpBriefly();
  focusRequests();  // only what follows counts
  guint32 before = serverTime();
  // From a task, as the tray's call-backs arrive over D-Bus: no input event at hand.
  std::thread([] { RaiseWindow(kTitle); }).join();
  drain();
  EXPECT_TRUE(pumpUntil([&] { return activeWindow() == xid_; })) << "the window manager kept the other window";
  auto times = focusRequests();
  ASSERT_EQ(times.size(), 1u);
  EXPECT_GE(static_cast<guint32>(times[0]), before);

  // Hidden, then the user works elsewhere: shown and asked for the same way.
  HideWindow(kTitle);
  ASSERT_TRUE(pumpUntil([&] { return !look(xid_).mapped; }));
  clickOn(otherWin);
  ASSERT_TRUE(pumpUntil([&] { return activeWindow() == otherWin; }));
  before = serverTime();
  std::thread([] { RaiseWindow(kTitle); }).join();
  drain();
  EXPECT_TRUE(pumpUntil([&] { return look(xid_).mapped && activeWindow() == xid_; }))
      << "mapped " << look(xid_).mapped << ", active " << activeWindow();
  times = focusRequests();
  ASSERT_EQ(times.size(), 1u);
  EXPECT_GE(static_cast<guint32>(times[0]), before);
  XCloseDisplay(spy);
  XDestroyWindow(other, otherWin);
  XCloseDisplay(other);
}

TEST_F(WindowGuiTest, NoWindowOfThatTitleChangesNothing) {
  Area wa = workArea();
  Seen before = settle(WindowForm, wa);
  SetWindowMode("Some other window", WindowCapsule);
  SetCapsuleRegion("Some other window", 0, 0, 100, 40);
  HideWindow("Some other window");
  drain();
  pumpBriefly();
  Seen after = look(xid_);
  EXPECT_TRUE(after.mapped);
  EXPECT_EQ(after.w, before.w);
  EXPECT_EQ(after.h, before.h);
  EXPECT_EQ(after.shape, "No window shape defined");
}

TEST_F(WindowGuiTest, MainWindowHandleWinsOverTheTitle) {
  SetMainWindow(reinterpret_cast<std::uintptr_t>(win_));
  EXPECT_EQ(findWindow("Some other window"), reinterpret_cast<std::uintptr_t>(win_));
  SetMainWindow(0);
  EXPECT_EQ(findWindow(kTitle), reinterpret_cast<std::uintptr_t>(win_));
  EXPECT_EQ(findWindow("Some other window"), 0u);
}

// Finds the visible toplevel with exactly this title (polling), "" when none comes.
std::string windowNamed(const std::string& title) {
  std::string id;
  bool found = waitFor([&] {
    id = run("timeout 10 xdotool search --onlyvisible --name '^" + title + "$'");
    auto nl = id.find('\n');
    if (nl != std::string::npos) id.resize(nl);
    return !id.empty() && id.find_first_not_of("0123456789") == std::string::npos;
  });
  return found ? id : "";
}

// Answers every dialog still open with Cancel (UI thread), so that a failed case cannot
// leave a caller of Confirm waiting.
void cancelOpenDialogs() {
  GList* all = gtk_window_list_toplevels();
  for (GList* it = all; it != nullptr; it = it->next)
    if (GTK_IS_DIALOG(it->data) && gtk_widget_get_visible(GTK_WIDGET(it->data)))
      gtk_dialog_response(GTK_DIALOG(it->data), GTK_RESPONSE_CANCEL);
  g_list_free(all);
}

// The confirmation box, answered from the keyboard through the window manager. The box runs
// on the UI thread; the keys come from a thread of their own so that the UI thread (this
// test's thread) keeps turning while xdotool waits for the window manager.
TEST_F(WindowGuiTest, ConfirmIsTrueOnlyForOkWithCancelTheDefault) {
  struct Case {
    const char* keys;
    bool onUiThread;  // called from a page binding; else from a task, which waits for the UI thread
    bool want;
  };
  const Case cases[] = {
      {"Return", false, false},  // Enter takes the default button: Cancel
      {"Escape", false, false},
      {"alt+F4", false, false},  // closed by the window manager
      {"alt+o", false, true},    // OK by its mnemonic
      {"Tab Return", false, true},  // from Cancel on to OK
      {"Return", true, false},
      {"alt+o", true, true},
  };
  int n = 0;
  for (const Case& c : cases) {
    std::string title = "Confirm test " + std::to_string(++n);
    SCOPED_TRACE(title + ": " + c.keys + (c.onUiThread ? " (UI thread)" : ""));
    std::string props;
    std::atomic<bool> answered{false};
    std::thread answerer([&, first = n == 1] {
      std::string id = windowNamed(title);
      if (id.empty()) return;
      props = run("xprop -id " + id + " _NET_WM_STATE _NET_WM_WINDOW_TYPE");
      if (first) screenshot("confirm.png");
      run("timeout 10 xdotool windowactivate --sync " + id + " key --delay 50 " + c.keys);
      answered = true;
    });
    bool got = false;
    // A watchdog on the main loop ends a box nobody answered (the box's own loop keeps
    // turning the main context, so it fires even while a caller waits for the box).
    std::atomic<bool> fired{false};
    guint watchdog = g_timeout_add_seconds(
        30,
        [](gpointer f) -> gboolean {
          static_cast<std::atomic<bool>*>(f)->store(true);
          cancelOpenDialogs();
          return G_SOURCE_REMOVE;
        },
        &fired);
    std::optional<bool> result;
    if (c.onUiThread) {
      // As a page binding calls it: from a function the main loop runs.
      struct Call {
        std::string title;
        std::optional<bool>* result;
      };
      g_idle_add_full(
          G_PRIORITY_DEFAULT,
          [](gpointer p) -> gboolean {
            auto* call = static_cast<Call*>(p);
            *call->result = Confirm(call->title, "Discard this recording? It cannot be undone.", "Discard");
            return G_SOURCE_REMOVE;
          },
          new Call{title, &result}, [](gpointer p) { delete static_cast<Call*>(p); });
      while (!result) g_main_context_iteration(nullptr, TRUE);
      got = *result;
    } else {
      std::promise<bool> done;
      auto answer = done.get_future();
      std::thread caller([&] { done.set_value(Confirm(title, "Discard this recording?", "Discard")); });
      while (answer.wait_for(std::chrono::milliseconds(5)) != std::future_status::ready) {
        while (g_main_context_iteration(nullptr, FALSE)) {
        }
      }
      caller.join();
      got = answer.get();
    }
    if (!fired) g_source_remove(watchdog);
    EXPECT_FALSE(fired) << "nobody answered the box";
    answerer.join();
    ASSERT_TRUE(answered) << "the box did not appear or take the keys";
    EXPECT_EQ(got, c.want);
    EXPECT_NE(props.find("_NET_WM_STATE_ABOVE"), std::string::npos) << props;
    EXPECT_NE(props.find("_NET_WM_STATE_MODAL"), std::string::npos) << props;
    EXPECT_NE(props.find("_NET_WM_WINDOW_TYPE_DIALOG"), std::string::npos) << props;
    // The box is gone once answered.
    EXPECT_TRUE(pumpUntil([&] { return run("xdotool search --onlyvisible --name '^" + title + "$'").empty(); }));
  }
}

// A drag on the frameless capsule: the button goes down on the window, the page asks for a
// native move, and the window follows the pointer until the button is released.
TEST_F(WindowGuiTest, DragMoveMovesTheWindowWithThePointer) {
  Area wa = workArea();
  Seen start = settle(WindowCapsule, wa);
  int px = start.x + 100, py = start.y + 20;
  // As the page does: DragMove once the press has reached the window.
  bool pressed = false;
  gtk_widget_add_events(GTK_WIDGET(win_), GDK_BUTTON_PRESS_MASK);
  gulong handler = g_signal_connect(win_, "button-press-event", G_CALLBACK(+[](GtkWidget*, GdkEvent*, gpointer p) {
                                      *static_cast<bool*>(p) = true;
                                      return FALSE;
                                    }),
                                    &pressed);
  run("xdotool mousemove " + std::to_string(px) + " " + std::to_string(py) + " mousedown 1");
  bool arrived = pumpUntil([&] { return pressed; });
  g_signal_handler_disconnect(win_, handler);
  if (!arrived) run("xdotool mouseup 1");
  ASSERT_TRUE(arrived) << "the press did not reach the window";
  DragMove(kTitle);
  drain();
  // The window manager moves the window with the pointer from now on; it follows motion
  // events, so the pointer keeps stepping until the window has arrived.
  const int dx = -150, dy = -300;
  int step = 0;
  Seen s;
  bool moved = pumpUntil([&] {
    int wiggle = (step++ % 2);
    run("xdotool mousemove " + std::to_string(px + dx + wiggle) + " " + std::to_string(py + dy));
    s = look(xid_);
    return std::abs(s.x - (start.x + dx + wiggle)) <= 1 && s.y == start.y + dy;
  });
  run("xdotool mousemove " + std::to_string(px + dx) + " " + std::to_string(py + dy) + " mouseup 1");
  EXPECT_TRUE(moved) << "from " << start.x << "," << start.y << " now " << s.x << "," << s.y;
  // The move ends with the button: further motion leaves the window where it is.
  ASSERT_TRUE(pumpUntil([&] {
    s = look(xid_);
    return s.x == start.x + dx && s.y == start.y + dy;
  })) << s.x << "," << s.y;
  run("xdotool mousemove 5 5");
  pumpBriefly();
  s = look(xid_);
  EXPECT_EQ(s.x, start.x + dx);
  EXPECT_EQ(s.y, start.y + dy);
}

}  // namespace
}  // namespace tavro::shell
