#include "fixture.h"

#include <algorithm>
#include <fstream>
#include <sstream>
#include <thread>

#include <nlohmann/json.hpp>

#include "applog/applog.h"
#include "settings/prefs.h"
#include "support/test_env.h"

namespace tavro::testing {

Result<void> RecordingPage::Bind(const std::string& name, pavu::desktop::Binding fn) {
  std::lock_guard lock(mu_);
  bindings_.emplace_back(name, std::move(fn));
  return Ok();
}

// Waiters are woken by every push, and each one searches the whole list again to see whether its
// own has come.
void RecordingPage::Post(app::push::Push p) {
  std::lock_guard lock(mu_);
  pushes_.push_back(std::move(p));
  cv_.notify_all();
}

std::vector<app::push::Push> RecordingPage::Pushes() const {
  std::lock_guard lock(mu_);
  return pushes_;
}

// Filters a copy, so the recorded list keeps the reports and a later Pushes() still shows them.
std::vector<app::push::Push> RecordingPage::PushesWithoutHelperReports() const {
  auto out = Pushes();
  std::erase_if(out, [](const app::push::Push& p) {
    return std::holds_alternative<app::push::Status>(p) || std::holds_alternative<app::push::Tick>(p) ||
           std::holds_alternative<app::push::MicLevel>(p);
  });
  return out;
}

// After this, a wait can be met only by a push that arrives later; without it, an equal push from
// an earlier step would satisfy the wait at once.
void RecordingPage::ClearPushes() {
  std::lock_guard lock(mu_);
  pushes_.clear();
}

// The search covers everything recorded since the last ClearPushes, so a push that came before the
// call counts too. With a timeout of 0 this is a plain check of what is already there.
bool RecordingPage::WaitPush(const app::push::Push& p, std::chrono::milliseconds timeout) const {
  std::unique_lock lock(mu_);
  return cv_.wait_for(lock, timeout, [&] { return std::find(pushes_.begin(), pushes_.end(), p) != pushes_.end(); });
}

std::vector<std::string> RecordingPage::BindingNames() const {
  std::lock_guard lock(mu_);
  std::vector<std::string> out;
  for (const auto& [name, fn] : bindings_) out.push_back(name);
  return out;
}

pavu::desktop::CallResult RecordingPage::Call(const std::string& name, const std::string& argsJSON) {
  pavu::desktop::Binding fn;
  {
    // The binding is copied under the lock but called after its release: a binding that posts a
    // push takes the same mutex, which can't be locked twice by one thread.
    std::lock_guard lock(mu_);
    // The loop runs to the end, so when a name was bound more than once the latest binding is the
    // one called.
    for (const auto& [n, f] : bindings_) {
      if (n == name) fn = f;
    }
  }
  // An unknown name marks the test as failed but doesn't stop it; the caller gets a result that is
  // not ok.
  if (!fn) {
    ADD_FAILURE() << "no binding " << name;
    return {false, "\"no binding\""};
  }
  return pavu::desktop::CallAndWait(fn, argsJSON);
}

const char* const FakeBackend::kAppPage = R"(<!doctype html><title>Shop</title>
<script>
console.log("checkout token=abc123secret");
fetch("/app/data?apikey=k-999&page=2").then((r) => r.text()).then(() => console.warn("loaded"));
</script>)";

FakeBackend::FakeBackend() {
  peer.SetHandler([this](const RecordedRequest& r) { return answer(r); });
}

void FakeBackend::SetProjects(std::string json) {
  std::lock_guard lock(mu_);
  projects_ = std::move(json);
}

void FakeBackend::SetScenarios(std::string json) {
  std::lock_guard lock(mu_);
  scenarios_ = std::move(json);
}

