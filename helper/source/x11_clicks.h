// Mouse button presses on an X display, for the click rings drawn into the recording:
// XInput 2 raw button events selected on the root window, which the server sends whatever
// window is under the pointer or has it grabbed, read on a connection and thread of their
// own. Each press is placed where the pointer is when it is read (a query right after the
// event, a millisecond or so later). Buttons 1-3 and the side buttons 8 and 9 count; the
// wheel's (4-7) do not.
//
// Thread contract: Recent from any thread; the watcher's thread only fills the list.
#pragma once

#include <xcb/xcb.h>

#include <chrono>
#include <deque>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include "base/error.h"
#include "helper/frame/frame_source.h"

namespace tavro::helper {

class ClickWatcher {
 public:
  // Fails without a display or without XInput 2.2 on it.
  static Result<std::unique_ptr<ClickWatcher>> Start();
  ~ClickWatcher();
  ClickWatcher(const ClickWatcher&) = delete;
  ClickWatcher& operator=(const ClickWatcher&) = delete;

  // The presses of the last kClickRingSeconds before now, oldest first, in the coordinates
  // of a frame whose top-left corner lies at (originX, originY) of the root window.
  std::vector<Click> Recent(std::chrono::steady_clock::time_point now, int originX, int originY);

 private:
  struct Press {
    int x = 0, y = 0;  // root coordinates
    std::chrono::steady_clock::time_point at;
  };
  ClickWatcher() = default;
  void run();

  xcb_connection_t* conn_ = nullptr;
  xcb_window_t root_ = 0;
  std::uint8_t xiOpcode_ = 0;
  int wake_ = -1;  // an eventfd that ends the thread
  std::thread thread_;
  std::mutex mu_;  // guards presses_
  std::deque<Press> presses_;
};

}  // namespace tavro::helper
