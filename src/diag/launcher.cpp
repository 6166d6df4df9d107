#include "diag/launcher.h"

#include <fcntl.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cctype>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <mutex>
#include <sstream>
#include <thread>

#include <curl/curl.h>
#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "base/task.h"

namespace tavro::diag {
namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kPortMarker = "DevTools listening on ws://127.0.0.1:";
constexpr std::size_t kMaxLine = 64 * 1024;
constexpr std::size_t kTailBytes = 400;
// Only the tail of the browser's standard error is ever used; keep a bounded window of it.
constexpr std::size_t kStderrKeep = 64 * 1024;

// The text a browser wrote to its standard error, shared by the reader task and Launch.
struct StderrBuffer {
  std::mutex mu;  // guards text
  std::string text;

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

// Reads the browser's standard error line by line until it ends, collecting the text and
// offering every DevTools port it announces to portCh (room for one; later ones dropped).
// A line longer than 64 KiB is passed on in 64 KiB pieces so that draining never stops.
void readStderr(const std::shared_ptr<capture::Process>& proc,
                const std::shared_ptr<StderrBuffer>& buf,
                const std::shared_ptr<Channel<int>>& portCh) {
  std::string pending;
  std::vector<char> chunk(kMaxLine);
  auto line = [&](std::string_view l) {
    buf->append(l);
    if (auto port = parseDevToolsPort(l)) (void)portCh->TrySend(*port);
  };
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
  portCh->Close();
}

std::string homeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  if (const passwd* pw = ::getpwuid(::getuid()); pw != nullptr && pw->pw_dir != nullptr) {
    return pw->pw_dir;
  }
  return {};
}

Result<void> makeProfileDir(const std::string& dir) {
  std::error_code ec;
  const fs::path p(dir);
  if (p.has_parent_path()) {
    fs::create_directories(p.parent_path(), ec);  // parents 0755 (umask permitting)
    if (ec) return Error(fmt::format("mkdir {}: {}", p.parent_path().string(), ec.message()));
  }
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Error(fmt::format("mkdir {}: {}", dir, std::strerror(errno)));
  }
  struct stat st {};
  if (::stat(dir.c_str(), &st) != 0) return Error(fmt::format("stat {}: {}", dir, std::strerror(errno)));
  if (!S_ISDIR(st.st_mode)) return Error(fmt::format("mkdir {}: not a directory", dir));
  // The profile keeps the tested site's cookies: owner-only, also when it existed before.
  if ((st.st_mode & 07777) != 0700 && ::chmod(dir.c_str(), 0700) != 0) {
    return Error(fmt::format("chmod {}: {}", dir, std::strerror(errno)));
  }
  return Ok();
}

// curl's sockets, opened close-on-exec so that no child process inherits a connection.
curl_socket_t openSocket(void*, curlsocktype, curl_sockaddr* a) {
  return ::socket(a->family, a->socktype | SOCK_CLOEXEC, a->protocol);
}

std::size_t curlWrite(char* data, std::size_t size, std::size_t n, void* user) {
  static_cast<std::string*>(user)->append(data, size * n);
  return size * n;
}

}  // namespace

std::vector<std::string> buildBrowserCandidates() {
  std::vector<std::string> c;
  if (const char* o = std::getenv("TAVRO_BROWSER_PATH"); o != nullptr && *o != '\0') {
    c.emplace_back(o);
  }
  c.insert(c.end(), {
                        "/Applications/Google Chrome.app/Contents/MacOS/Google Chrome",
                        "/Applications/Chromium.app/Contents/MacOS/Chromium",
                        "/Applications/Microsoft Edge.app/Contents/MacOS/Microsoft Edge",
                        "/Applications/Google Chrome Canary.app/Contents/MacOS/Google Chrome Canary",
                    });
  const std::pair<const char*, const char*> windows[] = {
      {"ProgramFiles", R"(Google\Chrome\Application\chrome.exe)"},
      {"ProgramFiles(x86)", R"(Google\Chrome\Application\chrome.exe)"},
      {"LOCALAPPDATA", R"(Google\Chrome\Application\chrome.exe)"},
      {"ProgramFiles(x86)", R"(Microsoft\Edge\Application\msedge.exe)"},
      {"ProgramFiles", R"(Microsoft\Edge\Application\msedge.exe)"},
      {"LOCALAPPDATA", R"(Chromium\Application\chrome.exe)"},
  };
  for (const auto& [var, rel] : windows) {
    const char* v = std::getenv(var);
    if (v != nullptr && *v != '\0') c.push_back(std::string(v) + "\\" + rel);
  }
  c.insert(c.end(), {"/usr/bin/google-chrome-stable", "/usr/bin/google-chrome", "/usr/bin/chromium",
                     "/usr/bin/chromium-browser", "/usr/bin/microsoft-edge-stable",
                     "/usr/bin/microsoft-edge", "/snap/bin/chromium"});
  return c;
}

const std::vector<std::string>& BrowserCandidates() {
  static const std::vector<std::string> candidates = buildBrowserCandidates();
  return candidates;
}

