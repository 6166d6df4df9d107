// The host, the bridge and the web view with the real WebKitGTK under a private Xvfb.
#include <arpa/inet.h>
#include <gtk/gtk.h>
#include <netinet/in.h>
#include <poll.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <webkit2/webkit2.h>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "base/format.h"
#include "pavu/desktop/bridge.h"
#include "pavu/webview/webview.h"
#include "support/test_env.h"
#include "xvfb.h"

// Last, and without Xlib's macros that clash with other names.
#include <gdk/gdkx.h>
#undef Status
#undef None
#undef Bool
#undef True
#undef False

namespace pavu::desktop {
namespace {

using namespace std::chrono_literals;
using Json = nlohmann::json;

pavu::testing::Xvfb* xvfb = nullptr;

class XvfbEnvironment : public ::testing::Environment {
 public:
  void SetUp() override { xvfb = new pavu::testing::Xvfb; }
  void TearDown() override {
    delete xvfb;
    xvfb = nullptr;
  }
};
const auto* const kXvfb = ::testing::AddGlobalTestEnvironment(new XvfbEnvironment);  // owned by gtest

// The page: runs every call given in window.cases and reports each outcome through the
// bound "report" function.
constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><title>pavu</title></head>
<body style="background:#2d6cdf;color:white;font:24px sans-serif"><h1>pavu host test</h1>
<script>
window.seen = [];
window.runCases = async function (cases) {
  const out = {};
  for (const [key, name, args] of cases) {
    try {
      out[key] = { ok: true, value: await window.__pavu.call(name, args) };
    } catch (e) {
      out[key] = { ok: false, value: e };
    }
  }
  out.secret = window.__PAVU_SECRET__ === undefined ? null : window.__PAVU_SECRET__;
  out.globals = typeof window.add === "function" && typeof window.report === "function";
  await window.report(JSON.stringify(out));
};
</script></body></html>)HTML";

http::Response page(const http::Request&) {
  http::Response r;
  r.Headers.Set("Content-Type", "text/html; charset=utf-8");
  r.Body = kPage;
  return r;
}

// Runs the host on this (the UI) thread while driver runs on another; the driver waits for
// the window, does its work and closes the window.
void runWithDriver(App& host, const std::function<void(bridge::App&)>& driver) {
  ASSERT_TRUE(xvfb != nullptr && xvfb->ok()) << "Xvfb did not start";
  bridge::App b(host);
  std::thread t([&] {
    for (int i = 0; i < 150 && b.NativeHandle() == 0; ++i) std::this_thread::sleep_for(100ms);
    if (b.NativeHandle() != 0) driver(b);
    host.Terminate();
  });
  auto r = host.Run();
  t.join();
  ASSERT_TRUE(r) << r.error().Message();
}

// Saves the screen as a test artifact and returns the colour of the pixel at (x, y) as
// ImageMagick prints it ("srgb(r,g,b)").
std::string saveScreenshot(const std::string& name, int x, int y) {
  std::filesystem::create_directories(PAVU_ARTIFACT_DIR);
  std::string file = std::string(PAVU_ARTIFACT_DIR) + "/" + name;
  std::string cmd = "import -display " + xvfb->display() + " -window root " + file + " >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0) << cmd;
  std::string probe = "convert " + file + " -format '%[pixel:p{" + std::to_string(x) + "," + std::to_string(y) +
                      "}]' info: 2>/dev/null";
  std::string out;
  if (FILE* p = ::popen(probe.c_str(), "r")) {
    char buf[128];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
  }
  return out;
}

Config testConfig() {
  Config c;
  c.Title = "pavu test";
  c.Width = 520;
  c.Height = 560;
  return c;
}

TEST(DesktopGuiTest, PageCallsBoundFunctions) {
  App host(testConfig(), page, nullptr);
  bridge::App b(host);
  EXPECT_EQ(b.NativeHandle(), 0u);
  auto early = b.Bind("early", [] {});
  ASSERT_FALSE(early);
  EXPECT_EQ(early.error().Message(), "webview not initialized");

  tavro::Channel<std::string> reports(4);
  std::atomic<int> addRuns{0};
  runWithDriver(host, [&](bridge::App& b) {
    ASSERT_TRUE(b.Bind("report", [&](std::string s) { (void)reports.TrySend(std::move(s)); }));
    ASSERT_TRUE(b.Bind("echo", [](std::string s) { return s; }));
    ASSERT_TRUE(b.Bind("negate", [](bool v) { return !v; }));
    ASSERT_TRUE(b.Bind("add", [&](double x, double y) {
      ++addRuns;
      return x + y;
    }));
    ASSERT_TRUE(b.Bind("fail", []() -> tavro::Result<void> { return tavro::Error("it broke"); }));
    ASSERT_TRUE(b.Bind("okOrNull", []() -> tavro::Result<void> { return tavro::Ok(); }));
    ASSERT_TRUE(b.Bind("valueAndError", [] { return ValueAndError<std::string>{"lost", tavro::Error("bad")}; }));
    ASSERT_TRUE(b.Bind("valueNoError", [] { return ValueAndError<std::string>{"kept", std::nullopt}; }));
    ASSERT_TRUE(b.Bind("flags", [] { return std::map<std::string, bool>{{"b", false}, {"a", true}}; }));
    ASSERT_TRUE(b.Bind("texts", [] { return std::map<std::string, std::string>{{"k", "v"}}; }));
    ASSERT_TRUE(b.Bind("nan", [] { return std::nan(""); }));
    ASSERT_TRUE(b.Bind("nothing", [] {}));
    ASSERT_TRUE(b.Bind("throws", []() -> int { throw std::runtime_error("thrown"); }));
    ASSERT_TRUE(b.Bind("join", [](std::string sep, std::vector<std::string> rest) {
      std::string out;
      for (const auto& s : rest) out += (out.empty() ? "" : sep) + s;
      return out;
    }));
    // The page runs the cases once the bindings are in; this eval may arrive before the
    // page has loaded and must then wait for it.
    b.Eval(R"(window.runCases([
      ["echo", "echo", ["h\u00e9llo \u2028 \"q\""]],
      ["negate", "negate", [true]],
      ["add", "add", [1.25, 2.25]],
      ["addTooFew", "add", [1]],
      ["addTooMany", "add", [1, 2, 3]],
      ["addWrongType", "add", ["x", 1]],
      ["fail", "fail", []],
      ["okOrNull", "okOrNull", []],
      ["valueAndError", "valueAndError", []],
      ["valueNoError", "valueNoError", []],
      ["flags", "flags", []],
      ["texts", "texts", []],
      ["nan", "nan", []],
      ["nothing", "nothing", []],
      ["throws", "throws", []],
      ["join", "join", ["-", "a", "b", "c"]],
      ["joinNone", "join", ["-"]],
      ["joinTooFew", "join", []],
      ["unknown", "notBound", []]
    ]))");
    std::string text;
    ASSERT_EQ(reports.ReceiveUntil(std::chrono::steady_clock::now() + 30s, text), tavro::RecvStatus::kOk);
    Json got = Json::parse(text);
    struct Want {
      const char* key;
      bool ok;
      Json value;
    } wants[] = {
        {"echo", true, "h\u00e9llo \u2028 \"q\""},
        {"negate", true, false},
        {"add", true, 3.5},
        {"addTooFew", false, "function arguments mismatch"},
        {"addTooMany", false, "function arguments mismatch"},
        {"addWrongType", false, "json: cannot unmarshal string into value of type float64"},
        {"fail", false, "it broke"},
        {"okOrNull", true, nullptr},
        {"valueAndError", false, "bad"},
        {"valueNoError", true, "kept"},
        {"flags", true, Json{{"a", true}, {"b", false}}},
        {"texts", true, Json{{"k", "v"}}},
        {"nan", false, "json: unsupported value: NaN"},
        {"nothing", true, nullptr},
        {"throws", false, "thrown"},
        {"join", true, "a-b-c"},
        {"joinNone", true, ""},
        {"joinTooFew", false, "function arguments mismatch"},
        {"unknown", false, "function not bound: notBound"},
    };
    for (const auto& w : wants) {
      SCOPED_TRACE(w.key);
      ASSERT_TRUE(got.contains(w.key));
      EXPECT_EQ(got[w.key]["ok"], w.ok);
      EXPECT_EQ(got[w.key]["value"], w.value);
    }
    EXPECT_EQ(addRuns, 1);  // the mismatched and undecodable calls never ran
    EXPECT_EQ(got["secret"], host.Secret());
    EXPECT_EQ(host.Secret().size(), 44u);
    EXPECT_EQ(got["globals"], true);
    // The page is painted, not only run: its background fills the window at the origin.
    EXPECT_EQ(saveScreenshot("pavu-desktop-gui.png", 100, 300), "srgb(45,108,223)");
  });

  // The window is gone: every bridge call takes its fallback.
  EXPECT_EQ(b.NativeHandle(), 0u);
  auto late = b.Bind("late", [] {});
  ASSERT_FALSE(late);
  EXPECT_EQ(late.error().Message(), "webview not initialized");
  b.Eval("window.nothing = 1");
  auto caller = std::this_thread::get_id();
  bool ranHere = false;
  b.Dispatch([&] { ranHere = std::this_thread::get_id() == caller; });
  EXPECT_TRUE(ranHere);
}

