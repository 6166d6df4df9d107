// Test helper: a TestPeer handler answering by "METHOD target", 404 for anything else.
#pragma once

#include <map>
#include <mutex>
#include <string>

#include "peer/test_peer.h"

namespace tavro::testing {

class Routes {
 public:
  void Set(const std::string& methodAndTarget, PeerReply reply) {
    std::lock_guard lock(mu_);
    routes_[methodAndTarget] = std::move(reply);
  }
  // The returned handler keeps a pointer to this object, so a Routes must outlive the peers that
  // use it. Replies changed later through Set apply from the next request on.
  TestPeer::Handler Handler() {
    return [this](const RecordedRequest& r) {
      std::lock_guard lock(mu_);
      // The match is exact: a query string is part of the target and so of the key.
      auto it = routes_.find(r.Method + " " + r.Target);
      if (it != routes_.end()) return it->second;
      return PeerReply{404, "text/plain", "not found"};
    };
  }

 private:
  std::mutex mu_;  // guards routes_
  std::map<std::string, PeerReply> routes_;
};

inline PeerReply JSONReply(std::string body, int status = 200) {
  return PeerReply{status, "application/json", std::move(body)};
}

}  // namespace tavro::testing
