// The diagnostics capture on a real headless Chromium (through chromium-wrapper.sh, set as
// TAVRO_BROWSER_PATH by CTest) with the test page served from 127.0.0.1.
#include "diag/capture.h"

#include <dirent.h>
#include <signal.h>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <set>
#include <sstream>
#include <thread>

#include "diag/profiles.h"
#include "fake_devtools.h"
#include "support/test_env.h"

namespace tavro::diag {
namespace {
using ::testing::HasSubstr;
using ::testing::Not;
using tavro::diag::testing::FakeHTTP;

// The page polls /phase and runs each step once the test has moved the phase on, so that
// what it does happens after the capture has enabled its domains.
constexpr const char* kPage = R"HTML(<!doctype html>
<html><head><title>diag test</title></head><body>
<script>
let done = 0;
async function step(n) {
  if (n === 1) {
    console.log("hello", 42);
    console.info("info text");
    console.warn("warn text");
    console.error("error text Bearer abc.def.ghi");
    console.log("lone " + String.fromCharCode(0xD800) + " surrogate password=hunter2");
    const r = await fetch("/api/data?token=SECRET123&user=ada", {headers: {"Authorization": "Bearer SECRET-TOKEN", "X-Trace": "t1"}});
    await r.text();
    setTimeout(() => { throw new Error("boom from page"); }, 0);
    setTimeout(() => console.log("step one done"), 50);
  } else if (n === 2) {
    console.log("while paused");
    await fetch("/api/data?during=pause");
  } else if (n === 3) {
    console.log("after resume");
  }
}
async function poll() {
  try {
    const r = await fetch("/phase", {cache: "no-store"});
    const n = parseInt(await r.text(), 10);
    while (done < n) { done++; await step(done); }
  } catch (e) {}
  setTimeout(poll, 50);
}
poll();
</script></body></html>)HTML";

std::vector<pid_t> processesMentioning(const std::string& text) {
  std::vector<pid_t> pids;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return pids;
  while (dirent* e = ::readdir(d)) {
    const pid_t pid = std::atoi(e->d_name);
    if (pid <= 0) continue;
    std::ifstream in(std::string("/proc/") + e->d_name + "/cmdline", std::ios::binary);
    std::stringstream ss;
    ss << in.rdbuf();
    if (ss.str().find(text) != std::string::npos) pids.push_back(pid);
  }
  ::closedir(d);
  return pids;
}

// The inodes of the sockets the processes hold open.
std::set<std::string> socketInodes(const std::vector<pid_t>& pids) {
  std::set<std::string> out;
  for (pid_t pid : pids) {
    std::error_code ec;
    for (const auto& e : std::filesystem::directory_iterator("/proc/" + std::to_string(pid) + "/fd", ec)) {
      const std::string target = std::filesystem::read_symlink(e.path(), ec).string();
      if (target.starts_with("socket:[")) out.insert(target.substr(8, target.size() - 9));
    }
  }
  return out;
}

// The inodes of every listening TCP socket of the machine (/proc/net/tcp and tcp6, state 0A).
std::set<std::string> tcpListenerInodes() {
  std::set<std::string> out;
  for (const char* table : {"/proc/net/tcp", "/proc/net/tcp6"}) {
    std::ifstream in(table);
    std::string line;
    std::getline(in, line);  // the header
    while (std::getline(in, line)) {
      std::istringstream f(line);
      std::string sl, local, remote, st, queues, timer, retr, uid, timeout, inode;
      f >> sl >> local >> remote >> st >> queues >> timer >> retr >> uid >> timeout >> inode;
      if (st == "0A") out.insert(inode);
    }
  }
  return out;
}

// Waits up to `limit` for no process to mention text on its command line.
bool noneMentionWithin(const std::string& text, std::chrono::seconds limit) {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!processesMentioning(text).empty()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  return true;
}

template <class T>
std::optional<T> receiveWithin(Channel<T>& ch, std::chrono::seconds limit) {
  T v;
  if (ch.ReceiveUntil(std::chrono::steady_clock::now() + limit, v) == RecvStatus::kOk) return v;
  return std::nullopt;
}

TEST(CaptureChromium, RecordsFromARealPage) {
  // Every browser of this test goes through the wrapper (set before the candidate list is
  // first built).
  ASSERT_EQ(::setenv("TAVRO_BROWSER_PATH", TAVRO_CHROMIUM_WRAPPER, 1), 0);
  ASSERT_EQ(BrowserCandidates().front(), TAVRO_CHROMIUM_WRAPPER);
  std::atomic<int> phase{0};
  FakeHTTP site([&](const std::string& target) -> FakeHTTP::Answer {
    if (target == "/") return {200, kPage, "text/html; charset=utf-8"};
    if (target == "/phase") return {200, std::to_string(phase.load()), "text/plain"};
    if (target.starts_with("/api/data")) return {200, R"({"ok":true,"items":[1,2,3]})", "application/json"};
    return {404, "", "text/plain"};
  });
  tavro::testing::TempDir tmp;
  const std::string profile = tmp.path() + "/tavro-cdp-profile-chromium";
  const std::string appURL = "http://127.0.0.1:" + std::to_string(site.Port()) + "/";

  auto cap = NewCapture();
  const auto t0 = std::chrono::steady_clock::now();
  auto started = cap->Start(appURL, profile);
  ASSERT_TRUE(started) << started.error().Message();
  std::cerr << "start to capture started: "
            << std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - t0).count()
            << " ms\n";
  const std::vector<pid_t> browser = processesMentioning(profile);
  EXPECT_FALSE(browser.empty());
  ::testing::internal::CaptureStderr();