TEST(DesktopGuiTest, EvalsFromFourThreadsArriveInOrderAndDispatchRunsOnUiThread) {
  App host(testConfig(), page, nullptr);
  tavro::Channel<std::string> reports(4);
  const auto uiThread = std::this_thread::get_id();
  runWithDriver(host, [&](bridge::App& b) {
    ASSERT_TRUE(b.Bind("report", [&](std::string s) { (void)reports.TrySend(std::move(s)); }));
    constexpr int kThreads = 4, kEach = 250;
    std::vector<std::thread> pushers;
    for (int t = 0; t < kThreads; ++t) {
      pushers.emplace_back([&b, t] {
        for (int i = 0; i < kEach; ++i) b.Eval("window.seen.push([" + std::to_string(t) + "," + std::to_string(i) + "])");
      });
    }
    for (auto& p : pushers) p.join();
    b.Eval("window.report(JSON.stringify(window.seen))");
    std::string text;
    ASSERT_EQ(reports.ReceiveUntil(std::chrono::steady_clock::now() + 30s, text), tavro::RecvStatus::kOk);
    Json seen = Json::parse(text);
    ASSERT_EQ(seen.size(), static_cast<std::size_t>(kThreads * kEach));
    std::vector<int> next(kThreads, 0);
    for (const auto& e : seen) {
      int t = e[0], i = e[1];
      ASSERT_EQ(i, next[t]) << "thread " << t;
      ++next[t];
    }

    tavro::Channel<bool> onUi(1);
    b.Dispatch([&] { (void)onUi.TrySend(std::this_thread::get_id() == uiThread); });
    bool wasUi = false;
    ASSERT_EQ(onUi.ReceiveUntil(std::chrono::steady_clock::now() + 10s, wasUi), tavro::RecvStatus::kOk);
    EXPECT_TRUE(wasUi);
  });
}

TEST(DesktopGuiTest, FixedSizeWindow) {
  Config c = testConfig();
  c.Resizable = false;
  c.Width = 420;
  c.Height = 300;
  App host(c, page, nullptr);
  runWithDriver(host, [&](bridge::App& b) {
    std::uintptr_t handle = b.NativeHandle();
    std::pair<bool, std::pair<int, int>> r;
    // The size is the one the X server has confirmed; wait for the window to be mapped.
    for (int i = 0; i < 50; ++i) {
      tavro::Channel<std::pair<bool, std::pair<int, int>>> got(1);
      b.Dispatch([&got, handle] {
        auto* win = reinterpret_cast<GtkWindow*>(handle);
        int w = 0, h = 0;
        if (gtk_widget_get_mapped(GTK_WIDGET(win))) gtk_window_get_size(win, &w, &h);
        (void)got.TrySend({gtk_window_get_resizable(win) != FALSE, {w, h}});
      });
      ASSERT_EQ(got.ReceiveUntil(std::chrono::steady_clock::now() + 10s, r), tavro::RecvStatus::kOk);
      if (r.second.first != 0) break;
      std::this_thread::sleep_for(100ms);
    }
    EXPECT_FALSE(r.first);
    EXPECT_EQ(r.second, std::make_pair(420, 300));
  });
}