bool defaultExists(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

Result<std::string> findBrowserWithExists(const std::vector<std::string>& candidates,
                                          const std::function<bool(const std::string&)>& exists) {
  for (const auto& c : candidates) {
    if (exists(c)) return c;
  }
  return Errorf("diag: no Chromium-family browser found; checked {} candidates", candidates.size());
}

Result<std::string> FindBrowser() { return findBrowserWithExists(BrowserCandidates(), defaultExists); }

void ReapStaleInstances(const std::string& profileDir, std::chrono::milliseconds pause) {
  std::this_thread::sleep_for(pause * 5 / 8);
  std::this_thread::sleep_for(pause - pause * 5 / 8);
  for (const char* name : {"SingletonLock", "SingletonSocket", "SingletonCookie"}) {
    std::error_code ec;
    fs::remove(fs::path(profileDir) / name, ec);
  }
}

std::optional<int> parseDevToolsPort(std::string_view line) {
  const std::size_t at = line.find(kPortMarker);
  if (at == std::string_view::npos) return std::nullopt;
  std::size_t i = at + kPortMarker.size();
  long long port = 0;
  bool any = false;
  while (i < line.size() && line[i] >= '0' && line[i] <= '9') {
    if (port < 1000000000) port = port * 10 + (line[i] - '0');
    any = true;
    ++i;
  }
  if (!any) return std::nullopt;
  return static_cast<int>(port);
}

int readPortFile(const std::string& path) {
  // The first line is all that is read (a port is a few digits).
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return 0;
  char buf[256];
  ssize_t n;
  do {
    n = ::read(fd, buf, sizeof buf);
  } while (n < 0 && errno == EINTR);
  ::close(fd);
  if (n <= 0) return 0;
  std::string_view s(buf, static_cast<std::size_t>(n));
  s = s.substr(0, s.find('\n'));
  while (!s.empty() && std::isspace(static_cast<unsigned char>(s.front()))) s.remove_prefix(1);
  long long port = 0;
  bool any = false;
  for (char ch : s) {
    if (ch < '0' || ch > '9') break;
    if (port < 1000000000) port = port * 10 + (ch - '0');
    any = true;
  }
  return any ? static_cast<int>(port) : 0;
}

std::string expandHome(const std::string& path) {
  if (path.empty() || path.front() != '~') return path;
  const std::string home = homeDir();
  if (home.empty()) return path;
  std::string joined = (fs::path(home) / fs::path(path.substr(1)).relative_path()).lexically_normal().string();
  while (joined.size() > 1 && joined.back() == '/') joined.pop_back();
  return joined;
}

Result<HTTPResponse> defaultHTTPGet(const std::string& url) {
  static std::once_flag init;
  std::call_once(init, [] { curl_global_init(CURL_GLOBAL_DEFAULT); });
  std::unique_ptr<CURL, decltype(&curl_easy_cleanup)> h(curl_easy_init(), curl_easy_cleanup);
  if (!h) return Error("curl: cannot create a handle");
  HTTPResponse res;
  curl_easy_setopt(h.get(), CURLOPT_URL, url.c_str());
  curl_easy_setopt(h.get(), CURLOPT_PROTOCOLS_STR, "http");
  curl_easy_setopt(h.get(), CURLOPT_NOPROXY, "localhost,127.0.0.1,::1");
  curl_easy_setopt(h.get(), CURLOPT_NOSIGNAL, 1L);
  curl_easy_setopt(h.get(), CURLOPT_OPENSOCKETFUNCTION, &openSocket);
  curl_easy_setopt(h.get(), CURLOPT_WRITEFUNCTION, curlWrite);
  curl_easy_setopt(h.get(), CURLOPT_WRITEDATA, &res.Body);
  if (CURLcode rc = curl_easy_perform(h.get()); rc != CURLE_OK) {
    return Errorf("Get {:?}: {}", url, curl_easy_strerror(rc));
  }
  curl_easy_getinfo(h.get(), CURLINFO_RESPONSE_CODE, &res.Status);
  return res;
}

Result<std::string> pickPageTarget(const std::vector<cdpTarget>& targets) {
  for (const auto& t : targets) {
    if (t.type == "page" && !t.webSocketDebuggerUrl.empty()) return t.webSocketDebuggerUrl;
  }
  return Errorf("diag: no page target with webSocketDebuggerUrl in {} targets", targets.size());
}

Result<std::string> tryFetchPageTarget(const HTTPGetFunc& get, const std::string& url) {
  HTTPResponse res = TRY(get(url));
  if (res.Status != 200) return Errorf("diag: /json/list returned HTTP {}", res.Status);
  std::vector<cdpTarget> targets;
  try {
    const json list = json::parse(res.Body);
    if (!list.is_array()) throw std::runtime_error("the target list is not a JSON array");
    for (const json& el : list) {
      cdpTarget t;
      if (!el.is_null()) {
        if (!el.is_object()) throw std::runtime_error("a target is not a JSON object");
        auto text = [&](const char* key, std::string& out) {
          auto it = el.find(key);
          if (it == el.end() || it->is_null()) return;
          if (!it->is_string()) throw std::runtime_error(fmt::format("target {:?} is not a string", key));
          out = it->get<std::string>();
        };
        text("type", t.type);
        text("url", t.url);
        text("webSocketDebuggerUrl", t.webSocketDebuggerUrl);
      }
      targets.push_back(std::move(t));
    }
  } catch (const std::exception& e) {
    return Wrap("diag: /json/list decode: {}", Error(e.what()));
  }
  return pickPageTarget(targets);
}

Result<std::string> discoverPageWSURLWithClientAndRetries(int port, const HTTPGetFunc& get,
                                                          int attempts,
                                                          std::chrono::milliseconds delay) {
  const std::string url = fmt::format("http://127.0.0.1:{}/json/list", port);
  Error last("no attempt made");
  for (int i = 0; i < attempts; ++i) {
    auto r = tryFetchPageTarget(get, url);
    if (r) return r;
    last = r.error();
    if (delay.count() > 0) std::this_thread::sleep_for(delay);
  }
  return Wrap("diag: endpoint discovery failed after {} attempts: {}", attempts, last);
}

Result<Launched> Launch(const std::string& appURL, const std::string& profileDir) {
  return Launch(appURL, profileDir, LaunchOptions{});
}

Result<Launched> Launch(const std::string& appURL, const std::string& profileDirArg,
                        const LaunchOptions& opts) {
  const std::string profileDir = expandHome(
      profileDirArg.empty() ? "~/Library/Application Support/Tavro/ChromeProfile" : profileDirArg);
  const std::string browser = TRY(findBrowserWithExists(
      opts.candidates.empty() ? BrowserCandidates() : opts.candidates, defaultExists));
  ReapStaleInstances(profileDir, opts.reapPause);
  if (auto r = makeProfileDir(profileDir); !r) return Wrap("diag: create profile dir: {}", r.error());
  const std::string portFile = (fs::path(profileDir) / "DevToolsActivePort").string();
  {
    std::error_code ec;
    fs::remove(portFile, ec);
  }

  capture::ProcessOptions po;
  po.path = browser;
  po.args = {"--remote-debugging-port=0", "--user-data-dir=" + profileDir, "--no-first-run",
             "--no-default-browser-check", appURL};
  po.stdinMode = capture::Stdio::kNull;
  po.stdoutMode = capture::Stdio::kNull;  // read by nobody: the null device takes it
  po.stderrMode = capture::Stdio::kPipe;
  auto prepared = capture::Process::Prepare(std::move(po));
  if (!prepared) return Wrap("diag: stderr pipe: {}", prepared.error());
  std::shared_ptr<capture::Process> proc = std::move(*prepared);
  if (auto r = proc->Start(); !r) return Wrap("diag: launch browser: {}", r.error());

  auto buf = std::make_shared<StderrBuffer>();
  auto portCh = std::make_shared<Channel<int>>(1);
  spawnTask("browser-stderr", [proc, buf, portCh] { readStderr(proc, buf, portCh); });

  using Clock = std::chrono::steady_clock;
  const auto deadline = Clock::now() + opts.portDeadline;
  auto nextTick = Clock::now() + opts.pollInterval;
  bool readerDone = false;
  int port = 0;
  while (Clock::now() < deadline) {
    if (!readerDone) {
      int p = 0;
      switch (portCh->ReceiveUntil(nextTick, p)) {
        case RecvStatus::kOk:
          port = p;
          break;
        case RecvStatus::kClosed:
          readerDone = true;
          std::this_thread::sleep_until(nextTick);
          break;
        case RecvStatus::kTimeout:
          break;
      }
    } else {
      std::this_thread::sleep_until(nextTick);
    }
    if (Clock::now() >= nextTick) nextTick += opts.pollInterval;
    if (port > 0) break;
    if (int p = readPortFile(portFile); p > 0) {
      port = p;
      break;
    }
    if (proc->TryWait()) {
      // Let the reader take in what the browser wrote before it went (its last lines say
      // why), for a short while: a child that kept the pipe open must not hold us here.
      const auto drainUntil = Clock::now() + std::chrono::milliseconds(500);
      int ignored = 0;
      while (!readerDone && portCh->ReceiveUntil(drainUntil, ignored) == RecvStatus::kOk) {
      }
      return Errorf("diag: browser exited before debug port ready; stderr: {}", buf->tail());
    }
  }
  if (port <= 0) {
    (void)proc->Kill();
    (void)proc->Wait();
    const auto ms = opts.portDeadline.count();
    const std::string within = ms % 1000 == 0 ? fmt::format("{}s", ms / 1000)
                               : ms < 1000   ? fmt::format("{}ms", ms)
                                             : fmt::format("{}s", static_cast<double>(ms) / 1000);
    return Errorf("diag: debug port not ready within {}; stderr: {}", within, buf->tail());
  }

  auto ws = discoverPageWSURLWithClientAndRetries(port, defaultHTTPGet, opts.discoveryAttempts,
                                                  opts.discoveryDelay);
  if (!ws) {
    // Nobody would own a browser left running here: end it (the profile folder stays).
    (void)proc->Kill();
    (void)proc->Wait();
    return ws.error();
  }
  return Launched{proc, port, profileDir, *ws};
}

}  // namespace tavro::diag
