// Browser discovery and launch: finds a Chromium-family browser, starts it with a private
// profile folder and DevTools on a pipe (no port: nothing another local user could reach),
// finds the page it opened and attaches a DevTools session to it.
//
// Thread contract: Launch blocks the calling task; beside it runs one standard-error reader
// task per launched browser ("browser-stderr"), which shares only the stderr text buffer
// (its own lock) with Launch. Every other function is free of shared
// state and may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/error.h"
#include "diag/browsers.h"
#include "diag/cdp_client.h"
#include "platform/process.h"

namespace tavro::diag {

// Whether url is an absolute http:// or https:// URL with a host: the only kind of
// application URL the browser is sent to. "diag: the application URL must be an http:// or
// https:// address" otherwise (the URL itself is not repeated: it may carry credentials).
Result<void> CheckAppURL(const std::string& url);

// A launched browser, attached to its first page.
struct Launched {
  std::shared_ptr<platform::Process> Cmd;  // the running browser; the capture stops it
  std::shared_ptr<DevToolsPipe> Pipe;     // the browser's DevTools pipe
  std::string ProfileDir;                 // after home expansion
  std::string TargetID;                   // the page target
  std::string SessionID;                  // the DevTools session attached to that page
};

// Where and how long a launch looks. The defaults are the program's; tests shorten them.
struct LaunchOptions {
  std::vector<std::string> candidates = {};  // empty: BrowserCandidates()
  std::chrono::milliseconds reapPause{800};  // before the stale lock files are deleted
  std::chrono::milliseconds readyDeadline{15000};  // for the browser's first answers
  std::chrono::milliseconds pollInterval{150};     // how often a silent browser is checked
  int discoveryAttempts = 30;
  std::chrono::milliseconds discoveryDelay{100};
};

// The shape of Launch: (application URL, profile directory) → Launched.
using launchFunc = std::function<Result<Launched>(const std::string& appURL,
                                                  const std::string& profileDir)>;

// Starts the browser with the profile folder (created owner-only; empty means
// "~/Library/Application Support/Tavro/ChromeProfile") and DevTools on a pipe, and returns
// once it is attached to the browser's page. The page shows about:blank: the capture sends
// it to appURL (checked here with CheckAppURL) once it listens, so that the URL never
// appears on a command line, where every local user can read it. The browser dies with
// this process however it ends; a browser that does not answer by the deadline, or whose
// page cannot be found, is killed.
Result<Launched> Launch(const std::string& appURL, const std::string& profileDir,
                        const LaunchOptions& opts);
Result<Launched> Launch(const std::string& appURL, const std::string& profileDir);

// Pauses for `pause`, then deletes the lock files a previous browser left in profileDir.
void ReapStaleInstances(const std::string& profileDir,
                        std::chrono::milliseconds pause = std::chrono::milliseconds(800));

// "~/x" → home + "/x", cleaned; other paths unchanged.
std::string expandHome(const std::string& path);

// One element of Target.getTargets' "targetInfos".
struct cdpTarget {
  std::string type;
  std::string url;
  std::string targetId;
};
// The first target of type "page", or "diag: no page target in %d targets".
Result<std::string> pickPageTarget(const std::vector<cdpTarget>& targets);

}  // namespace tavro::diag
