// Test fixture for the application core: a page that records pushes and holds the bindings,
// a shell that records what it was asked, an in-memory credential store, a controllable
// clock, and a loopback backend (REST, session socket and upload) on the test peer.
#pragma once

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "app/core.h"
#include "app/page_script.h"
#include "peer/test_peer.h"
#include "support/test_env.h"

namespace tavro::app::push {
// Test output shows a push as its script.
inline void PrintTo(const Push& p, std::ostream* os) { *os << app::Script(p); }
template <class T>
  requires(!std::is_same_v<T, Push> && std::is_constructible_v<Push, const T&>)
void PrintTo(const T& t, std::ostream* os) {
  *os << app::Script(Push{t});
}
// A push compared with one alternative: of that kind and equal to it.
template <class T>
  requires(!std::is_same_v<T, Push>)
bool operator==(const Push& p, const T& t) {
  const T* x = std::get_if<T>(&p);
  return x != nullptr && *x == t;
}
}  // namespace tavro::app::push

namespace tavro::testing {

using namespace std::chrono_literals;

// Records every typed push; bindings are kept by name and called on the test's thread.
class RecordingPage : public app::Page {
 public:
  Result<void> Bind(const std::string& name, pavu::desktop::Binding fn) override;
  void Post(app::push::Push p) override;
  void Dispatch(std::function<void()> fn) override { fn(); }
  std::uintptr_t NativeHandle() const override { return 0; }

  std::vector<app::push::Push> Pushes() const;
  // Pushes without the helper's own reports (status, clock, meter), which a running
  // recording's event task may push at any moment.
  std::vector<app::push::Push> PushesWithoutHelperReports() const;
  // The pushes of one kind, in order.
  template <class T>
  std::vector<T> All() const {
    std::vector<T> out;
    for (const auto& p : Pushes()) {
      if (const T* t = std::get_if<T>(&p)) out.push_back(*t);
    }
    return out;
  }
  void ClearPushes();
  // Waits until a push equal to p arrived; false on timeout.
  bool WaitPush(const app::push::Push& p, std::chrono::milliseconds timeout = 10s) const;
  // Waits until a push of kind T for which match holds arrived and returns it (none on timeout).
  template <class T>
  std::optional<T> WaitFor(std::chrono::milliseconds timeout = 10s,
                           std::function<bool(const T&)> match = {}) const {
    std::unique_lock lock(mu_);
    std::optional<T> found;
    cv_.wait_for(lock, timeout, [&] {
      for (const auto& p : pushes_) {
        if (const T* t = std::get_if<T>(&p); t != nullptr && (!match || match(*t))) {
          found = *t;
          return true;
        }
      }
      return false;
    });
    return found;
  }
  std::vector<std::string> BindingNames() const;
  pavu::desktop::CallResult Call(const std::string& name, const std::string& argsJSON = "[]");

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  std::vector<app::push::Push> pushes_;
  std::vector<std::pair<std::string, pavu::desktop::Binding>> bindings_;
};

// What the shell, the credential store and the other outside services were asked.
struct Recorded {
  mutable std::mutex mu;
  std::vector<std::string> shell;   // "mode 2", "recording on", "hide", "raise", "float", "tray", ...
  std::vector<std::string> opened;  // targets handed to open
  std::vector<std::string> monitors;  // the recorded monitor given to the shell: "x,y,w,h"
  std::vector<int> uploadsWaiting;  // the tray's waiting-uploads counts
  std::function<void()> uploadsRetry;  // the tray item's call-back, as last given
  std::function<void()> notifyAction;  // the last desktop notification's action
  std::vector<std::string> stdoutLines;
  std::vector<int> exits;
  std::optional<std::string> token;  // the credential store's content
  int tokenSets = 0;

  void add(std::vector<std::string>& v, std::string s) {
    std::lock_guard lock(mu);
    v.push_back(std::move(s));
  }
  std::vector<std::string> get(const std::vector<std::string>& v) const {
    std::lock_guard lock(mu);
    return v;
  }
};

// A test clock: real steady time plus an adjustable offset.
struct TestClock {
  std::atomic<std::int64_t> offsetMs{0};
  app::Clock::time_point now() const { return app::Clock::now() + std::chrono::milliseconds(offsetMs.load()); }
};

// The loopback backend.
class FakeBackend {
 public:
  FakeBackend();
  std::string URL() const { return peer.URL(); }

