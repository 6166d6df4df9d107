// Diagnostics capture for one recording session: launches the browser on the application
// URL, attaches the DevTools client, enables the domains it needs, turns events into console
// and network records, caps how many one start may produce and hands them out through two
// bounded queues that never make the DevTools reader wait.
#pragma once

#include <atomic>
#include <chrono>
#include <functional>
#include <memory>
#include <mutex>
#include <string>

#include <nlohmann/json.hpp>

#include "base/channel.h"
#include "diag/assembler.h"
#include "diag/cdp_client.h"
#include "diag/launcher.h"
#include "diag/parser.h"

namespace tavro::diag {

// Thread contract: Start runs on the task that starts the session; handleEvent (and the
// emits) on the DevTools client's read task; Pause, Resume and Stop from any thread. mu
// guards the fields it lists; paused and stopping are atomic; the queues are internally
// locked (one producer, one consumer each). Create it with NewCapture (it is shared with the
// client's call-back, which holds only a weak reference).
class Capture : public std::enable_shared_from_this<Capture> {
 public:
  static constexpr std::size_t kQueueCapacity = 256;
  // A request answered this long ago (browser seconds) whose body the page has not read is
  // reported without waiting for an end that never comes.
  static constexpr double kUnreadAfter = 3.0;

  // A client for the launched browser (by default a CDPClient on its DevTools pipe).
  std::function<std::shared_ptr<CDPClientIface>(const Launched&)> newClient;
  launchFunc launchFn;
  std::int64_t maxConsole = 2000;
  std::int64_t maxNetwork = 2000;
  // How long Stop lets the browser exit after SIGTERM before killing it.
  std::chrono::milliseconds stopGrace{5000};

  // Starts the capture: locks the profile folder, launches the browser, attaches, enables
  // the domains and then sends the page to appURL (an http(s) URL, else the start fails), so
  // that what the page does from its first load on is seen. On failure the browser is
  // stopped and the profile folder deleted before the error returns.
  Result<void> Start(const std::string& appURL, const std::string& profileDir);
  // Closes the client, stops the browser (SIGTERM, then SIGKILL after stopGrace; Windows has
  // no request to end, so there the browser is killed once stopGrace has passed unless it
  // has exited), deletes the profile folder and closes both queues. Safe to call more than
  // once.
  void Stop();
  void Pause() { paused.store(true); }
  void Resume() { paused.store(false); }

  Channel<ConsoleLog>& ConsoleQueue() { return consoleCh; }
  Channel<NetworkRecord>& NetworkQueue() { return networkCh; }

  // The event call-back handed to the DevTools client.
  void handleEvent(const std::string& method, const nlohmann::json& params);

  Capture(const Capture&) = delete;
  Capture& operator=(const Capture&) = delete;

 private:
  friend std::shared_ptr<Capture> NewCapture(std::initializer_list<std::function<void(Capture&)>>);
  Capture();

  void emitConsole(ConsoleLog rec);
  void emitNetwork(NetworkRecord rec);
  void stopInternal(const std::shared_ptr<CDPClientIface>& client,
                    const std::optional<Launched>& launched, const std::string& profileDir,
                    platform::UniqueFd profileLock);

  std::mutex mu;  // guards launched, profileDir, profileLock, client, assembler, consoleCount,
                  // networkCount, consoleCapLogged, networkCapLogged
  std::optional<Launched> launched;
  std::string profileDir;
  platform::UniqueFd profileLock;  // held while the folder is in use (see profiles.h)
  std::shared_ptr<CDPClientIface> client;
  std::shared_ptr<NetworkAssembler> assembler;
  std::int64_t consoleCount = 0;
  std::int64_t networkCount = 0;
  bool consoleCapLogged = false;  // the once-guards of the cap lines, re-armed by Start
  bool networkCapLogged = false;

  std::atomic<bool> paused{false};
  // Set when Stop begins: records still coming from an event in progress are dropped.
  std::atomic<bool> stopping{false};
  std::once_flag stopOnce;
  Channel<ConsoleLog> consoleCh{kQueueCapacity};
  Channel<NetworkRecord> networkCh{kQueueCapacity};
};

// A new capture with the program's defaults, then each adjuster applied in order.
std::shared_ptr<Capture> NewCapture(
    std::initializer_list<std::function<void(Capture&)>> adjusters = {});

}  // namespace tavro::diag