TEST(DesktopGuiTest, TransportKindFromEnvironment) {
  struct Case {
    const char* env;
    bool inprocess;
  } cases[] = {{"inprocess", true}, {"InProcess", false}, {"", false}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.env);
    tavro::testing::ScopedEnv env("PAVU_TRANSPORT", c.env);
    Config cfg = testConfig();
    cfg.Transport = "loopback";
    App host(cfg, page, nullptr);
    runWithDriver(host, [&](bridge::App& b) {
      if (c.inprocess) {
        EXPECT_EQ(b.URL(), "http://127.0.0.1:0");
        EXPECT_EQ(host.Secret(), "");
      } else {
        EXPECT_NE(host.Port(), 0);
        EXPECT_EQ(b.URL(), "http://127.0.0.1:" + std::to_string(host.Port()));
        EXPECT_EQ(host.Secret().size(), 44u);
      }
    });
  }
}

TEST(DesktopGuiTest, TransportStartFailureOpensNoWindow) {
  auto holder = transport::NewLoopbackTransport(page, nullptr);
  ASSERT_TRUE(holder->Start());
  int port = holder->Config().Port;
  Config c = testConfig();
  c.Port = port;  // taken
  App host(c, page, nullptr);
  bridge::App b(host);
  auto r = host.Run();
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Message().starts_with("starting transport: listening on 127.0.0.1:" + std::to_string(port) +
                                              ": "))
      << r.error().Message();
  EXPECT_EQ(b.NativeHandle(), 0u);
  EXPECT_TRUE(holder->Stop(std::chrono::steady_clock::now() + 5s));
}

TEST(DesktopGuiTest, OriginOfUrls) {
  struct Case {
    const char* url;
    const char* origin;
  } cases[] = {
      {"http://127.0.0.1:8080/x?y#z", "http://127.0.0.1:8080"},
      {"HTTP://LocalHost/", "http://localhost:80"},
      {"https://example.com", "https://example.com:443"},
      {"http://127.0.0.1:80/", "http://127.0.0.1:80"},
      {"http://[::1]:9/", "http://[::1]:9"},
      // user info and look-alike hosts name another host
      {"http://127.0.0.1:8080@evil.test:81/", "http://evil.test:81"},
      {"http://127.0.0.1.evil.test:8080/", "http://127.0.0.1.evil.test:8080"},
      // no http(s) origin
      {"file:///etc/passwd", ""},
      {"data:text/html,<p>x</p>", ""},
      {"about:blank", ""},
      {"javascript:alert(1)", ""},
      {"ws://127.0.0.1:1/", ""},
      {"http:///path", ""},
      {"not a url", ""},
      {"", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(webview::OriginOf(c.url), c.origin) << c.url;
}

// A loopback HTTP server standing for another site: it records the request line of every
// connection that reaches it ("" for one that sends nothing) and answers with a page.
class OtherSite {
 public:
  explicit OtherSite(std::string body = "<p>another site</p>\n") : body_(std::move(body)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t len = sizeof a;
    if (fd_ < 0 || ::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd_, 16) != 0 ||
        ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len) != 0) {
      ADD_FAILURE() << "cannot listen on loopback";
      return;
    }
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] { serve(); });
  }
  ~OtherSite() {
    stop_ = true;
    if (thread_.joinable()) thread_.join();
    if (fd_ >= 0) ::close(fd_);
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  std::vector<std::string> requests() {
    std::lock_guard lock(mu_);
    return requests_;
  }

 private:
  void serve() {
    while (!stop_) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 50) <= 0) continue;
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      if (c < 0) continue;
      std::string req;
      pollfd pc{c, POLLIN, 0};
      char buf[4096];
      while (req.find("\r\n\r\n") == std::string::npos && ::poll(&pc, 1, 1000) > 0) {
        ssize_t n = ::read(c, buf, sizeof buf);
        if (n <= 0) break;
        req.append(buf, static_cast<std::size_t>(n));
      }
      {
        std::lock_guard lock(mu_);
        requests_.push_back(req.substr(0, req.find("\r\n")));
      }
      const std::string answer = "HTTP/1.1 200 OK\r\nContent-Type: text/html\r\nContent-Length: " +
                                 std::to_string(body_.size()) + "\r\nConnection: close\r\n\r\n" + body_;
      (void)!::write(c, answer.data(), answer.size());
      ::close(c);
    }
  }

  const std::string body_;
  int fd_ = -1;
  int port_ = 0;
  std::atomic<bool> stop_{false};
  std::thread thread_;
  std::mutex mu_;  // guards requests_
  std::vector<std::string> requests_;
};

std::string sh(const std::string& cmd) {
  std::string out;
  if (FILE* p = ::popen(cmd.c_str(), "r")) {
    char buf[256];
    while (std::fgets(buf, sizeof buf, p) != nullptr) out += buf;
    ::pclose(p);
  }
  return out;
}

// Runs fn on the UI thread and returns its result.
template <class T>
T onUi(bridge::App& b, std::function<T()> fn) {
  tavro::Channel<T> got(1);
  b.Dispatch([&] { (void)got.TrySend(fn()); });
  T v{};
  EXPECT_EQ(got.ReceiveUntil(std::chrono::steady_clock::now() + 10s, v), tavro::RecvStatus::kOk);
  return v;
}

// The page's answer to expr, through the bound "report" (which must be bound); null when none
// comes within 10 s.
Json ask(bridge::App& b, tavro::Channel<std::string>& reports, const std::string& expr) {
  b.Eval("window.report(JSON.stringify(" + expr + "))");
  std::string text;
  if (reports.ReceiveUntil(std::chrono::steady_clock::now() + 10s, text) != tavro::RecvStatus::kOk) return nullptr;
  return Json::parse(text);
}

