#include "diag/launcher.h"

#ifdef _WIN32
#include "base/wide.h"
#else
#include <pwd.h>
#include <unistd.h>
#endif

#include <cctype>
#include <cerrno>
#include <condition_variable>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/url/parse.hpp>
#include <nlohmann/json.hpp>

#include "base/task.h"
#include "diag/devtools_json.h"
#include "diag/devtools_pipe.h"
#include "diag/profiles.h"

namespace tavro::diag {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::size_t kMaxLine = 64 * 1024;
constexpr std::size_t kTailBytes = 400;
// Only the tail of the browser's standard error is ever used; keep a bounded window of it.
constexpr std::size_t kStderrKeep = 64 * 1024;

// The text a browser wrote to its standard error, shared by the reader task and Launch.
struct StderrBuffer {
  std::mutex mu;  // guards text and ended
  std::string text;
  bool ended = false;
  std::condition_variable endedCv;

  void markEnded() {
    {
      std::lock_guard lock(mu);
      ended = true;
    }
    endedCv.notify_all();
  }
  // Lets the reader take in what a browser wrote before it went (its last lines say why),
  // for a short while: a child that kept the pipe open must not hold the launch.
  void waitEnded(std::chrono::milliseconds at_most) {
    std::unique_lock lock(mu);
    endedCv.wait_for(lock, at_most, [&] { return ended; });
  }

  void append(std::string_view line) {
    std::lock_guard lock(mu);
    text.append(line);
    text.push_back('\n');
    if (text.size() > 2 * kStderrKeep) text.erase(0, text.size() - kStderrKeep);
  }
  std::string tail() {
    std::lock_guard lock(mu);
    return text.size() <= kTailBytes ? text : text.substr(text.size() - kTailBytes);
  }
};

// Reads the browser's standard error line by line until it ends, collecting the text. A
// line longer than 64 KiB is passed on in 64 KiB pieces so that draining never stops.
void readStderr(const std::shared_ptr<platform::Process>& proc,
                const std::shared_ptr<StderrBuffer>& buf) {
  std::string pending;
  std::vector<char> chunk(kMaxLine);
  auto line = [&](std::string_view l) { buf->append(l); };
  for (;;) {
    auto n = proc->Stderr().Read(chunk);
    if (!n || *n == 0) break;
    pending.append(chunk.data(), *n);
    std::size_t start = 0;
    for (;;) {
      const std::size_t nl = pending.find('\n', start);
      if (nl == std::string::npos) break;
      std::string_view l(pending.data() + start, nl - start);
      while (l.size() > kMaxLine) {
        line(l.substr(0, kMaxLine));
        l.remove_prefix(kMaxLine);
      }
      line(l);
      start = nl + 1;
    }
    pending.erase(0, start);
    while (pending.size() >= kMaxLine) {
      line(std::string_view(pending).substr(0, kMaxLine));
      pending.erase(0, kMaxLine);
    }
  }
  if (!pending.empty()) line(pending);
  buf->markEnded();
}

// Paths are UTF-8 text; on Windows a path's narrow form would be the ANSI code page's.
#ifdef _WIN32
fs::path toPath(const std::string& s) { return fs::path(Widen(s)); }
std::string fromPath(const fs::path& p) { return Narrow(p.wstring()); }
#else
fs::path toPath(const std::string& s) { return fs::path(s); }
std::string fromPath(const fs::path& p) { return p.string(); }
#endif

std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
#ifdef _WIN32
  if (const char* h = std::getenv("USERPROFILE"); h != nullptr && *h != '\0') return h;
#else
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
#endif
  return {};
}

}  // namespace

void ReapStaleInstances(const std::string& profileDir, std::chrono::milliseconds pause) {
  std::this_thread::sleep_for(pause * 5 / 8);
  std::this_thread::sleep_for(pause - pause * 5 / 8);
  for (const char* name : {"SingletonLock", "SingletonSocket", "SingletonCookie"}) {
    std::error_code ec;
    fs::remove(toPath(profileDir) / name, ec);
  }
}

std::string expandHome(const std::string& path) {
  if (path.empty() || path.front() != '~') return path;
  const std::string home = homeDir();
  if (home.empty()) return path;
  std::string joined = fromPath((toPath(home) / toPath(path.substr(1)).relative_path()).lexically_normal());
  // Trailing separators go (backslashes too on Windows), but not a drive's root such as C:\.
  const auto separator = [](char c) { return c == '/' || c == static_cast<char>(fs::path::preferred_separator); };
  while (joined.size() > 1 && separator(joined.back()) && !(joined.size() == 3 && joined[1] == ':')) joined.pop_back();
  return joined;
}

