// The diagnostics capture with a stand-in DevTools client and launcher: start failures and
// their cleanup, event routing, pause, caps, full queues and stopping.
#include "diag/capture.h"

#ifdef _WIN32
#include <windows.h>
#else
#include <signal.h>
#include <unistd.h>
#endif

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <thread>

#include "diag/profiles.h"
#ifdef _WIN32
#include "base/wide.h"
#endif
#include "support/test_env.h"

namespace tavro::diag {
namespace {
using nlohmann::json;
using ::testing::ElementsAre;
using ::testing::HasSubstr;
using tavro::testing::TempDir;

// Records the commands sent (the navigation comes from a task of its own); fails Connect or
// one named command when told to.
class FakeClient : public CDPClientIface {
 public:
  std::string failMethod;
  bool failConnect = false;
  std::atomic<bool> closed = false;
  std::string target;
  EventCallback onEvent;

  void Close() override { closed = true; }
  Result<void> Connect(const std::string& t, EventCallback cb) override {
    if (failConnect) return Error("connection refused");
    target = t;
    onEvent = std::move(cb);
    return Ok();
  }
  Result<std::string> Send(const std::string& method, const std::optional<json>& params) override {
    std::lock_guard lock(mu);
    if (method == "Page.navigate") {
      navigatedTo = params.value_or(json())["url"];
    } else {
      EXPECT_FALSE(params.has_value());
    }
    sent_.push_back(method);
    if (method == failMethod) return Error("diag: CDP remote error -32000: no");
    return std::string("{}");
  }
  std::vector<std::string> sent() {
    std::lock_guard lock(mu);
    return sent_;
  }
  // The commands once the navigation has gone out (or after 5 s).
  std::vector<std::string> sentWithNavigation() {
    for (int i = 0; i < 500; ++i) {
      auto s = sent();
      if (!s.empty() && s.back() == "Page.navigate") return s;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return sent();
  }
  std::mutex mu;  // guards sent_ and navigatedTo
  json navigatedTo;

 private:
  std::vector<std::string> sent_;
};

#ifdef _WIN32
// Windows has no request to end: Stop kills a browser that is still there after the grace.
constexpr int kStoppedBy = 9;
constexpr int kKilled = 9;
constexpr auto kGrace = std::chrono::milliseconds(300);
#else
constexpr int kStoppedBy = SIGTERM;
constexpr int kKilled = SIGKILL;
constexpr auto kGrace = std::chrono::milliseconds(2000);
#endif

// A stand-in browser process: `sh -c <body>` (on Windows win_child, which sleeps until
// ended whatever the body says).
std::shared_ptr<platform::Process> startProcess(const std::string& body) {
  platform::ProcessOptions o;
#ifdef _WIN32
  (void)body;
  o.path = WIN_CHILD;
  o.args = {"sleep"};
#else
  o.path = "/bin/sh";
  o.args = {"-c", body};
#endif
  auto p = platform::Process::Prepare(o);
  EXPECT_TRUE(p) << p.error().Message();
  std::shared_ptr<platform::Process> proc = std::move(*p);
  auto started = proc->Start();
  EXPECT_TRUE(started) << started.error().Message();
  return proc;
}

struct Rig {
  TempDir tmp;
  std::string profile = tmp.path() + "/tavro-cdp-profile-s1";
  std::shared_ptr<FakeClient> client = std::make_shared<FakeClient>();
  std::shared_ptr<platform::Process> browser;
  std::optional<Error> launchErr;

