// One helper run through the program's capture driver, for the tests that hold a capture
// helper to its contract (the conformance suite against the fake or the real helper, and the
// media tests): its events gathered as they arrive, waits with time limits, and a helper
// still running at the end of the test killed and waited for.
#pragma once

#include <chrono>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include <gtest/gtest.h>

#include "base/channel.h"
#include "capture/driver.h"
#include "ipc/protocol.h"

namespace tavro::testing {

// The fixture's driver_ is made by the test (NewDriver with the helper's path); seen_ holds
// every event received so far, closed_ tells whether the output has ended.
class HelperRunTest : public ::testing::Test {
 protected:
  void TearDown() override {
    if (driver_ && !closed_) {
      (void)driver_->KillHelper();
      waitClosed(std::chrono::seconds(10));
    }
  }

  // Receives events until pred accepts one; false when the time is up or the output ended.
  bool waitFor(const std::function<bool(const ipc::Event&)>& pred, std::chrono::milliseconds limit) {
    const auto end = std::chrono::steady_clock::now() + limit;
    for (;;) {
      ipc::Event ev;
      const RecvStatus st = driver_->Events()->ReceiveUntil(end, ev);
      if (st == RecvStatus::kClosed) closed_ = true;
      if (st != RecvStatus::kOk) return false;
      seen_.push_back(ev);
      if (pred(ev)) return true;
    }
  }
  // Receives everything that arrives within the period.
  void collectFor(std::chrono::milliseconds period) {
    (void)waitFor([](const ipc::Event&) { return false; }, period);
  }
  // True when the output ended (and the helper was waited for) within the limit.
  bool waitClosed(std::chrono::milliseconds limit) {
    (void)waitFor([](const ipc::Event&) { return false; }, limit);
    return closed_;
  }
  // Waits for an elapsed event that passes the test; gives its value.
  std::optional<double> elapsedWhere(const std::function<bool(double)>& test,
                                     std::chrono::milliseconds limit = std::chrono::seconds(15)) {
    std::optional<double> got;
    (void)waitFor(
        [&](const ipc::Event& ev) {
          const auto* e = std::get_if<ipc::ElapsedEvent>(&ev);
          if (e != nullptr && test(e->Seconds)) got = e->Seconds;
          return got.has_value();
        },
        limit);
    return got;
  }
  bool elapsedAtLeast(double s, std::chrono::milliseconds limit = std::chrono::seconds(30)) {
    return elapsedWhere([s](double v) { return v >= s; }, limit).has_value();
  }
  double lastElapsed() const {
    for (auto it = seen_.rbegin(); it != seen_.rend(); ++it) {
      if (const auto* e = std::get_if<ipc::ElapsedEvent>(&*it)) return e->Seconds;
    }
    return 0;
  }
  template <class E>
  std::vector<E> seenOf() const {
    std::vector<E> out;
    for (const auto& ev : seen_) {
      if (const auto* e = std::get_if<E>(&ev)) out.push_back(*e);
    }
    return out;
  }

  std::unique_ptr<capture::Driver> driver_;
  std::vector<ipc::Event> seen_;
  bool closed_ = false;
};

}  // namespace tavro::testing
