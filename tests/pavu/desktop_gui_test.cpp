// The host, the bridge and the web view with the real WebKitGTK under a private Xvfb.
#include <gtk/gtk.h>

#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "pavu/desktop/bridge.h"
#include "support/test_env.h"
#include "xvfb.h"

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

}  // namespace
}  // namespace pavu::desktop
