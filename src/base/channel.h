// Channel<T>: the one bounded queue type of the program (Go channel semantics without
// select). Send blocks while the queue is full; TrySend never blocks; Receive blocks until an
// item arrives or the channel is closed and drained. Internally locked: any thread may call
// any operation.
#pragma once

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <mutex>
#include <optional>

namespace tavro {

enum class SendStatus { kOk, kFull, kClosed };
enum class RecvStatus { kOk, kTimeout, kClosed };

template <class T>
class Channel {
 public:
  // capacity is clamped to at least 1.
  explicit Channel(std::size_t capacity) : capacity_(capacity == 0 ? 1 : capacity) {}
  Channel(const Channel&) = delete;
  Channel& operator=(const Channel&) = delete;

  // Blocks while full. Returns false when the channel is (or becomes) closed; the item is
  // then dropped.
  bool Send(T item) {
    std::unique_lock lock(mu_);
    notFull_.wait(lock, [&] { return closed_ || items_.size() < capacity_; });
    if (closed_) return false;
    items_.push_back(std::move(item));
    notEmpty_.notify_one();
    return true;
  }

  SendStatus TrySend(T item) {
    std::lock_guard lock(mu_);
    if (closed_) return SendStatus::kClosed;
    if (items_.size() >= capacity_) return SendStatus::kFull;
    items_.push_back(std::move(item));
    notEmpty_.notify_one();
    return SendStatus::kOk;
  }

  // The next item, or nullopt once the channel is closed and every item has been taken.
  std::optional<T> Receive() {
    std::unique_lock lock(mu_);
    notEmpty_.wait(lock, [&] { return closed_ || !items_.empty(); });
    return takeLocked();
  }

  // Like Receive, but gives up at the deadline (status kTimeout).
  template <class Clock, class Dur>
  RecvStatus ReceiveUntil(std::chrono::time_point<Clock, Dur> deadline, T& out) {
    std::unique_lock lock(mu_);
    if (!notEmpty_.wait_until(lock, deadline, [&] { return closed_ || !items_.empty(); })) {
      return RecvStatus::kTimeout;
    }
    std::optional<T> item = takeLocked();
    if (!item) return RecvStatus::kClosed;
    out = std::move(*item);
    return RecvStatus::kOk;
  }

  // Non-blocking receive: kTimeout when nothing is queued.
  // It never waits on the condition: a wait until the clock's minimum overflows where the
  // standard library converts the deadline to another clock (mingw-w64's threads).
  RecvStatus TryReceive(T& out) {
    std::lock_guard lock(mu_);
    if (!closed_ && items_.empty()) return RecvStatus::kTimeout;
    std::optional<T> item = takeLocked();
    if (!item) return RecvStatus::kClosed;
    out = std::move(*item);
    return RecvStatus::kOk;
  }

  // Closes the channel: waiting senders fail, receivers drain what is queued and then see
  // the end. Returns false when it was already closed.
  bool Close() {
    std::lock_guard lock(mu_);
    if (closed_) return false;
    closed_ = true;
    notEmpty_.notify_all();
    notFull_.notify_all();
    return true;
  }

  bool Closed() const {
    std::lock_guard lock(mu_);
    return closed_;
  }
  std::size_t Size() const {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  std::size_t Capacity() const { return capacity_; }

 private:
  std::optional<T> takeLocked() {
    if (items_.empty()) return std::nullopt;
    T item = std::move(items_.front());
    items_.pop_front();
    notFull_.notify_one();
    return item;
  }

  const std::size_t capacity_;
  mutable std::mutex mu_;  // guards items_ and closed_
  std::condition_variable notEmpty_;
  std::condition_variable notFull_;
  std::deque<T> items_;
  bool closed_ = false;
};

}  // namespace tavro