// The first matching rule wins, so the order matters. Uploads and the "/app" pages come before the
// token check and therefore need no Authorization header; everything below it does.
PeerReply FakeBackend::answer(const RecordedRequest& r) {
  auto ok = [](std::string body) { return PeerReply{.Status = 200, .Body = std::move(body)}; };
  auto fail = [](int status, std::string text) {
    return PeerReply{.Status = status, .ContentType = "text/plain", .Body = std::move(text)};
  };
  const std::string& t = r.Target;
  if (t.starts_with("/upload/")) return r.Method == "PUT" ? ok("") : fail(405, "method");
  if (t == "/app") {  // the page under test for browser diagnostics
    return PeerReply{.Status = 200, .ContentType = "text/html", .Body = kAppPage};
  }
  if (t.starts_with("/app/")) return ok(R"({"items":[]})");
  // A request without the header compares as an empty string and so gets 401, like one with a
  // wrong token.
  if (r.Header("Authorization").value_or("") != std::string("Bearer ") + kGoodToken) return fail(401, "unauthorized");
  if (t == "/api/app/me") return ok(R"({"id":"u1","email":"tester@example.com","name":"Tess"})");
  // Held from here on because the setters change projects_, scenarios_ and nextSessionID_ under
  // the same lock while requests are being answered.
  std::lock_guard lock(mu_);
  if (r.Method == "GET" && t == "/api/app/projects") return failProjects ? fail(500, "projects down") : ok(projects_);
  if (r.Method == "GET" && t.starts_with("/api/app/projects/") && t.ends_with("/scenarios")) return ok(scenarios_);
  // The peer answers before the body arrives: created records get fixed names.
  if (r.Method == "POST" && t == "/api/app/projects") return ok(R"({"id":"p-new","name":"New <project>"})");
  if (r.Method == "POST" && t.ends_with("/scenarios")) return ok(R"({"id":"s-new","name":"Sign \"up\""})");
  if (r.Method == "POST" && t == "/api/app/sessions") {
    // Refusing comes before the id is taken, so an id set by the test is still waiting for the
    // next session that is accepted.
    if (refuseSession) return fail(503, "no sessions today");
    // The exchange empties nextSessionID_, so a set id serves one session. The counter doesn't
    // move for it: with "abc" set first, two sessions get "abc" and then "sess-1".
    const std::string id = nextSessionID_ ? *std::exchange(nextSessionID_, std::nullopt)
                                          : "sess-" + std::to_string(++sessions_);
    return ok(nlohmann::json{{"sessionId", id}, {"wsUrl", peer.WsURL("/ws/" + id)}}.dump());
  }
  if (r.Method == "POST" && t.ends_with("/upload-url")) {
    if (refuseUploadURL) return fail(403, "uploads closed");
    return ok(nlohmann::json{{"url", peer.URL() + "/upload/video"}, {"key", "key-1"}}.dump());
  }
  if (r.Method == "POST" && t.ends_with("/video-uploaded")) {
    // The status is read once, so the value tested and the value sent are the same even if the
    // test changes it meanwhile.
    if (const int st = confirmStatus; st != 0) return fail(st, "session not found");
    return ok("{}");
  }
  if (r.Method == "DELETE" && t.starts_with("/api/app/sessions/")) return ok("");
  return fail(404, "not found");
}

void FakeBackend::SetNextSessionID(std::optional<std::string> id) {
  std::lock_guard lock(mu_);
  nextSessionID_ = std::move(id);
}

// The method must match exactly but the target only by its start: "/api/app/projects" also finds
// "/api/app/projects/p2/scenarios", while a trailing slash leaves out the project list itself.
std::vector<RecordedRequest> FakeBackend::RequestsTo(const std::string& method, const std::string& prefix) const {
  std::vector<RecordedRequest> out;
  for (auto& r : peer.Requests()) {
    if (r.Method == method && r.Target.starts_with(prefix)) out.push_back(r);
  }
  return out;
}

std::vector<std::string> FakeBackend::SocketMessages(std::size_t i) const {
  auto sockets = peer.Sockets();
  // A socket that hasn't been opened yet counts as having no messages, which lets WaitMessage
  // start polling before the session connects.
  return i < sockets.size() ? sockets[i].Messages : std::vector<std::string>{};
}