  // Replies to change the backend's answers (set before the call that uses them).
  void SetProjects(std::string json);
  void SetScenarios(std::string json);
  // The id the next created session gets ("sess-<n>" when unset).
  void SetNextSessionID(std::optional<std::string> id);
  std::atomic<bool> failProjects{false};
  std::atomic<bool> refuseUploadURL{false};
  std::atomic<bool> refuseSession{false};
  std::atomic<int> confirmStatus{0};  // the confirmation's answer when not 0

  // Requests with the given method whose target starts with prefix.
  std::vector<RecordedRequest> RequestsTo(const std::string& method, const std::string& prefix) const;
  // The text messages of the n-th session socket (0 = first).
  std::vector<std::string> SocketMessages(std::size_t i = 0) const;
  // Waits until some message of socket i contains text.
  bool WaitMessage(std::size_t i, const std::string& text, std::chrono::milliseconds timeout = 10s) const;

  // Served at "/app": logs a secret to the console and fetches "/app/data" with a key.
  static const char* const kAppPage;

 private:
  PeerReply answer(const RecordedRequest& r);
  mutable std::mutex mu_;
  std::string projects_ = R"([{"id":"p1","name":"Web shop"},{"id":"p2","name":"Admin"}])";
  std::string scenarios_ = R"([{"id":"s1","name":"Checkout"}])";
  std::atomic<int> sessions_{0};
  std::optional<std::string> nextSessionID_;

 public:
  // Last, so that it stops (and joins its threads) before the answers above go.
  TestPeer peer;
};

inline constexpr const char* kGoodToken = "good-token";

// One Core wired to the fakes, signed in with kGoodToken unless told otherwise.
class CoreFixture : public ::testing::Test {
 protected:
  void SetUp() override;
  void TearDown() override;

  // The application log's lines written since this test began.
  std::string LogSinceStart() const;
  bool WaitLog(const std::string& text, std::chrono::milliseconds timeout = 10s) const;
  void SignIn();
  // Replaces the signed-in client under the application lock (nullptr: signed out).
  void SetClient(std::shared_ptr<backend::Client> c);
  // Waits until no background task of the Core runs any more (they hold shares of it or of
  // the controller they run for).
  void WaitIdle();
  // Starts a recording on the fake helper (commands logged to commandLog) and waits until the
  // helper reports that it records.
  void StartRecording(const std::string& target = "display-0");
  // Waits until the current take has left "starting" for recording.
  void WaitLive();
  std::shared_ptr<app::ActiveSession> Current() { return core->state().current(); }
  // Command lines the fake helper received.
  std::vector<std::string> HelperCommands() const;
  bool WaitHelperCommand(const std::string& type, std::chrono::milliseconds timeout = 10s) const;

  // The video uploads the fake backend received.
  std::vector<RecordedRequest> Uploads() const { return backend.RequestsTo("PUT", "/upload/"); }
  // Signed in, with the upload queue running on this stored token.
  void SignInWithQueue(const std::string& token);

  FakeBackend backend;
  std::shared_ptr<RecordingPage> page = std::make_shared<RecordingPage>();
  std::shared_ptr<Recorded> rec = std::make_shared<Recorded>();
  std::shared_ptr<TestClock> clock = std::make_shared<TestClock>();
  app::Services svc;  // adjust before MakeCore
  std::shared_ptr<app::Core> core;
  std::string commandLog;

  void MakeCore();

 private:
  std::size_t logStart_ = 0;
  std::unique_ptr<ScopedEnv> helperEnv_, logEnv_;
};

// A CoreFixture whose preferences go to a folder of the test's own; for the tests of the
// page's wiring and of sign-in.
class PrefsCoreFixture : public CoreFixture {
 protected:
  void SetUp() override;
  void TearDown() override;
  // Signed out, as a sign-out leaves the application state.
  void SignOutState();
  // Wires the page and lets the wiring's own pushes finish.
  void Wire();
  std::unique_ptr<TempDir> prefsDir;
};

}  // namespace tavro::testing