  phase = 1;
  std::vector<ConsoleLog> logs;
  while (auto rec = receiveWithin(cap->ConsoleQueue(), std::chrono::seconds(20))) {
    logs.push_back(*rec);
    if (rec->Text == "step one done") break;
  }
  auto find = [&](const std::string& source, const std::string& level) -> const ConsoleLog* {
    for (const auto& l : logs) {
      if (l.Source == source && l.Level == level) return &l;
    }
    return nullptr;
  };
  // No browser process listens on TCP (the review reached DevTools through such a port),
  // and the application URL is on no command line (every local user can read those).
  const std::set<std::string> listeners = tcpListenerInodes();
  for (const std::string& inode : socketInodes(processesMentioning(profile))) {
    EXPECT_FALSE(listeners.contains(inode)) << "a browser process listens on TCP (socket " << inode << ")";
  }
  EXPECT_TRUE(processesMentioning(":" + std::to_string(site.Port())).empty());

  ASSERT_NE(find("console", "log"), nullptr);
  EXPECT_EQ(find("console", "log")->Text, "hello 42");
  // A lone surrogate does not lose its message: it arrives as U+FFFD, still masked.
  const ConsoleLog* lone = nullptr;
  for (const auto& l : logs) {
    if (l.Text.starts_with("lone ")) lone = &l;
  }
  ASSERT_NE(lone, nullptr) << "the message with a lone surrogate was lost";
  EXPECT_THAT(lone->Text, HasSubstr("lone \uFFFD surrogate"));
  EXPECT_THAT(lone->Text, Not(HasSubstr("hunter2")));
  EXPECT_THAT(find("console", "log")->URL, HasSubstr("127.0.0.1"));
  ASSERT_NE(find("console", "info"), nullptr);
  EXPECT_EQ(find("console", "info")->Text, "info text");
  ASSERT_NE(find("console", "warn"), nullptr);
  ASSERT_NE(find("console", "error"), nullptr);
  EXPECT_THAT(find("console", "error")->Text, Not(HasSubstr("abc.def.ghi")));
  const ConsoleLog* exc = find("exception", "error");
  ASSERT_NE(exc, nullptr);
  EXPECT_THAT(exc->Text, HasSubstr("boom from page"));
  EXPECT_GT(exc->Timestamp, 1.6e9);

  std::optional<NetworkRecord> api;
  while (auto rec = receiveWithin(cap->NetworkQueue(), std::chrono::seconds(20))) {
    if (rec->URL.find("/api/data") != std::string::npos) {
      api = *rec;
      break;
    }
  }
  ASSERT_TRUE(api.has_value());
  EXPECT_EQ(api->Method, "GET");
  EXPECT_THAT(api->URL, Not(HasSubstr("SECRET123")));
  EXPECT_THAT(api->URL, HasSubstr("token=%E2%80%A2%E2%80%A2%E2%80%A2"));
  EXPECT_EQ(api->Status, 200);
  EXPECT_EQ(api->MimeType, "application/json");
  EXPECT_FALSE(api->Failed);
  ASSERT_TRUE(api->DurationMs.has_value());
  EXPECT_GE(*api->DurationMs, 0);
  ASSERT_TRUE(api->ResponseSize.has_value());
  EXPECT_GT(*api->ResponseSize, 0);
  std::string auth;
  for (const auto& [k, v] : api->RequestHeaders) {
    if (k == "Authorization" || k == "authorization") auth = v;
  }
  EXPECT_EQ(auth, kMask);
  ASSERT_TRUE(api->ResponseHeaders.has_value());

