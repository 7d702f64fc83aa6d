// The time source of the key stores' bounded waits (a call thread's answer, the OS key-store
// probe). Tests put a virtual clock in its place, so a 5-second limit is checked without
// waiting 5 seconds.
#pragma once

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>

namespace weftline_core::keystore {

class WaitClock {
 public:
  using time_point = std::chrono::steady_clock::time_point;
  using duration = std::chrono::steady_clock::duration;

  virtual ~WaitClock() = default;
  virtual time_point now() const = 0;
  // Blocks on `cv` (with `lock` held on entry and exit) until it is notified or the clock
  // reaches `deadline`; may return early, so callers check their condition and the time again.
  virtual void wait_until(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, time_point deadline) = 0;

  // The monotonic clock of the system.
  static std::shared_ptr<WaitClock> system();
  // A clock read through `now` (the engine's injectable run-time clock, a virtual clock in
  // tests): waiters look at it again every millisecond of real time.
  static std::shared_ptr<WaitClock> polling(std::function<time_point()> now);
};

// now + limit, or nothing when that overflows (wait without a deadline then).
inline bool deadline_after(const WaitClock& clock, WaitClock::duration limit, WaitClock::time_point& deadline) {
  const auto now = clock.now();
  if (limit > WaitClock::time_point::max() - now) return false;
  deadline = now + limit;
  return true;
}

}  // namespace weftline_core::keystore