// The window's X id once it is on screen.
unsigned long mappedXid(bridge::App& b) {
  auto* win = reinterpret_cast<GtkWidget*>(b.NativeHandle());
  for (int i = 0; i < 100; ++i) {
    unsigned long xid = onUi<unsigned long>(b, [win]() -> unsigned long {
      return gtk_widget_get_mapped(win) ? GDK_WINDOW_XID(gtk_widget_get_window(win)) : 0;
    });
    if (xid != 0) return xid;
    std::this_thread::sleep_for(100ms);
  }
  return 0;
}

TEST(DesktopGuiTest, OnlyTheOwnOriginLoadsAndUserLinksGoToTheBrowser) {
  OtherSite other;
  std::atomic<int> redirects{0};
  auto handler = [&](const http::Request& req) {
    if (req.Path == "/redirect") {
      ++redirects;
      http::Response r;
      r.Status = 302;
      r.Headers.Set("Location", other.url() + "/redirected");
      return r;
    }
    return page(req);
  };
  App host(testConfig(), handler, nullptr);
  tavro::Channel<std::string> opened(8);
  host.SetOpenExternal([&](const std::string& url) { (void)opened.TrySend(url); });
  tavro::Channel<std::string> reports(8);
  runWithDriver(host, [&](bridge::App& b) {
    ASSERT_TRUE(b.Bind("report", [&](std::string s) { (void)reports.TrySend(std::move(s)); }));
    const std::string own = b.URL() + "/";
    const std::string o = other.url();
    auto q = [](const std::string& s) { return tavro::Quote(s); };
    ASSERT_EQ(ask(b, reports, "(window.mark = 'kept', location.href)"), own);

    // Every way a script can take the view elsewhere, one after the other.
    const std::string attempts[] = {
        "location.href = " + q(o + "/assigned"),
        "window.open(" + q(o + "/opened") + ")",
        "window.open(" + q(own + "?own-window") + ")",
        "(() => { const f = document.createElement('form'); f.method = 'post'; f.action = " + q(o + "/form") +
            "; document.body.appendChild(f); f.submit(); })()",
        "(() => { const i = document.createElement('iframe'); i.src = " + q(o + "/frame") +
            "; document.body.appendChild(i); })()",
        "location.href = 'data:text/html,<p>data</p>'",
        "location.href = 'file:///etc/hostname'",
        "location.href = '/redirect'",  // our own origin, redirected to the other site
    };
    for (const auto& js : attempts) {
      b.Eval(js);
      std::this_thread::sleep_for(300ms);  // each one on its own, not cancelled by the next
    }
    for (int i = 0; i < 50 && redirects == 0; ++i) std::this_thread::sleep_for(100ms);
    EXPECT_EQ(redirects, 1);
    std::this_thread::sleep_for(500ms);
    Json after = ask(b, reports, "({mark: window.mark, href: location.href})");
    EXPECT_EQ(after, (Json{{"mark", "kept"}, {"href", own}}));  // the same page, and bindings answer
    EXPECT_EQ(other.requests(), std::vector<std::string>{});     // not even a connection

    // Links. A click made by a script is refused (run from a timer, after the evaluation's own
    // user-gesture allowance has run out); links the user clicks, through the X server, go to
    // the browser.
    ask(b, reports,
        "(setTimeout(() => { const a = document.createElement('a'); a.href = " + q(o + "/scripted-click") +
            "; document.body.appendChild(a); a.click(); window.scripted = true; }, 1200), 1)");
    for (int i = 0; i < 50; ++i) {
      Json done = ask(b, reports, "window.scripted === true");
      if (done != false) break;  // true, or null: the page no longer answers
      std::this_thread::sleep_for(100ms);
    }
    auto link = [&](const std::string& attrs, int top) {
      return "<a " + attrs + " style=\"position:fixed;left:20px;top:" + std::to_string(top) +
             "px;width:200px;height:40px;display:block;background:#fff\">link</a>";
    };
    ask(b, reports,
        "(document.body.insertAdjacentHTML('beforeend', '" + link("href=" + o + "/clicked", 100) +
            link("target=_blank href=" + o + "/clicked-new", 200) + "'), 1)");
    unsigned long xid = mappedXid(b);
    ASSERT_NE(xid, 0u);
    for (int y : {120, 220}) {
      sh("xdotool mousemove --window " + std::to_string(xid) + " 60 " + std::to_string(y) + " click 1");
    }
    std::vector<std::string> urls;
    for (int i = 0; i < 2; ++i) {
      std::string url;
      if (opened.ReceiveUntil(std::chrono::steady_clock::now() + 10s, url) != tavro::RecvStatus::kOk) break;
      urls.push_back(url);
    }
    EXPECT_EQ(urls, (std::vector<std::string>{o + "/clicked", o + "/clicked-new"}));
    std::string more;
    EXPECT_EQ(opened.ReceiveUntil(std::chrono::steady_clock::now() + 200ms, more), tavro::RecvStatus::kTimeout)
        << "opened too: " << more;
    after = ask(b, reports, "({mark: window.mark, href: location.href})");
    EXPECT_EQ(after, (Json{{"mark", "kept"}, {"href", own}}));
    // WebKit opens a connection to a clicked link's server ahead of the navigation; nothing is
    // sent on it.
    for (const auto& r : other.requests()) EXPECT_EQ(r, "") << "the other site was asked for something";
  });
}