  // Paused: nothing of step 2 arrives; after Resume, step 3 does.
  cap->Pause();
  phase = 2;
  std::this_thread::sleep_for(std::chrono::milliseconds(1500));
  cap->Resume();
  phase = 3;
  bool sawResume = false;
  while (auto rec = receiveWithin(cap->ConsoleQueue(), std::chrono::seconds(20))) {
    EXPECT_NE(rec->Text, "while paused");
    if (rec->Text == "after resume") {
      sawResume = true;
      break;
    }
  }
  EXPECT_TRUE(sawResume);
  while (auto rec = receiveWithin(cap->NetworkQueue(), std::chrono::seconds(0))) {
    EXPECT_THAT(rec->URL, Not(HasSubstr("during=")));
  }

  cap->Stop();
  const std::string log = ::testing::internal::GetCapturedStderr();
  std::cerr << log;
  EXPECT_THAT(log, Not(HasSubstr("hunter2")));
  EXPECT_THAT(log, Not(HasSubstr("surrogate")));
  EXPECT_FALSE(tavro::testing::Exists(profile));
  // Child processes follow the browser out shortly.
  for (int i = 0; i < 50 && !processesMentioning(profile).empty(); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_TRUE(processesMentioning(profile).empty());
  while (cap->ConsoleQueue().Receive()) {}  // ends: the queue is closed
  EXPECT_TRUE(cap->NetworkQueue().Closed());
  cap->Stop();  // harmless
}

// The probe program runs a capture; the test plays what happens to that program.
class ProbeRun {
 public:
  ProbeRun(const std::string& appURL, const std::string& profile) {
    platform::ProcessOptions o;
    o.path = TAVRO_CAPTURE_PROBE;
    o.args = {appURL, profile};
    o.stdinMode = platform::Stdio::kPipe;
    o.stdoutMode = platform::Stdio::kPipe;
    auto p = platform::Process::Prepare(o);
    EXPECT_TRUE(p);
    proc = std::move(*p);
    EXPECT_TRUE(proc->Start());
  }
  // The probe's first line ("started" once its capture runs).
  std::string firstLine() {
    std::string out;
    char c;
    while (out.size() < 4096) {
      auto n = proc->Stdout().Read({&c, 1});
      if (!n || *n == 0 || c == '\n') break;
      out.push_back(c);
    }
    return out;
  }
  std::unique_ptr<platform::Process> proc;
};

TEST(CaptureChromium, TheBrowserEndsWithTheProgramAndItsFolderWithTheNextStart) {
  ASSERT_EQ(::setenv("TAVRO_BROWSER_PATH", TAVRO_CHROMIUM_WRAPPER, 1), 0);
  FakeHTTP site([&](const std::string&) -> FakeHTTP::Answer {
    return {200, "<!doctype html><title>t</title><script>console.log('up')</script>", "text/html"};
  });
  const std::string appURL = "http://127.0.0.1:" + std::to_string(site.Port()) + "/";
  tavro::testing::TempDir tmp;

  {  // Stopped before the program ends (as a quit does): browser and folder gone.
    const std::string profile = tmp.path() + "/tavro-cdp-profile-quit";
    ProbeRun run(appURL, profile);
    ASSERT_EQ(run.firstLine(), "started");
    EXPECT_FALSE(processesMentioning(profile).empty());
    ASSERT_TRUE(run.proc->Stdin().Write("stop\n"));
    EXPECT_TRUE(run.proc->Wait());
    EXPECT_TRUE(noneMentionWithin(profile, std::chrono::seconds(10)));
    EXPECT_FALSE(tavro::testing::Exists(profile));
  }
  {  // Killed: the browser dies with it (also though the thread that started it had ended);
     // the folder is left for the next start to remove.
    const std::string profile = tmp.path() + "/tavro-cdp-profile-killed";
    ProbeRun run(appURL, profile);
    ASSERT_EQ(run.firstLine(), "started");
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    EXPECT_FALSE(processesMentioning(profile).empty()) << "the browser went with the starting thread";
    ASSERT_TRUE(run.proc->Kill());
    EXPECT_TRUE(run.proc->Wait());
    EXPECT_TRUE(noneMentionWithin(profile, std::chrono::seconds(10))) << "the browser outlived the program";
    EXPECT_TRUE(tavro::testing::Exists(profile));
    EXPECT_EQ(RemoveLeftoverProfiles(tmp.path()), 1);
    EXPECT_FALSE(tavro::testing::Exists(profile));
  }
}

}  // namespace
}  // namespace tavro::diag
