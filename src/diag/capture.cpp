/*
 * Runs a browser from launch to shutdown and turns its DevTools events into queued records. Start
 * launches, connects, enables the domains and then navigates; handleEvent parses console events
 * and feeds network events to the assembler, and the emit functions check a cap before queueing.
 * Stop and Start's failure handler move the shared state out under mu, then shut it down through
 * stopInternal without holding the lock. Once stopping is set it stays set, so a stopped Capture
 * emits no further records.
 */
#include "diag/capture.h"

#include <filesystem>
#include <limits>
#include <thread>

#include "base/task.h"
#include "diag/profiles.h"

namespace tavro::diag {

Capture::Capture()
    : newClient([](const Launched& l) { return std::make_shared<CDPClient>(l.Pipe); }),
      launchFn([](const std::string& url, const std::string& dir) { return Launch(url, dir); }) {}

std::shared_ptr<Capture> NewCapture(std::initializer_list<std::function<void(Capture&)>> adjusters) {
  // The constructor is private, which rules out make_shared; shared ownership is needed for
  // weak_from_this in Start.
  std::shared_ptr<Capture> c(new Capture());
  for (const auto& adjust : adjusters) adjust(*c);
  return c;
}

Result<void> Capture::Start(const std::string& appURL, const std::string& dir) {
  {
    // Every start gets full caps and an empty assembler, so no half-joined request carries over
    // from an earlier one.
    std::lock_guard lock(mu);
    consoleCount = 0;
    networkCount = 0;
    consoleCapLogged = false;
    networkCapLogged = false;
    assembler = std::make_shared<NetworkAssembler>();
  }
  paused.store(false);

  // Checked before anything is locked or launched, so a bad URL leaves nothing to undo.
  if (auto ok = CheckAppURL(appURL); !ok) return Wrap("diag: Capture.Start: {}", ok.error());
  platform::UniqueFd lockFd;
  if (!dir.empty()) {
    auto locked = LockProfile(dir);
    if (!locked) return Wrap("diag: Capture.Start lock profile: {}", locked.error());
    lockFd = std::move(*locked);
  }
  auto launchedR = launchFn(appURL, dir);
  if (!launchedR) {
    // The launcher has ended its browser; the folder made for it goes too.
    stopInternal(nullptr, std::nullopt, dir, std::move(lockFd));
    return Wrap("diag: Capture.Start launch: {}", launchedR.error());
  }
  // The rest of Start works on this local value, since a concurrent Stop may empty the member at
  // any moment.
  const Launched l = std::move(*launchedR);
  {
    std::lock_guard lock(mu);
    launched = l;
    profileDir = dir;
    profileLock = std::move(lockFd);
  }

  // Detach what this start stored so that a concurrent Stop cannot stop it twice.
  auto fail = [&](std::shared_ptr<CDPClientIface> c) {
    std::optional<Launched> ownL;
    std::string ownDir;
    platform::UniqueFd ownLock;
    {
      std::lock_guard lock(mu);
      ownL = std::move(launched);
      // A moved-from optional still holds a value; without the reset a later Stop would take it
      // for a running browser.
      launched.reset();
      ownDir = std::move(profileDir);
      profileDir.clear();
      ownLock = std::move(profileLock);
      // After a failed Connect the client was not stored yet, so there is nothing to clear here.
      if (client == c) client.reset();
    }
    stopInternal(c, ownL, ownDir, std::move(ownLock));
  };

  std::shared_ptr<CDPClientIface> c = newClient(l);
  // The capture owns the client and the client holds the call-back: a strong reference would be a
  // cycle that keeps both alive.
  std::weak_ptr<Capture> self = weak_from_this();
  auto onEvent = [self](const std::string& method, const nlohmann::json& params) {
    if (auto cap = self.lock()) cap->handleEvent(method, params);
  };
  if (auto r = c->Connect(l.SessionID, onEvent); !r) {
    fail(c);
    return Wrap("diag: Capture.Start connect: {}", r.error());
  }
  {
    std::lock_guard lock(mu);
    client = c;
  }
  for (const char* method : {"Network.enable", "Runtime.enable", "Log.enable", "Page.enable"}) {
    // One refused domain fails the whole start; there is no capture with some of the four missing.
    if (auto r = c->Send(method, std::nullopt); !r) {
      fail(c);
      return Wrap("diag: Capture.Start enable {}: {}", method, r.error());
    }
  }
  // The page was opened on about:blank; the application URL reaches it only through
  // DevTools, never a command line. Its answer comes once the server has answered, which a
  // slow or silent server would make the session's start wait for: it is not waited for.
  spawnTask("diag-navigate", [self, c, appURL] {
    // The task keeps the client alive for this call but not the capture, which it locks only once
    // the answer is there.
    auto r = c->Send("Page.navigate", nlohmann::json{{"url", appURL}});
    auto cap = self.lock();
    // Stop closes the client, so an error from then on is expected and not logged.
    if (!cap || cap->stopping.load()) return;
    if (!r) {
      StdLogf("diag: Page.navigate: {}", r.error());
      return;
    }
    // A successful Send can still carry a failed navigation, reported as errorText. Parsing runs
    // without exceptions: malformed text gives a discarded value, which is not an object and is
    // passed over.
    const auto answer = nlohmann::json::parse(*r, nullptr, false);
    if (answer.is_object() && answer.contains("errorText") && answer["errorText"].is_string()) {
      StdLogf("diag: Page.navigate: {}", answer["errorText"].get<std::string>());
    }
  });
  StdLogf("diag: capture started (target={})", l.TargetID);
  return Ok();
}

void Capture::handleEvent(const std::string& method, const nlohmann::json& params) {
  // Paused events do not reach the assembler either: a request started during a pause gives no
  // record later, even if it ends after Resume.
  if (paused.load()) return;
  if (method == "Runtime.consoleAPICalled") {
    if (auto rec = ParseConsoleAPICalled(params)) emitConsole(std::move(*rec));
    return;
  }
  if (method == "Runtime.exceptionThrown") {
    if (auto rec = ParseExceptionThrown(params)) emitConsole(std::move(*rec));
    return;
  }
  if (method == "Log.entryAdded") {
    if (auto rec = ParseLogEntry(params)) emitConsole(std::move(*rec));
    return;
  }
  const bool network = method == "Network.requestWillBeSent" ||
                       method == "Network.responseReceived" ||
                       method == "Network.loadingFinished" || method == "Network.loadingFailed";
  if (!network) return;
  std::shared_ptr<NetworkAssembler> a;
  {
    std::lock_guard lock(mu);
    // The copy keeps this assembler alive if Start replaces it. mu must be free again before the
    // emits below, which lock it themselves.
    a = assembler;
  }
  if (!a) return;
  if (method == "Network.requestWillBeSent") {
    a->RequestWillBeSent(params);
  } else if (method == "Network.responseReceived") {
    a->ResponseReceived(params);
  } else if (method == "Network.loadingFinished") {
    if (auto rec = a->LoadingFinished(params)) emitNetwork(std::move(*rec));
  } else {
    if (auto rec = a->LoadingFailed(params)) emitNetwork(std::move(*rec));
  }
  // Answers the page never read do not end by themselves: handed out once they are old.
  if (const auto it = params.find("timestamp"); it != params.end() && it->is_number()) {
    // The sweep has no timer; it runs on the clock of the network events. An event at 50.0 hands
    // out answers from 47.0 or earlier, and on a quiet page they wait for the next event or for
    // Stop.
    for (NetworkRecord& rec : a->Unfinished(it->get<double>(), kUnreadAfter)) emitNetwork(std::move(rec));
  }
}

void Capture::emitConsole(ConsoleLog rec) {
  if (stopping.load()) return;
  bool admitted = false;
  bool logCap = false;
  {
    std::lock_guard lock(mu);
    if (consoleCount < maxConsole) {
      // Counted before queueing, so a record lost to a full queue still uses up the cap.
      ++consoleCount;
      admitted = true;
    } else if (!consoleCapLogged) {
      consoleCapLogged = true;
      logCap = true;
    }
  }
  if (!admitted) {
    // With a cap of 2000, record 2001 logs this line and later ones are dropped silently. Logging
    // happens outside the lock.
    if (logCap) StdLogf("diag: console cap {} reached — dropping further console logs", maxConsole);
    return;
  }
  if (consoleCh.TrySend(std::move(rec)) == SendStatus::kFull) {
    StdLog("diag: consoleCh full, dropping record");
  }
}

// Same steps as emitConsole with its own count and cap. Both handleEvent and Stop call it, so
// neither may hold mu.
void Capture::emitNetwork(NetworkRecord rec) {
  if (stopping.load()) return;
  bool admitted = false;
  bool logCap = false;
  {
    std::lock_guard lock(mu);
    if (networkCount < maxNetwork) {
      ++networkCount;
      admitted = true;
    } else if (!networkCapLogged) {
      networkCapLogged = true;
      logCap = true;
    }
  }
  if (!admitted) {
    if (logCap) StdLogf("diag: network cap {} reached — dropping further network records", maxNetwork);
    return;
  }
  if (networkCh.TrySend(std::move(rec)) == SendStatus::kFull) {
    StdLog("diag: networkCh full, dropping record");
  }
}

void Capture::Stop() {
  // Requests answered but never read by the page are reported before the end.
  std::shared_ptr<NetworkAssembler> a;
  {
    std::lock_guard lock(mu);
    a = assembler;
  }
  if (a) {
    // Infinite time and zero age make every answered entry old enough. This must precede the
    // stopping flag, after which emitNetwork drops everything.
    for (NetworkRecord& rec : a->Unfinished(std::numeric_limits<double>::infinity(), 0)) emitNetwork(std::move(rec));
  }
  stopping.store(true);
  std::shared_ptr<CDPClientIface> c;
  std::optional<Launched> l;
  std::string dir;
  platform::UniqueFd lock;
  {
    std::lock_guard guard(mu);
    // Whoever empties these fields first does the shutdown; a repeated Stop finds them empty.
    c = std::move(client);
    client.reset();
    l = std::move(launched);
    launched.reset();
    dir = std::move(profileDir);
    profileDir.clear();
    lock = std::move(profileLock);
  }
  stopInternal(c, l, dir, std::move(lock));
  std::call_once(stopOnce, [&] {
    consoleCh.Close();
    networkCh.Close();
  });
}

// Works on what the caller detached, so the waits below block nobody on mu. The order matters:
// client first, then the browser, and the folder last, once the browser should no longer be using
// it.
void Capture::stopInternal(const std::shared_ptr<CDPClientIface>& c,
                           const std::optional<Launched>& l, const std::string& dir,
                           platform::UniqueFd lock) {
  if (c) c->Close();
  if (l && l->Cmd && l->Cmd->Pid() > 0 && !l->Cmd->TryWait()) {
    std::shared_ptr<platform::Process> proc = l->Cmd;
#ifndef _WIN32
    // Windows has no request to end (its Terminate ends at once): the browser gets the
    // grace period to exit by itself, then is killed.
    (void)proc->Terminate();
#endif
    // Shared because the watcher can outlive this call if the process is slow to go even after the
    // kill. The one slot lets it report with nobody receiving.
    auto exited = std::make_shared<Channel<int>>(1);
    spawnTask("browser-watch", [proc, exited] {
      (void)proc->Wait();
      (void)exited->TrySend(0);
    });
    int ignored = 0;
    // With the default grace this takes up to 5 seconds, plus at most 1 more after a kill.
    if (exited->ReceiveUntil(std::chrono::steady_clock::now() + stopGrace, ignored) ==
        RecvStatus::kTimeout) {
      (void)proc->Kill();  // the browser's whole process group
      // A killed process goes at once; let the watcher reap it before the folder goes.
      (void)exited->ReceiveUntil(std::chrono::steady_clock::now() + std::chrono::seconds(1),
                                 ignored);
    }
  }
  // The lock was held through the whole shutdown and is handed over together with the folder.
  RemoveProfile(dir, std::move(lock));
}

}  // namespace tavro::diag