// Should another page ever get into the view (here: the test takes the navigation policy
// away), the bindings injected into it do not answer it: page calls count only from the
// view's own origin.
TEST(DesktopGuiTest, PageCallsFromAnotherOriginAreDropped) {
  OtherSite other("<p>another site</p><script>window.report('from the other site');</script>\n");
  App host(testConfig(), page, nullptr);
  tavro::Channel<std::string> reports(8);
  runWithDriver(host, [&](bridge::App& b) {
    ASSERT_TRUE(b.Bind("report", [&](std::string s) { (void)reports.TrySend(std::move(s)); }));
    ASSERT_EQ(ask(b, reports, "1"), 1);
    auto* win = reinterpret_cast<GtkWindow*>(b.NativeHandle());
    auto view = [win] { return WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(win))); };
    onUi<bool>(b, [&] {
      const guint policy = g_signal_lookup("decide-policy", WEBKIT_TYPE_WEB_VIEW);
      while (gulong h = g_signal_handler_find(view(), G_SIGNAL_MATCH_ID, policy, 0, nullptr, nullptr, nullptr))
        g_signal_handler_disconnect(view(), h);
      webkit_web_view_load_uri(view(), (other.url() + "/").c_str());
      return true;
    });
    auto served = [&] {
      auto r = other.requests();
      return std::find(r.begin(), r.end(), "GET / HTTP/1.1") != r.end();
    };
    for (int i = 0; i < 100 && !served(); ++i) std::this_thread::sleep_for(100ms);
    ASSERT_TRUE(served());
    std::string text;
    EXPECT_EQ(reports.ReceiveUntil(std::chrono::steady_clock::now() + 2s, text), tavro::RecvStatus::kTimeout) << text;
    // Back on its own page, the same binding answers again.
    onUi<bool>(b, [&] {
      webkit_web_view_load_uri(view(), (b.URL() + "/").c_str());
      return true;
    });
    Json again;
    for (int i = 0; i < 50 && again != 2; ++i) again = ask(b, reports, "2");
    EXPECT_EQ(again, 2);
  });
}

// Drags with the pointer (XTest through xdotool) from one point of the screen to another.
void dragOnScreen(int fromX, int fromY, int toX, int toY) {
  auto at = [](int x, int y) { return " mousemove " + std::to_string(x) + " " + std::to_string(y); };
  sh("xdotool" + at(fromX, fromY) + " mousedown 1 sleep 0.1" + at(fromX + 10, fromY + 10) + " sleep 0.1" +
     at(fromX + 20, fromY + 20) + " sleep 0.2" + at(toX, toY) + " sleep 0.3" + at(toX + 5, toY + 5) + " sleep 0.5" +
     " mouseup 1");
}

// drag-data-get of the drag source: its one URI.
void offerUri(GtkWidget*, GdkDragContext*, GtkSelectionData* data, guint, guint, gpointer uri) {
  gchar* uris[] = {static_cast<gchar*>(uri), nullptr};
  gtk_selection_data_set_uris(data, uris);
}

// drag-data-received of the control window: hands the first URI to a channel.
void takeUri(GtkWidget*, GdkDragContext*, gint, gint, GtkSelectionData* data, guint, guint, gpointer got) {
  gchar** uris = gtk_selection_data_get_uris(data);
  if (uris != nullptr && uris[0] != nullptr) (void)static_cast<tavro::Channel<std::string>*>(got)->TrySend(uris[0]);
  g_strfreev(uris);
}

// A drop from another window: a link dropped on the view would load (here a link to the
// page's own origin, which the navigation policy allows) and reach the page's drop events.
TEST(DesktopGuiTest, DropsOnTheViewAreIgnored) {
  std::atomic<int> droppedLoads{0};
  auto handler = [&](const http::Request& req) {
    if (req.RawQuery == "dropped") ++droppedLoads;
    return page(req);
  };
  App host(testConfig(), handler, nullptr);
  tavro::Channel<std::string> reports(8);
  tavro::Channel<std::string> controlGot(4);
  std::string dropURI;
  GtkWidget* source = nullptr;
  GtkWidget* control = nullptr;
  runWithDriver(host, [&](bridge::App& b) {
    ASSERT_TRUE(b.Bind("report", [&](std::string s) { (void)reports.TrySend(std::move(s)); }));
    dropURI = b.URL() + "/?dropped";
    ASSERT_EQ(ask(b, reports,
                  "(window.mark = 'kept', window.dragSeen = [], ['dragenter', 'dragover', 'drop'].forEach((t) => "
                  "document.addEventListener(t, () => window.dragSeen.push(t))), 1)"),
              1);
    ASSERT_NE(mappedXid(b), 0u);
    // A drag source and, as a control that the drag works at all, a window that takes drops.
    onUi<bool>(b, [&] {
      auto window = [](int x, int y, const char* title) {
        GtkWidget* w = gtk_window_new(GTK_WINDOW_TOPLEVEL);
        gtk_window_set_title(GTK_WINDOW(w), title);
        gtk_window_set_default_size(GTK_WINDOW(w), 120, 120);
        gtk_window_move(GTK_WINDOW(w), x, y);
        return w;
      };
      source = window(700, 100, "drag source");
      GtkWidget* box = gtk_event_box_new();
      gtk_container_add(GTK_CONTAINER(box), gtk_label_new("drag me"));
      gtk_container_add(GTK_CONTAINER(source), box);
      gtk_drag_source_set(box, GDK_BUTTON1_MASK, nullptr, 0,
                          static_cast<GdkDragAction>(GDK_ACTION_COPY | GDK_ACTION_LINK));
      gtk_drag_source_add_uri_targets(box);
      g_signal_connect(box, "drag-data-get", G_CALLBACK(offerUri), dropURI.data());
      control = window(700, 400, "drop control");
      gtk_drag_dest_set(control, GTK_DEST_DEFAULT_ALL, nullptr, 0, GDK_ACTION_COPY);
      gtk_drag_dest_add_uri_targets(control);
      g_signal_connect(control, "drag-data-received", G_CALLBACK(takeUri), &controlGot);
      gtk_widget_show_all(source);
      gtk_widget_show_all(control);
      return true;
    });
    auto bothMapped = [&] { return gtk_widget_get_mapped(source) && gtk_widget_get_mapped(control); };
    for (int i = 0; i < 50 && !onUi<bool>(b, bothMapped); ++i) std::this_thread::sleep_for(100ms);

    dragOnScreen(760, 160, 760, 460);
    std::string got;
    EXPECT_EQ(controlGot.ReceiveUntil(std::chrono::steady_clock::now() + 10s, got), tavro::RecvStatus::kOk)
        << "the drag did not work at all";
    EXPECT_EQ(got, dropURI);

    dragOnScreen(760, 160, 260, 300);  // onto the web view
    std::this_thread::sleep_for(1s);
    Json after = ask(b, reports, "({mark: window.mark, seen: window.dragSeen})");
    EXPECT_EQ(after, (Json{{"mark", "kept"}, {"seen", Json::array()}}));
    EXPECT_EQ(droppedLoads, 0);
    onUi<bool>(b, [&] {
      gtk_widget_destroy(source);
      gtk_widget_destroy(control);
      return true;
    });
  });
}

