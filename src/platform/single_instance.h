// One running copy of the program per user session. The first start holds an exclusive lock
// (flock) on "<dir>/<name>.lock" in the user's runtime folder and listens on the owner-only
// socket "<dir>/<name>.sock"; a later start finds the lock held, asks the running copy over
// that socket to show its window, and ends. The kernel drops the lock when its holder ends,
// however it ends, so the lock file of a crashed copy never blocks a start; its socket file
// is replaced by the next holder. Both ends check that the peer runs as the same user.
//
// Thread contract: Claim runs on the caller's thread and, for the first copy, starts one
// listener thread ("instance-listen") that answers later starts one at a time and calls the
// show handler on itself. OnShow and Release may be called from any thread.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <string>

#include "base/error.h"

namespace tavro::platform {

// The folder for the lock and the socket: $XDG_RUNTIME_DIR when it is an absolute path to a
// folder of this user that nobody else may enter, else "<temp folder>/tavro-desktop-<uid>"
// (created 0700 and checked the same way).
Result<std::string> InstanceDir();

struct InstanceOptions {
  std::string dir;                      // "" for InstanceDir()
  std::string name = "tavro-desktop";   // the lock and socket files' name
  // How long a later start waits for the running copy: for its socket to appear (it may be
  // starting) and for its answer.
  std::chrono::milliseconds wait{5000};
  // Lines of the running copy's listener (a later start, a refused peer); none when empty.
  std::function<void(const std::string& line)> log{};
};

// A later start that asked to be shown: its process id (from the socket's credentials).
struct ShowRequest {
  int pid = 0;
};

class SingleInstance {
 public:
  enum class Role {
    kFirst,       // this process is the running copy: it holds the lock and listens
    kHandedOver,  // another copy runs and was asked to show its window: end with status 0
    kNoAnswer,    // another copy holds the lock but did not answer in time
    kUnguarded,   // there is no safe place for the lock (detail says why): run without
  };
  struct Claim {
    Role role = Role::kUnguarded;
    int ownerPid = 0;    // the running copy's pid (kHandedOver, kNoAnswer; 0 when unknown)
    std::string detail;  // the lock's path, or what went wrong
    std::shared_ptr<SingleInstance> instance;  // kFirst only
  };

  // Takes the lock, or hands over to the copy that holds it. Touches nothing but the two
  // files in the folder.
  static Claim Acquire(const InstanceOptions& opts = {});

  ~SingleInstance();
  SingleInstance(const SingleInstance&) = delete;
  SingleInstance& operator=(const SingleInstance&) = delete;

  // What a later start's request does (on the listener thread). Requests that came before a
  // handler was set are remembered, and the handler is called once for them at once.
  void OnShow(std::function<void(const ShowRequest&)> show);
  // Gives the lock up while this process still runs (before it starts its own successor):
  // the listener stops, the socket file goes, then the lock. Later calls do nothing.
  void Release();

  const std::string& LockPath() const;
  const std::string& SocketPath() const;

  struct Impl;

 private:
  explicit SingleInstance(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tavro::platform