bool FakeBackend::WaitMessage(std::size_t i, const std::string& text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  // The check comes before the deadline test, so even a timeout of 0 looks once.
  do {
    for (const auto& m : SocketMessages(i)) {
      if (m.find(text) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

namespace {

std::string logPath() { return applog::LogDir() + "/tavro-desktop.log"; }

std::size_t fileSize(const std::string& path) {
  // Opening at the end makes the read position equal to the size. A log that doesn't exist yet
  // counts as 0 bytes.
  std::ifstream f(path, std::ios::binary | std::ios::ate);
  return f ? static_cast<std::size_t>(f.tellg()) : 0;
}

}  // namespace

// The order matters: the log's start is noted before anything in this test can write to it, the
// helper variables are set before a Core exists, and svc is complete before MakeCore hands it
// over.
void CoreFixture::SetUp() {
  static std::once_flag logOnce;
  // The log is set up once per process; all tests share its file, and logStart_ marks where this
  // test's part begins.
  std::call_once(logOnce, [] { applog::Init(); });
  logStart_ = fileSize(logPath());
  commandLog = IsolatedRoot() + "/helper-commands-" +
               ::testing::UnitTest::GetInstance()->current_test_info()->name() + ".log";
  // The name depends only on the test, so a file left by an earlier run would otherwise be read as
  // commands of this one.
  std::remove(commandLog.c_str());
  // Kept in members rather than locals, so that the variables outlast SetUp and hold for the whole
  // test.
  helperEnv_ = std::make_unique<ScopedEnv>("TAVRO_HELPER_PATH", TAVRO_FAKE_HELPER);
  logEnv_ = std::make_unique<ScopedEnv>("TAVRO_FAKE_HELPER_LOG", commandLog.c_str());

  svc = app::DefaultServices();
  // The callbacks hold their own share of the recorder instead of the fixture's this pointer, so
  // one that is called late still writes to a live object.
  auto r = rec;
  auto shellRec = [r](std::string s) { r->add(r->shell, std::move(s)); };
  svc.shell.setWindowMode = [shellRec](const std::string&, int mode) { shellRec("mode " + std::to_string(mode)); };
  svc.shell.setRecording = [shellRec](bool on) { shellRec(on ? "recording on" : "recording off"); };
  svc.shell.hideWindow = [shellRec](const std::string&) { shellRec("hide"); };
  svc.shell.putAwayWindow = [shellRec](const std::string&) { shellRec("put away"); };
  svc.shell.notifyWhileAway = [shellRec, r](const std::string&, std::string summary, std::string body,
                                            std::string label, std::function<void()> onAction) {
    {
      // This lock has to end before shellRec runs, because add() locks the same mutex and would
      // block forever.
      std::lock_guard lock(r->mu);
      r->notifyAction = std::move(onAction);
    }
    shellRec("notify " + summary + " | " + body + (label.empty() ? "" : " | " + label));
  };
  svc.shell.flushWindow = [] {};
  svc.shell.raiseWindow = [shellRec](const std::string&) { shellRec("raise"); };
  svc.shell.makeFloating = [shellRec](const std::string&) { shellRec("float"); };
  svc.shell.dragMove = [shellRec](const std::string&) { shellRec("drag"); };
  svc.shell.setCapsuleRegion = [shellRec](const std::string&, int x, int y, int w, int h) {
    shellRec("capsule " + std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(w) + "," + std::to_string(h));
  };
  svc.shell.setCaptureMonitor = [r](int x, int y, int w, int h) {
    r->add(r->monitors, std::to_string(x) + "," + std::to_string(y) + "," + std::to_string(w) + "," + std::to_string(h));
  };
  svc.shell.confirm = [shellRec](const std::string& title, const std::string&, const std::string&) {
    // The question is recorded and answered yes, so a test that needs a refusal must replace this
    // callback before MakeCore.
    shellRec("confirm " + title);
    return true;
  };
  svc.shell.relaunch = [shellRec] { shellRec("relaunch"); };
  svc.shell.setupTray = [shellRec](std::string name, std::string version, auto, auto, auto, auto) {
    shellRec("tray " + name + " " + version);
  };
  svc.shell.setDispatcher = [](auto) {};
  svc.shell.setMainWindow = [](std::uintptr_t) {};
  svc.shell.setUploadsWaiting = [r](int n, std::function<void()> retry) {
    std::lock_guard lock(r->mu);
    r->uploadsWaiting.push_back(n);
    r->uploadsRetry = std::move(retry);
  };
  svc.tokenGet = [r]() -> Result<std::string> {
    std::lock_guard lock(r->mu);
    // An empty store answers with an error, not with an empty token.
    if (!r->token) return Error("secret not found in keyring");
    return *r->token;
  };
  svc.tokenSet = [r](const std::string& t) -> Result<void> {
    std::lock_guard lock(r->mu);
    r->token = t;
    ++r->tokenSets;
    return Ok();
  };
  svc.tokenDelete = [r]() -> Result<void> {
    std::lock_guard lock(r->mu);
    r->token.reset();
    return Ok();
  };
  svc.open = [r](const std::string& target) -> Result<void> {
    r->add(r->opened, target);
    return Ok();
  };
  svc.findBrowser = []() -> Result<std::string> { return Error("diag: no Chromium-family browser found; checked 0 candidates"); };
  svc.signInWithBrowser = [](std::stop_token, std::string_view) -> Result<auth::SignInResult> { return Error("auth: not in this test"); };
  svc.stdoutLine = [r](std::string_view line) { r->add(r->stdoutLines, std::string(line)); };
  svc.exit = [r](int status) {
    std::lock_guard lock(r->mu);
    r->exits.push_back(status);
  };
  auto c = clock;
  // Time is read through the shared clock, so a test moves the Core's time by changing offsetMs,
  // without waiting.
  svc.now = [c] { return c->now(); };
  svc.helperStopTimeout = 2s;
  svc.helperKillGrace = 500ms;
  svc.targetListDeadline = 3s;
  // The sleep function returns at once, so pauses made through it cost the test no time.
  svc.uploadOptions = {backend::WithSleepFunc([](std::chrono::milliseconds) {})};
  // Plenty of free space unless a test says otherwise (whatever the machine's disk holds).
  svc.freeBytes = [](const std::string&) -> Result<std::uint64_t> { return std::uint64_t(1) << 40; };
  MakeCore();
  SignIn();
}

void CoreFixture::MakeCore() {
  if (core) WaitIdle();  // the previous core's tasks end before it is replaced
  config::Config cfg{.BackendURL = backend.URL(), .DevMode = true, .HasRealBackend = false};
  pavu::desktop::Config host;
  host.Title = "Tavro";
  host.Version = "0.1.12";
  core = app::Core::New(page, cfg, host, svc);
}

// Writes the client and the flag straight into the state. The sign-in flow doesn't run and the
// credential store stays as it was; both fields change under one lock so that no task sees only
// one of them.
void CoreFixture::SignIn() {
  auto& st = core->state();
  std::lock_guard lock(st.mu);
  st.bk = backend::NewClient(backend.URL(), kGoodToken);
  st.signedI = true;
}

// Only the client changes; signedI keeps its value. SignOutState clears both.
void CoreFixture::SetClient(std::shared_ptr<backend::Client> c) {
  std::lock_guard lock(core->state().mu);
  core->state().bk = std::move(c);
}

void CoreFixture::WaitIdle() {
  const auto deadline = std::chrono::steady_clock::now() + 20s;
  // A use count of 1 means that only the fixture still holds the Core. Keeping another shared_ptr
  // to it in a test would make this wait run its full 20 seconds and fail.
  auto idle = [&] { return core.use_count() == 1 && core->Idle(); };
  while (!idle() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
  EXPECT_TRUE(idle()) << "a background task of the core is still running";
}

// The take is ended before WaitIdle, because its tasks would otherwise keep the Core busy until
// the deadline.
void CoreFixture::TearDown() {
  // End a recording the test left running, so that no helper outlives the test.
  if (auto s = Current()) {
    (void)s->driver->KillHelper();
    std::string ignored;
    // Takes results until a receive returns something other than kOk. Each receive has its own
    // limit of 5 seconds, so a take that never finishes can't block here for good.
    while (s->finished->ReceiveUntil(std::chrono::steady_clock::now() + 5s, ignored) == RecvStatus::kOk) {
    }
    if (s->diagCapture) s->diagCapture->Stop();
    core->state().clearSession();
  }
  WaitIdle();
}

std::string CoreFixture::LogSinceStart() const {
  std::string all = ReadFile(logPath());
  // The comparison also protects substr, which throws when the start lies past the end. With a
  // start of 500, a 500-byte log gives an empty string and a 620-byte log its last 120 bytes.
  return logStart_ < all.size() ? all.substr(logStart_) : "";
}

bool CoreFixture::WaitLog(const std::string& text, std::chrono::milliseconds timeout) const {
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    if (LogSinceStart().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// A failed ASSERT_ leaves only this function, not the test that called it; the same holds for
// WaitLive.
void CoreFixture::StartRecording(const std::string& target) {
  ASSERT_TRUE(core->session().tavroStartSession("s1", target, "qa", "", "false", "true"));
  ASSERT_NE(Current(), nullptr);
  WaitLive();
}

void CoreFixture::WaitLive() {
  const auto deadline = std::chrono::steady_clock::now() + 10s;
  // The tray's recording state is the last thing the event task changes as the take goes
  // live (after the phase and the page's push); before that, the tray's last word is the
  // previous take's end, or nothing.
  auto trayShowsRecording = [this] {
    // Searches backwards for the newest "recording ..." entry and skips others. For "recording
    // on", "recording off", "capsule 0,0,9,9" the answer is no, since the last word on recording
    // is "off".
    const auto shell = rec->get(rec->shell);
    auto last = std::find_if(shell.rbegin(), shell.rend(), [](const std::string& e) { return e.starts_with("recording "); });
    return last != shell.rend() && *last == "recording on";
  };
  for (;;) {
    // Fetched anew on every pass, so a take that ends while starting fails here at once instead of
    // running into the deadline.
    auto s = Current();
    ASSERT_NE(s, nullptr) << "no recording";
    if (s->phase() != session::Phase::setup && trayShowsRecording()) break;
    ASSERT_LT(std::chrono::steady_clock::now(), deadline) << "the helper never reported recording";
    std::this_thread::sleep_for(5ms);
  }
}

std::vector<std::string> CoreFixture::HelperCommands() const {
  std::vector<std::string> out;
  // Before the helper has logged anything there is no file, which gives an empty list rather than
  // a read error.
  std::istringstream in(Exists(commandLog) ? ReadFile(commandLog) : "");
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

bool CoreFixture::WaitHelperCommand(const std::string& type, std::chrono::milliseconds timeout) const {
  // The closing quote keeps "stop" from matching a longer type such as "stopped". The search is
  // textual, so the helper's JSON must have no space after the colon.
  const std::string needle = "\"type\":\"" + type + "\"";
  const auto deadline = std::chrono::steady_clock::now() + timeout;
  do {
    for (const auto& l : HelperCommands()) {
      if (l.find(needle) != std::string::npos) return true;
    }
    std::this_thread::sleep_for(10ms);
  } while (std::chrono::steady_clock::now() < deadline);
  return false;
}

// The stored token may differ from kGoodToken, which the client keeps using. It is put in the
// store before the queue starts, so the queue can't find the store still empty.
void CoreFixture::SignInWithQueue(const std::string& token) {
  MakeCore();
  SignIn();
  {
    std::lock_guard lock(rec->mu);
    rec->token = token;
  }
  core->uploads().start();
}

void PrefsCoreFixture::SetUp() {
  // The base comes first, so the Core already exists when the preferences are redirected; Wire is
  // called by the test and so runs after it.
  CoreFixture::SetUp();
  prefsDir = std::make_unique<TempDir>();
  std::string d = prefsDir->path();
  prefs::SetDirFunc([d]() -> Result<std::string> { return d; });
}

void PrefsCoreFixture::TearDown() {
  // The function was installed outside the fixture and would outlive it, still naming this test's
  // folder, so it is taken out here.
  prefs::SetDirFunc(nullptr);
  CoreFixture::TearDown();
}

void PrefsCoreFixture::SignOutState() {
  std::lock_guard lock(core->state().mu);
  core->state().bk.reset();
  core->state().signedI = false;
}

void PrefsCoreFixture::Wire() {
  core->wireWebview();
  WaitIdle();
}

}  // namespace tavro::testing