// The web processes this test program runs (WebKit starts them through bubblewrap).
std::vector<pid_t> webProcesses() {
  std::map<pid_t, pid_t> parent;
  std::map<pid_t, std::string> comm;
  for (const auto& e : std::filesystem::directory_iterator("/proc")) {
    const std::string name = e.path().filename();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream f(e.path() / "stat");
    std::string stat((std::istreambuf_iterator<char>(f)), {});
    auto open = stat.find('('), close = stat.rfind(')');
    if (open == std::string::npos || close == std::string::npos) continue;
    pid_t pid = std::stoi(name);
    comm[pid] = stat.substr(open + 1, close - open - 1);
    parent[pid] = std::atoi(stat.c_str() + close + 4);  // ") S <ppid>"
  }
  std::vector<pid_t> out;
  for (const auto& [pid, c] : comm) {
    if (!c.starts_with("WebKitWebProces")) continue;
    for (pid_t p = parent[pid]; p > 1; p = parent[p]) {
      if (p == ::getpid()) {
        out.push_back(pid);
        break;
      }
    }
  }
  return out;
}

TEST(DesktopGuiTest, APageWhoseWebProcessEndsIsReloadedAndReported) {
  App host(testConfig(), page, nullptr);
  tavro::Channel<bool> restored(8);
  host.SetOnPageRestored([&] { (void)restored.TrySend(true); });
  tavro::Channel<std::string> reports(8);
  runWithDriver(host, [&](bridge::App& b) {
    ASSERT_TRUE(b.Bind("report", [&](std::string s) { (void)reports.TrySend(std::move(s)); }));
    ASSERT_EQ(ask(b, reports, "(window.mark = 'old page', 1)"), 1);
    bool ok = false;
    // A reload (debug mode's context menu has one) is reported too; the first load was not.
    EXPECT_EQ(restored.ReceiveUntil(std::chrono::steady_clock::now() + 100ms, ok), tavro::RecvStatus::kTimeout);
    auto* win = reinterpret_cast<GtkWindow*>(b.NativeHandle());
    onUi<bool>(b, [win] {
      webkit_web_view_reload(WEBKIT_WEB_VIEW(gtk_bin_get_child(GTK_BIN(win))));
      return true;
    });
    ASSERT_EQ(restored.ReceiveUntil(std::chrono::steady_clock::now() + 15s, ok), tavro::RecvStatus::kOk);
    EXPECT_EQ(ask(b, reports, "window.mark || null"), nullptr);
    ASSERT_EQ(ask(b, reports, "(window.mark = 'old page', 1)"), 1);
    // The first five deaths within a minute: each time the page comes back with the secret
    // and the bindings, and the owner hears of it once the page has loaded.
    for (int round = 1; round <= 5; ++round) {
      SCOPED_TRACE(round);
      auto pids = webProcesses();
      ASSERT_EQ(pids.size(), 1u);
      ::kill(pids[0], SIGKILL);
      ASSERT_EQ(restored.ReceiveUntil(std::chrono::steady_clock::now() + 15s, ok), tavro::RecvStatus::kOk);
      EXPECT_EQ(ask(b, reports, "({mark: window.mark || null, secret: window.__PAVU_SECRET__})"),
                (Json{{"mark", nullptr}, {"secret", host.Secret()}}));
      EXPECT_EQ(ask(b, reports, "(window.mark = 'old page', 2)"), 2);
    }
    // A page that keeps dying stays down instead of being reloaded for ever.
    auto pids = webProcesses();
    ASSERT_EQ(pids.size(), 1u);
    ::kill(pids[0], SIGKILL);
    EXPECT_EQ(restored.ReceiveUntil(std::chrono::steady_clock::now() + 3s, ok), tavro::RecvStatus::kTimeout);
    EXPECT_TRUE(webProcesses().empty());
  });
}