Result<void> CheckAppURL(const std::string& url) {
  const auto parsed = boost::urls::parse_absolute_uri(url);
  if (parsed && (parsed->scheme_id() == boost::urls::scheme::http ||
                 parsed->scheme_id() == boost::urls::scheme::https) &&
      parsed->has_authority() && !parsed->host().empty()) {
    return Ok();
  }
  return Error("diag: the application URL must be an http:// or https:// address");
}

Result<std::string> pickPageTarget(const std::vector<cdpTarget>& targets) {
  for (const auto& t : targets) {
    if (t.type == "page" && !t.targetId.empty()) return t.targetId;
  }
  return Errorf("diag: no page target in {} targets", targets.size());
}

namespace {

// Launch's own short exchange on the pipe before the client takes it over: one command,
// then the messages up to its reply (what comes before it is dropped, what comes after it
// stays in the pipe's pending bytes). The browser is looked at every poll interval: one that
// has gone or that stays silent past the deadline ends the exchange.
class PipeExchange {
 public:
  PipeExchange(DevToolsPipe& pipe, platform::Process& proc, StderrBuffer& stderrBuf,
               std::chrono::steady_clock::time_point deadline, const LaunchOptions& opts)
      : pipe_(pipe), proc_(proc), stderr_(stderrBuf), deadline_(deadline), opts_(opts) {}

  Result<json> call(const std::string& method, const json& params) {
    const std::int64_t id = nextID_++;
    json env = json::object();
    env["id"] = id;
    env["method"] = method;
    env["params"] = params;
    std::string text = env.dump();
    text.push_back('\0');
    // One wait up to the deadline: a browser on its way out closes its end, which ends the
    // write at once ("Broken pipe", never SIGPIPE for this program).
    auto written = WritePipe(pipe_.toBrowser.get(), text, nullptr, timeLeft());
    if (!written) return gone();
    if (written->timedOut) return timedOut();
    for (;;) {
      for (std::size_t nul; (nul = pipe_.pending.find('\0')) != std::string::npos;) {
        const std::string message = pipe_.pending.substr(0, nul);
        pipe_.pending.erase(0, nul + 1);
        json j;
        try {
          j = ParseDevToolsJSON(message);
        } catch (const std::exception&) {
          continue;
        }
        if (!j.is_object() || j.contains("sessionId")) continue;
        const auto it = j.find("id");
        if (it == j.end() || !it->is_number_integer() || it->get<std::int64_t>() != id) continue;
        if (const auto e = j.find("error"); e != j.end() && e->is_object()) {
          return Errorf("diag: CDP remote error {}: {}", e->value("code", 0), e->value("message", ""));
        }
        const auto r = j.find("result");
        return r != j.end() ? *r : json::object();
      }
      if (pipe_.pending.size() > kDefaultMaxMessageBytes) return Error("diag: DevTools answer too large");
      TRY(readMore());
    }
  }

