// A WaitClock that moves only when a test advances it. Waiters look at it again every
// millisecond of real time, so an advance is seen at once.
#pragma once

#include <atomic>
#include <thread>

#include "weftline_core/keystore/wait_clock.hpp"

namespace weftline_core::test_support {

class VirtualClock final : public keystore::WaitClock {
 public:
  time_point now() const override { return time_point(duration(ticks_.load())); }
  void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point) override {
    ++waiting_;
    cv.wait_for(lock, std::chrono::milliseconds(1));
    --waiting_;
  }
  void advance(duration d) { ticks_ += d.count(); }
  // Blocks until some thread waits on this clock (so that its deadline is already taken).
  void await_waiter() const {
    while (waiting_.load() == 0) std::this_thread::sleep_for(std::chrono::microseconds(200));
  }

 private:
  std::atomic<duration::rep> ticks_{duration(std::chrono::hours(1)).count()};
  std::atomic<int> waiting_{0};
};

}  // namespace weftline_core::test_support