// Hidden long enough, and only when the owner agrees, the page goes with its web process;
// made again ahead of a show that does not come, it goes again. Shown, the new page gets the old one's own state before its scripts run (once: not
// on a later reload), then every evaluation made meanwhile in order, the bindings (also one
// bound meanwhile) and the secret; the owner hears of it.
TEST(DesktopGuiTest, AHiddenWindowLetsItsPageGoAndGetsItBackWithItsState) {
  Config cfg = testConfig();
  cfg.ReleaseAfter = 300ms;
  App host(cfg, page, nullptr);
  std::atomic<bool> allow{false};
  std::atomic<int> asked{0};
  tavro::Channel<bool> released(8), recreated(8), restored(8);
  host.SetPageRelease(
      [&] {
        ++asked;
        return allow.load();
      },
      [&] { (void)released.TrySend(true); }, [&] { (void)recreated.TrySend(true); });
  host.SetOnPageRestored([&] { (void)restored.TrySend(true); });
  tavro::Channel<std::string> reports(8);
  runWithDriver(host, [&](bridge::App& b) {
    ASSERT_TRUE(b.Bind("report", [&](std::string s) { (void)reports.TrySend(std::move(s)); }));
    ASSERT_EQ(ask(b, reports, "(window.__pavuSaveState = () => ({mark: 'kept', n: 2}), 1)"), 1);
    auto* win = reinterpret_cast<GtkWidget*>(b.NativeHandle());
    onUi<bool>(b, [win] {
      gtk_widget_hide(win);
      return true;
    });
    // Refused: asked again every 300 ms, the page stays.
    bool ok = false;
    EXPECT_EQ(released.ReceiveUntil(std::chrono::steady_clock::now() + 1500ms, ok), tavro::RecvStatus::kTimeout);
    EXPECT_GE(asked.load(), 2);
    EXPECT_EQ(webProcesses().size(), 1u);
    allow = true;
    ASSERT_EQ(released.ReceiveUntil(std::chrono::steady_clock::now() + 5s, ok), tavro::RecvStatus::kOk);
    for (int i = 0; i < 100 && !webProcesses().empty(); ++i) std::this_thread::sleep_for(50ms);
    EXPECT_TRUE(webProcesses().empty()) << "the web process ended with the page";

    // Made again ahead of a show that does not come (the tray menu opened and closed): the
    // page is back while the window stays hidden, and is let go again with its state.
    // (The owner holds the page until the new page has its save hook, which the test gives it.)
    allow = false;
    host.PreparePage();
    ASSERT_EQ(recreated.ReceiveUntil(std::chrono::steady_clock::now() + 15s, ok), tavro::RecvStatus::kOk);
    EXPECT_FALSE(onUi<bool>(b, [win] { return gtk_widget_get_visible(win) != FALSE; }));
    EXPECT_EQ(webProcesses().size(), 1u);
    ASSERT_EQ(ask(b, reports, "(window.__pavuSaveState = () => window.__PAVU_SAVED_STATE__, 3)"), 3);
    allow = true;
    ASSERT_EQ(released.ReceiveUntil(std::chrono::steady_clock::now() + 5s, ok), tavro::RecvStatus::kOk);

    b.Eval("window.order = (window.order || []).concat(1)");
    b.Eval("window.order = (window.order || []).concat(2)");
    ASSERT_TRUE(b.Bind("late", [] { return 7; }));
    onUi<bool>(b, [win] {
      gtk_widget_show(win);
      return true;
    });
    ASSERT_EQ(recreated.ReceiveUntil(std::chrono::steady_clock::now() + 15s, ok), tavro::RecvStatus::kOk);
    EXPECT_EQ(ask(b, reports,
                  "({saved: window.__PAVU_SAVED_STATE__, order: window.order, secret: window.__PAVU_SECRET__})"),
              (Json{{"saved", {{"mark", "kept"}, {"n", 2}}}, {"order", {1, 2}}, {"secret", host.Secret()}}));
    tavro::Channel<std::string> late(1);
    ASSERT_TRUE(b.Bind("lateReport", [&](std::string s) { (void)late.TrySend(std::move(s)); }));
    b.Eval("window.late().then((v) => window.lateReport(String(v)))");
    std::string v;
    ASSERT_EQ(late.ReceiveUntil(std::chrono::steady_clock::now() + 10s, v), tavro::RecvStatus::kOk);
    EXPECT_EQ(v, "7");
    EXPECT_EQ(restored.ReceiveUntil(std::chrono::steady_clock::now() + 100ms, ok), tavro::RecvStatus::kTimeout);

    // A later reload of this page does not get the old state again.
    auto pids = webProcesses();
    ASSERT_EQ(pids.size(), 1u);
    ::kill(pids[0], SIGKILL);
    ASSERT_EQ(restored.ReceiveUntil(std::chrono::steady_clock::now() + 15s, ok), tavro::RecvStatus::kOk);
    EXPECT_EQ(ask(b, reports, "window.__PAVU_SAVED_STATE__ === undefined"), true);
  });
}

// The colour (0xRRGGBB) the X server shows at the middle of the window, or -1 when it is not
// on screen (UI thread).
long middlePixel(GtkWidget* win) {
  GdkWindow* gw = gtk_widget_get_window(win);
  if (gw == nullptr || !gdk_window_is_viewable(gw)) return -1;
  GdkPixbuf* pb = gdk_pixbuf_get_from_window(gw, gdk_window_get_width(gw) / 2, gdk_window_get_height(gw) / 2, 1, 1);
  if (pb == nullptr) return -1;
  const guchar* px = gdk_pixbuf_read_pixels(pb);
  const long rgb = (long{px[0]} << 16) | (long{px[1]} << 8) | long{px[2]};
  g_object_unref(pb);
  return rgb;
}

