// A slot for one answer from a detached thread, waited for until a deadline of a WaitClock.
// The thread may answer after the waiter has given up; such an answer is dropped.
#pragma once

#include <condition_variable>
#include <memory>
#include <mutex>
#include <optional>

#include "weftline_core/keystore/wait_clock.hpp"

namespace weftline_core::keystore::detail {

template <typename T>
class OneShot {
 public:
  // Stores the answer unless the waiter has gone; answers whether it was taken.
  bool send(T value) {
    std::lock_guard guard(mutex_);
    if (abandoned_ || closed_) return false;
    value_.emplace(std::move(value));
    closed_ = true;
    cv_.notify_all();
    return true;
  }

  // The sender ends without an answer.
  void close() {
    std::lock_guard guard(mutex_);
    closed_ = true;
    cv_.notify_all();
  }

  // Marks the start of the work unless the waiter has gone already; answers whether to go on.
  bool begin() {
    std::lock_guard guard(mutex_);
    return !abandoned_;
  }

  // Waits for the answer until `deadline` (no deadline: without limit). Nothing comes back
  // when the deadline passes or the sender closed without an answer; the slot is then
  // abandoned and a later answer is dropped.
  std::optional<T> receive(WaitClock& clock, std::optional<WaitClock::time_point> deadline) {
    std::unique_lock lock(mutex_);
    while (!closed_) {
      if (deadline) {
        if (clock.now() >= *deadline) break;
        clock.wait_until(lock, cv_, *deadline);
      } else {
        cv_.wait(lock);
      }
    }
    abandoned_ = true;
    std::optional<T> out = std::move(value_);
    value_.reset();
    return out;
  }

 private:
  std::mutex mutex_;
  std::condition_variable cv_;
  std::optional<T> value_;
  bool closed_ = false;
  bool abandoned_ = false;
};

}  // namespace weftline_core::keystore::detail
