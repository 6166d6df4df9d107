// Browser discovery and launch: finds a Chromium-family browser, starts it with a private
// profile folder and a DevTools port of its own choosing, learns that port and asks the
// browser's HTTP endpoint for the WebSocket URL of the page it opened.
//
// Thread contract: Launch blocks the calling task; beside it runs one standard-error reader
// task per launched browser ("browser-stderr"), which shares only the stderr text buffer
// (its own lock) and the port queue with Launch. Every other function is free of shared
// state and may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "capture/process.h"

namespace tavro::diag {

// The browser candidate list for this machine: TAVRO_BROWSER_PATH when set, the four macOS
// application paths, the Windows paths whose variables are set, then the usual Linux paths.
std::vector<std::string> buildBrowserCandidates();
// buildBrowserCandidates() as it was at the first call; never changes afterwards.
const std::vector<std::string>& BrowserCandidates();

// A path counts when the file system reports an entry there that is not a directory.
bool defaultExists(const std::string& path);

// The first candidate that exists, or "diag: no Chromium-family browser found; checked %d
// candidates".
Result<std::string> findBrowserWithExists(const std::vector<std::string>& candidates,
                                          const std::function<bool(const std::string&)>& exists);

// The browser a launch would use (the start-up check that tells the page whether browser
// diagnostics are possible).
Result<std::string> FindBrowser();

// A launched browser.
struct Launched {
  std::shared_ptr<capture::Process> Cmd;  // the running browser; the capture stops it
  int Port = 0;                           // DevTools HTTP and WebSocket port on 127.0.0.1
  std::string ProfileDir;                 // after home expansion
  std::string WSURL;                      // the page target's webSocketDebuggerUrl
};

// Where and how long a launch looks. The defaults are the program's; tests shorten them.
struct LaunchOptions {
  std::vector<std::string> candidates = {};  // empty: BrowserCandidates()
  std::chrono::milliseconds reapPause{800};  // before the stale lock files are deleted
  std::chrono::milliseconds portDeadline{15000};
  std::chrono::milliseconds pollInterval{150};
  int discoveryAttempts = 30;
  std::chrono::milliseconds discoveryDelay{100};
};

// The shape of Launch: (application URL, profile directory) → Launched.
using launchFunc = std::function<Result<Launched>(const std::string& appURL,
                                                  const std::string& profileDir)>;

// Starts the browser on appURL with the profile folder (created owner-only; empty means
// "~/Library/Application Support/Tavro/ChromeProfile") and returns once the page target is
// known. A browser that has not reported its port by the deadline is killed; one whose page
// target cannot be found is killed too (it would otherwise run on with nobody to stop it).
Result<Launched> Launch(const std::string& appURL, const std::string& profileDir,
                        const LaunchOptions& opts);
Result<Launched> Launch(const std::string& appURL, const std::string& profileDir);

// Pauses for `pause`, then deletes the lock files a previous browser left in profileDir.
void ReapStaleInstances(const std::string& profileDir,
                        std::chrono::milliseconds pause = std::chrono::milliseconds(800));

// The port in a "DevTools listening on ws://127.0.0.1:<port>..." line.
std::optional<int> parseDevToolsPort(std::string_view line);
// The port on the first line of a DevToolsActivePort file; 0 when none.
int readPortFile(const std::string& path);
// "~/x" → home + "/x", cleaned; other paths unchanged.
std::string expandHome(const std::string& path);

// One HTTP GET: status and body, or a transport error.
struct HTTPResponse {
  long Status = 0;
  std::string Body;
};
using HTTPGetFunc = std::function<Result<HTTPResponse>(const std::string& url)>;
// The default HTTP client (libcurl; loopback is never proxied; no time limit of its own).
Result<HTTPResponse> defaultHTTPGet(const std::string& url);

// The page target's WebSocket URL from http://127.0.0.1:<port>/json/list, trying `attempts`
// times with `delay` after each failure.
Result<std::string> discoverPageWSURLWithClientAndRetries(int port, const HTTPGetFunc& get,
                                                          int attempts,
                                                          std::chrono::milliseconds delay);
Result<std::string> tryFetchPageTarget(const HTTPGetFunc& get, const std::string& url);

struct cdpTarget {
  std::string type;
  std::string url;
  std::string webSocketDebuggerUrl;
};
Result<std::string> pickPageTarget(const std::vector<cdpTarget>& targets);

}  // namespace tavro::diag