// Shown again after a release, the window shows a picture of the page as it was let go at
// once, while the new page's web process starts; the picture goes once that page has painted.
// A script waiting for the new page whose picture test says it shows something else keeps it
// away; scripts without a test leave the picture.
TEST(DesktopGuiTest, AWindowShownAgainShowsThePageAsItWasUntilTheNewPageHasPainted) {
  Config cfg = testConfig();
  cfg.ReleaseAfter = 300ms;
  App host(cfg, page, nullptr);
  tavro::Channel<bool> released(8), recreated(8);
  host.SetPageRelease([] { return true; }, [&] { (void)released.TrySend(true); },
                      [&] { (void)recreated.TrySend(true); });
  std::atomic<int> checked{0};
  tavro::Channel<std::string> reports(8);
  runWithDriver(host, [&](bridge::App& b) {
    ASSERT_TRUE(b.Bind("report", [&](std::string s) { (void)reports.TrySend(std::move(s)); }));
    // The old page in a colour the new one (blue) does not have.
    const char* magenta =
        "(document.body.style.background = '#ff00ff', window.__pavuSaveState = () => ({view: 'magenta'}), 1)";
    ASSERT_EQ(ask(b, reports, magenta), 1);
    auto* win = reinterpret_cast<GtkWidget*>(b.NativeHandle());
    auto shows = [&](long rgb) {
      for (auto until = std::chrono::steady_clock::now() + 10s; std::chrono::steady_clock::now() < until;) {
        if (onUi<long>(b, [win] { return middlePixel(win); }) == rgb) return true;
        std::this_thread::sleep_for(20ms);
      }
      return false;
    };
    ASSERT_TRUE(shows(0xff00ff));
    onUi<bool>(b, [win] {
      gtk_widget_hide(win);
      return true;
    });
    bool ok = false;
    ASSERT_EQ(released.ReceiveUntil(std::chrono::steady_clock::now() + 10s, ok), tavro::RecvStatus::kOk);

    const auto shown = std::chrono::steady_clock::now();
    onUi<bool>(b, [win] {
      gtk_widget_show(win);
      return true;
    });
    // The old picture, before the new page has loaded.
    bool back = false, pictured = false;
    while (!pictured && !back && std::chrono::steady_clock::now() - shown < 5s) {
      pictured = onUi<long>(b, [win] { return middlePixel(win); }) == 0xff00ff;
      back = recreated.ReceiveUntil(std::chrono::steady_clock::now() + 20ms, ok) == tavro::RecvStatus::kOk;
    }
    EXPECT_TRUE(pictured) << "the window did not show the page as it was before the new page loaded";
    if (!back) {
      ASSERT_EQ(recreated.ReceiveUntil(std::chrono::steady_clock::now() + 15s, ok), tavro::RecvStatus::kOk);
    }
    // Then the live page.
    EXPECT_TRUE(shows(0x2d6cdf)) << std::hex << onUi<long>(b, [win] { return middlePixel(win); });

    // Again, with a script waiting for the new page that shows something else: no picture.
    ASSERT_EQ(ask(b, reports, magenta), 1);
    ASSERT_TRUE(shows(0xff00ff));
    onUi<bool>(b, [win] {
      gtk_widget_hide(win);
      return true;
    });
    ASSERT_EQ(released.ReceiveUntil(std::chrono::steady_clock::now() + 10s, ok), tavro::RecvStatus::kOk);
    const int before = checked.load();
    b.Eval("window.same = 'this view'", [&](const std::string& state) {
      ++checked;
      EXPECT_EQ(state, R"({"view":"magenta"})");
      return true;
    });
    b.Eval("window.shown = 'another view'", [&](const std::string& state) {
      ++checked;
      EXPECT_EQ(state, R"({"view":"magenta"})");
      return false;
    });
    onUi<bool>(b, [win] {
      gtk_widget_show(win);
      return true;
    });
    pictured = back = false;
    while (!back && std::chrono::steady_clock::now() - shown < 60s) {
      pictured = pictured || onUi<long>(b, [win] { return middlePixel(win); }) == 0xff00ff;
      back = recreated.ReceiveUntil(std::chrono::steady_clock::now() + 20ms, ok) == tavro::RecvStatus::kOk;
    }
    ASSERT_TRUE(back);
    EXPECT_FALSE(pictured);
    EXPECT_EQ(checked.load(), before + 2);
    EXPECT_TRUE(shows(0x2d6cdf));
  });
}

// The visible popup menus of this program (a context menu is one).
std::vector<std::string> visibleMenuItems() {
  std::vector<std::string> items;
  GList* all = gtk_window_list_toplevels();
  for (GList* it = all; it != nullptr; it = it->next) {
    auto* w = GTK_WINDOW(it->data);
    GtkWidget* child = gtk_bin_get_child(GTK_BIN(w));
    if (gtk_window_get_window_type(w) != GTK_WINDOW_POPUP || !gtk_widget_get_visible(GTK_WIDGET(w)) ||
        child == nullptr || !GTK_IS_MENU(child))
      continue;
    GList* children = gtk_container_get_children(GTK_CONTAINER(child));
    for (GList* c = children; c != nullptr; c = c->next) {
      if (!GTK_IS_MENU_ITEM(c->data)) continue;
      const char* label = gtk_menu_item_get_label(GTK_MENU_ITEM(c->data));
      items.push_back(label != nullptr ? label : "");
    }
    g_list_free(children);
  }
  g_list_free(all);
  return items;
}

// Outside debug mode the reload and history keys never reach WebKit and there is no context
// menu (with its Reload, Back and Inspect Element); in debug mode both stay.
TEST(DesktopGuiTest, ContextMenuAndReloadKeysOnlyInDebugMode) {
  for (bool debug : {false, true}) {
    SCOPED_TRACE(debug ? "debug" : "not debug");
    Config c = testConfig();
    c.Debug = debug;
    App host(c, page, nullptr);
    tavro::Channel<std::string> reports(8);
    runWithDriver(host, [&](bridge::App& b) {
      ASSERT_TRUE(b.Bind("report", [&](std::string s) { (void)reports.TrySend(std::move(s)); }));
      ASSERT_EQ(ask(b, reports,
                    "(window.mark = 'kept', window.keys = [], document.addEventListener('keydown', (e) => "
                    "['Control', 'Shift', 'Alt'].includes(e.key) || window.keys.push(e.key)), 1)"),
                1);
      const std::string xid = std::to_string(mappedXid(b));
      sh("xdotool windowfocus --sync " + xid + " key --delay 100 F5 ctrl+r ctrl+shift+r alt+Left alt+Right a");
      std::this_thread::sleep_for(1s);
      Json keys = ask(b, reports, "({mark: window.mark, keys: window.keys})");
      if (debug) {
        EXPECT_EQ(keys["keys"], (Json{"F5", "r", "R", "ArrowLeft", "ArrowRight", "a"}));
      } else {
        EXPECT_EQ(keys, (Json{{"mark", "kept"}, {"keys", Json{"a"}}}));  // only the plain key arrived
      }

      sh("xdotool mousemove --window " + xid + " 200 300 click 3");
      std::vector<std::string> items;
      for (int i = 0; i < 20; ++i) {
        items = onUi<std::vector<std::string>>(b, [] { return visibleMenuItems(); });
        if (!items.empty()) break;
        std::this_thread::sleep_for(100ms);
      }
      if (debug) {
        EXPECT_NE(std::find(items.begin(), items.end(), "Inspect _Element"), items.end())
            << ::testing::PrintToString(items);
        sh("xdotool key Escape");
      } else {
        EXPECT_EQ(items, std::vector<std::string>{});
        EXPECT_EQ(ask(b, reports, "window.mark"), "kept");
      }
    });
  }
}

}  // namespace
}  // namespace pavu::desktop