  std::shared_ptr<Capture> make(std::function<void(Capture&)> extra = nullptr) {
    return NewCapture({[this](Capture& c) {
                         c.newClient = [this](const Launched&) { return client; };
                         c.launchFn = [this](const std::string&, const std::string& dir)
                             -> Result<Launched> {
                           if (launchErr) return *launchErr;
                           std::filesystem::create_directories(dir);
                           tavro::testing::WriteFile(dir + "/Cookies", "x");
                           browser = startProcess("exec sleep 60");
                           return Launched{browser, nullptr, dir, "T1", "S1"};
                         };
                         c.stopGrace = kGrace;
                       },
                       extra ? extra : [](Capture&) {}});
  }
};

// A link to a folder, and whether one reads back as a link. Where none can be made (wine 8
// makes a Windows symbolic link that does not read back as one) the link's case is not checked.
bool isLink(const std::string& path) {
#ifdef _WIN32
  const DWORD attrs = ::GetFileAttributesW(Widen(path).c_str());
  return attrs != INVALID_FILE_ATTRIBUTES && (attrs & FILE_ATTRIBUTE_REPARSE_POINT) != 0;
#else
  return std::filesystem::is_symlink(path);
#endif
}
bool linkFolder(const std::string& target, const std::string& link) {
#ifdef _WIN32
  ::CreateSymbolicLinkW(Widen(link).c_str(), Widen(target).c_str(),
                        SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE);
  return isLink(link);
#else
  std::filesystem::create_directory_symlink(target, link);
  return true;
#endif
}

json consoleEvent(const std::string& text) {
  return {{"type", "log"}, {"args", {{{"type", "string"}, {"value", text}}}}, {"timestamp", 1.7e12}};
}
void request(Capture& c, const std::string& id, const std::string& phase) {
  if (phase == "start") {
    c.handleEvent("Network.requestWillBeSent",
                  {{"requestId", id}, {"type", "Fetch"}, {"timestamp", 1.0},
                   {"request", {{"url", "http://127.0.0.1/x?id=" + id}, {"method", "GET"}, {"headers", json::object()}}}});
  } else {
    c.handleEvent("Network.loadingFinished",
                  {{"requestId", id}, {"timestamp", 1.5}, {"encodedDataLength", 10}});
  }
}

TEST(Capture, StartFailuresCleanUp) {
  {  // Not a web address: nothing is launched.
    Rig rig;
    bool launched = false;
    auto cap = rig.make([&](Capture& c) {
      c.launchFn = [&](const std::string&, const std::string&) -> Result<Launched> {
        launched = true;
        return Error("unreachable");
      };
    });
    EXPECT_EQ(cap->Start("--renderer-cmd-prefix=/bin/sh", rig.profile).error().Message(),
              "diag: Capture.Start: diag: the application URL must be an http:// or https:// address");
    EXPECT_FALSE(launched);
  }
  {  // Launch failure: wrapped; the folder made for the browser goes.
    Rig rig;
    rig.launchErr = Error("diag: no Chromium-family browser found; checked 11 candidates");
    auto cap = rig.make();
    EXPECT_EQ(cap->Start("http://127.0.0.1/", rig.profile).error().Message(),
              "diag: Capture.Start launch: diag: no Chromium-family browser found; checked 11 candidates");
    EXPECT_FALSE(tavro::testing::Exists(rig.profile));
  }
  {  // Connect failure: browser stopped, profile folder deleted.
    Rig rig;
    rig.client->failConnect = true;
    auto cap = rig.make();
    auto r = cap->Start("http://127.0.0.1/", rig.profile);
    EXPECT_EQ(r.error().Message(), "diag: Capture.Start connect: connection refused");
    ASSERT_TRUE(rig.browser);
    EXPECT_TRUE(rig.browser->TryWait().has_value());
    EXPECT_FALSE(tavro::testing::Exists(rig.profile));
    EXPECT_TRUE(rig.client->closed);
  }
  {  // The second enable fails: the first was sent, the rest never are.
    Rig rig;
    rig.client->failMethod = "Runtime.enable";
    auto cap = rig.make();
    auto r = cap->Start("http://127.0.0.1/", rig.profile);
    EXPECT_EQ(r.error().Message(),
              "diag: Capture.Start enable Runtime.enable: diag: CDP remote error -32000: no");
    EXPECT_THAT(rig.client->sent(), ElementsAre("Network.enable", "Runtime.enable"));
    auto status = rig.browser->TryWait();
    ASSERT_TRUE(status.has_value());
    EXPECT_EQ(status->signal, kStoppedBy);
    EXPECT_FALSE(tavro::testing::Exists(rig.profile));
    EXPECT_TRUE(rig.client->closed);
    cap->Stop();  // nothing left to stop; closes the queues
    EXPECT_TRUE(cap->ConsoleQueue().Closed());
  }
}

TEST(Capture, RoutesEventsAndPauseDropsThem) {
  Rig rig;
  auto cap = rig.make();
  ASSERT_TRUE(cap->Start("http://127.0.0.1/app?x=1", rig.profile));
  // The page is sent to the application once every domain listens, on the page's session.
  EXPECT_THAT(rig.client->sentWithNavigation(),
              ElementsAre("Network.enable", "Runtime.enable", "Log.enable", "Page.enable", "Page.navigate"));
  EXPECT_EQ(rig.client->navigatedTo, "http://127.0.0.1/app?x=1");
  EXPECT_EQ(rig.client->target, "S1");
  auto& cq = cap->ConsoleQueue();
  auto& nq = cap->NetworkQueue();

  rig.client->onEvent("Runtime.consoleAPICalled", consoleEvent("one"));
  rig.client->onEvent("Runtime.exceptionThrown",
                      {{"timestamp", 1.7e12}, {"exceptionDetails", {{"text", "Uncaught"}, {"exception", {{"type", "object"}, {"description", "Error: boom"}}}}}});
  rig.client->onEvent("Log.entryAdded", {{"entry", {{"level", "warning"}, {"text", "deprecated"}, {"source", "other"}, {"timestamp", 1.7e12}}}});
  rig.client->onEvent("Page.loadEventFired", {{"timestamp", 1}});
  rig.client->onEvent("Some.unknownEvent", json::object());
  ConsoleLog rec;
  std::vector<std::string> sources;
  while (cq.TryReceive(rec) == RecvStatus::kOk) sources.push_back(rec.Source + ":" + rec.Level);
  EXPECT_THAT(sources, ElementsAre("console:log", "exception:error", "browser:warn"));

  request(*cap, "before", "start");
  cap->Pause();
  rig.client->onEvent("Runtime.consoleAPICalled", consoleEvent("paused"));
  request(*cap, "before", "end");   // its end is lost: it stays unfinished
  request(*cap, "during", "start");
  cap->Resume();
  request(*cap, "during", "end");   // its start was dropped: no record
  request(*cap, "after", "start");
  request(*cap, "after", "end");
  EXPECT_EQ(cq.Size(), 0u);
  NetworkRecord n;
  ASSERT_EQ(nq.TryReceive(n), RecvStatus::kOk);
  EXPECT_THAT(n.URL, HasSubstr("/x?id="));
  EXPECT_EQ(n.ResponseSize, 10);
  EXPECT_EQ(nq.TryReceive(n), RecvStatus::kTimeout);

  cap->Stop();
  EXPECT_TRUE(rig.client->closed);
  EXPECT_FALSE(tavro::testing::Exists(rig.profile));
  EXPECT_EQ(rig.browser->TryWait()->signal, kStoppedBy);
  rig.client->onEvent("Runtime.consoleAPICalled", consoleEvent("late"));  // after Stop: dropped
  EXPECT_EQ(cq.Receive(), std::nullopt);
  cap->Stop();  // harmless
}

TEST(Capture, CapsCountQueueFullDropsAndLogOnce) {
  Rig rig;
  auto cap = rig.make([](Capture& c) { c.maxConsole = 300; c.maxNetwork = 2; });
  ASSERT_TRUE(cap->Start("http://127.0.0.1/", rig.profile));
  ::testing::internal::CaptureStderr();
  for (int i = 0; i < 300; ++i) rig.client->onEvent("Runtime.consoleAPICalled", consoleEvent("m"));
  EXPECT_EQ(cap->ConsoleQueue().Size(), Capture::kQueueCapacity);  // 44 dropped as full
  ConsoleLog rec;
  while (cap->ConsoleQueue().TryReceive(rec) == RecvStatus::kOk) {}
  // The drops for a full queue counted: the cap is reached although the queue is empty.
  rig.client->onEvent("Runtime.consoleAPICalled", consoleEvent("301st"));
  rig.client->onEvent("Runtime.consoleAPICalled", consoleEvent("302nd"));
  EXPECT_EQ(cap->ConsoleQueue().Size(), 0u);
  for (int i = 0; i < 3; ++i) {
    request(*cap, "r" + std::to_string(i), "start");
    request(*cap, "r" + std::to_string(i), "end");
  }
  EXPECT_EQ(cap->NetworkQueue().Size(), 2u);
  const std::string log = ::testing::internal::GetCapturedStderr();
  auto count = [&](const std::string& s) {
    std::size_t n = 0;
    for (auto at = log.find(s); at != std::string::npos; at = log.find(s, at + 1)) ++n;
    return n;
  };
  EXPECT_EQ(count("diag: consoleCh full, dropping record"), 44u);
  EXPECT_EQ(count("diag: console cap 300 reached — dropping further console logs"), 1u);
  EXPECT_EQ(count("diag: network cap 2 reached — dropping further network records"), 1u);
  cap->Stop();
}

TEST(Capture, StopRacesTheReaderAndTheForwarders) {
  Rig rig;
  auto cap = rig.make();
  ASSERT_TRUE(cap->Start("http://127.0.0.1/", rig.profile));
  std::atomic<bool> pumping{true};
  std::atomic<long> consoleIn{0}, networkIn{0};
  // The read task's stand-in keeps delivering events before, during and after Stop.
  std::thread reader([&] {
    for (long i = 0; pumping.load(); ++i) {
      rig.client->onEvent("Runtime.consoleAPICalled", consoleEvent("m"));
      request(*cap, "q" + std::to_string(i), "start");
      request(*cap, "q" + std::to_string(i), "end");
      if (i % 64 == 0) cap->Pause(), cap->Resume();
    }
  });
  std::thread consoleFwd([&] { while (cap->ConsoleQueue().Receive()) ++consoleIn; });
  std::thread networkFwd([&] { while (cap->NetworkQueue().Receive()) ++networkIn; });
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  cap->Stop();
  consoleFwd.join();  // both forwarders see the end of their queue
  networkFwd.join();
  pumping = false;
  reader.join();
  EXPECT_GT(consoleIn.load(), 0);
  EXPECT_LE(consoleIn.load(), cap->maxConsole);
  EXPECT_LE(networkIn.load(), cap->maxNetwork);
}

TEST(Capture, ItsProfileIsLockedWhileInUseAndLeftOversAreRemoved) {
  Rig rig;
  // Left by runs that were killed: one from before profiles were locked, one unlocked.
  const std::string old = rig.tmp.path() + "/tavro-cdp-profile-old";
  const std::string unlocked = rig.tmp.path() + "/tavro-cdp-profile-unlocked";
  std::filesystem::create_directories(old + "/Default");
  tavro::testing::WriteFile(old + "/Default/Cookies", "x");
  { auto l = LockProfile(unlocked); ASSERT_TRUE(l); }
  // Not ours to touch: another name, a link to a folder, another user's folder.
  const std::string other = rig.tmp.path() + "/tavro-other";
  const std::string link = rig.tmp.path() + "/tavro-cdp-profile-link";
  const std::string foreign = rig.tmp.path() + "/tavro-cdp-profile-foreign";
  std::filesystem::create_directories(other);
  const bool linked = linkFolder(other, link);
  std::filesystem::create_directories(foreign);
#ifdef _WIN32
  const bool root = false;  // a folder of another user cannot be made here
#else
  const bool root = ::geteuid() == 0;
  if (root) {
    ASSERT_EQ(::chown(foreign.c_str(), 65534, 65534), 0);
  }
#endif

  auto cap = rig.make();
  ASSERT_TRUE(cap->Start("http://127.0.0.1/", rig.profile));
  EXPECT_FALSE(LockProfile(rig.profile)) << "a second run could take the folder in use";
  EXPECT_EQ(RemoveLeftoverProfiles(rig.tmp.path()), 2 + (root ? 0 : 1));
  EXPECT_TRUE(tavro::testing::Exists(rig.profile + "/Cookies"));
  EXPECT_FALSE(tavro::testing::Exists(old));
  EXPECT_FALSE(tavro::testing::Exists(unlocked));
  EXPECT_TRUE(tavro::testing::Exists(other));
  if (linked) {
    EXPECT_TRUE(isLink(link));
  }
  if (root) {
    EXPECT_TRUE(tavro::testing::Exists(foreign));
  }
  cap->Stop();
  EXPECT_FALSE(tavro::testing::Exists(rig.profile));
}

TEST(Capture, StopKillsABrowserThatIgnoresTerm) {
  Rig rig;
  auto cap = NewCapture({[&](Capture& c) {
    c.newClient = [&](const Launched&) { return rig.client; };
    c.launchFn = [&](const std::string&, const std::string& dir) -> Result<Launched> {
      rig.browser = startProcess("trap '' TERM; while :; do sleep 0.05; done");
      return Launched{rig.browser, nullptr, dir, "T1", "S1"};
    };
    c.stopGrace = std::chrono::milliseconds(300);
  }});
  ASSERT_TRUE(cap->Start("http://127.0.0.1/", rig.profile));
  std::this_thread::sleep_for(std::chrono::milliseconds(100));  // let the trap be set
  const auto t0 = std::chrono::steady_clock::now();
  cap->Stop();
  EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(3));
  auto st = rig.browser->Wait();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, kKilled);
}

}  // namespace
}  // namespace tavro::diag