 private:
  std::chrono::milliseconds timeLeft() const {
    const auto now = std::chrono::steady_clock::now();
    if (now >= deadline_) return std::chrono::milliseconds(0);
    return std::chrono::ceil<std::chrono::milliseconds>(deadline_ - now);
  }
  // Reads what comes next into the pending bytes, checking the browser every poll interval.
  Result<void> readMore() {
    char buf[65536];
    for (;;) {
      if (std::chrono::steady_clock::now() >= deadline_) return timedOut();
      auto r = ReadPipe(pipe_.fromBrowser.get(), buf, nullptr, std::min(timeLeft(), opts_.pollInterval));
      if (!r || r->ended) return gone();
      if (r->bytes > 0) {
        pipe_.pending.append(buf, r->bytes);
        return Ok();
      }
      if (proc_.TryWait()) return gone();
    }
  }
  Error gone() {
    // The pipe ends with the browser: wait for it briefly, then report its last words.
    for (int i = 0; i < 10 && !proc_.TryWait(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(50));
    stderr_.waitEnded(std::chrono::milliseconds(500));
    return Errorf("diag: browser exited before DevTools was ready; stderr: {}", stderr_.tail());
  }
  Error timedOut() {
    const auto ms = opts_.readyDeadline.count();
    const std::string within = ms % 1000 == 0 ? fmt::format("{}s", ms / 1000)
                               : ms < 1000   ? fmt::format("{}ms", ms)
                                             : fmt::format("{}s", static_cast<double>(ms) / 1000);
    return Errorf("diag: DevTools not ready within {}; stderr: {}", within, stderr_.tail());
  }

  DevToolsPipe& pipe_;
  platform::Process& proc_;
  StderrBuffer& stderr_;
  std::chrono::steady_clock::time_point deadline_;
  const LaunchOptions& opts_;
  // Far from the client's own ids, which start at 1 on the page's session.
  std::int64_t nextID_ = 1000000001;
};

// The page targets in a Target.getTargets result.
Result<std::vector<cdpTarget>> targetsOf(const json& result) {
  std::vector<cdpTarget> out;
  const auto infos = result.find("targetInfos");
  if (infos == result.end() || !infos->is_array()) return Error("diag: Target.getTargets: no targetInfos");
  for (const json& el : *infos) {
    if (!el.is_object()) continue;
    cdpTarget t;
    auto text = [&](const char* key, std::string& dst) {
      const auto it = el.find(key);
      if (it != el.end() && it->is_string()) dst = it->get<std::string>();
    };
    text("type", t.type);
    text("url", t.url);
    text("targetId", t.targetId);
    out.push_back(std::move(t));
  }
  return out;
}

}  // namespace

Result<Launched> Launch(const std::string& appURL, const std::string& profileDir) {
  return Launch(appURL, profileDir, LaunchOptions{});
}

Result<Launched> Launch(const std::string& appURL, const std::string& profileDirArg,
                        const LaunchOptions& opts) {
  TRY(CheckAppURL(appURL));
  const std::string profileDir = expandHome(
      profileDirArg.empty() ? "~/Library/Application Support/Tavro/ChromeProfile" : profileDirArg);
  const std::string browser = TRY(findBrowserWithExists(
      opts.candidates.empty() ? BrowserCandidates() : opts.candidates, defaultExists));
  ReapStaleInstances(profileDir, opts.reapPause);
  if (auto r = MakeProfileDir(profileDir); !r) return Wrap("diag: create profile dir: {}", r.error());

  platform::UniqueFd childRead, childWrite;
  auto pipe = MakeDevToolsPipe(childRead, childWrite);
  if (!pipe) return Wrap("diag: DevTools pipe: {}", pipe.error());

  platform::ProcessOptions po;
  po.path = browser;
  // No switch is taken from outside: after "--" the browser reads nothing as a switch.
  po.args = {"--remote-debugging-pipe", "--user-data-dir=" + profileDir, "--no-first-run",
             "--no-default-browser-check", "--", "about:blank"};
  po.stdinMode = platform::Stdio::kNull;
  po.stdoutMode = platform::Stdio::kNull;  // read by nobody: the null device takes it
  po.stderrMode = platform::Stdio::kPipe;
  po.extraFds = {childRead.get(), childWrite.get()};  // the browser's 3 and 4
  po.endWithParent = true;
  auto prepared = platform::Process::Prepare(std::move(po));
  if (!prepared) return Wrap("diag: stderr pipe: {}", prepared.error());
  std::shared_ptr<platform::Process> proc = std::move(*prepared);
  if (auto r = proc->Start(); !r) return Wrap("diag: launch browser: {}", r.error());
  childRead.reset();
  childWrite.reset();

  auto buf = std::make_shared<StderrBuffer>();
  spawnTask("browser-stderr", [proc, buf] { readStderr(proc, buf); });

  // Nobody would own a browser left running after a failure here: it is ended (the
  // profile folder stays for the caller).
  auto fail = [&](Error err) -> Result<Launched> {
    (void)proc->Kill();
    (void)proc->Wait();
    return err;
  };
  PipeExchange ex(**pipe, *proc, *buf, std::chrono::steady_clock::now() + opts.readyDeadline, opts);
  std::string targetID;
  Error last("no attempt made");
  for (int i = 0; i < opts.discoveryAttempts && targetID.empty(); ++i) {
    auto got = ex.call("Target.getTargets", json::object());
    if (!got) return fail(got.error());
    auto targets = targetsOf(*got);
    auto picked = targets ? pickPageTarget(*targets) : Result<std::string>(targets.error());
    if (picked) {
      targetID = *picked;
      break;
    }
    last = picked.error();
    if (opts.discoveryDelay.count() > 0) std::this_thread::sleep_for(opts.discoveryDelay);
  }
  if (targetID.empty()) {
    return fail(Wrap("diag: endpoint discovery failed after {} attempts: {}", opts.discoveryAttempts, last));
  }
  auto attached = ex.call("Target.attachToTarget", json{{"targetId", targetID}, {"flatten", true}});
  if (!attached) return fail(Wrap("diag: attach to the page: {}", attached.error()));
  const auto sid = attached->find("sessionId");
  if (sid == attached->end() || !sid->is_string() || sid->get<std::string>().empty()) {
    return fail(Error("diag: attach to the page: no sessionId in the answer"));
  }
  return Launched{proc, *pipe, profileDir, targetID, sid->get<std::string>()};
}

}  // namespace tavro::diag
