// Clock: the injectable source of time and of sleeping.
//
// Everything in this library that waits takes a Clock from its caller, so production code runs
// on `SystemClock` and tests run the same code on `VirtualClock` in virtual time. Time points
// are steady (monotonic) time points; a VirtualClock starts at the epoch of that clock.
#pragma once

#include "weftline_async/detail/wait_queue.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <chrono>
#include <atomic>
#include <condition_variable>
#include <map>
#include <memory>
#include <mutex>

namespace weftline_async {

class Clock {
 public:
  using duration = std::chrono::steady_clock::duration;
  using time_point = std::chrono::steady_clock::time_point;
  using Waiter = detail::Waiter<std::monostate>;

  virtual ~Clock() = default;
  virtual time_point now() const = 0;

  // Completes with success at `deadline`, or with operation_aborted when cancelled.
  template <class Token>
  auto async_wait_until(time_point deadline, Token&& token) {
    return boost::asio::async_initiate<Token, void(boost::system::error_code)>(
        [this, deadline](auto handler) {
          auto slot = boost::asio::get_associated_cancellation_slot(handler);
          auto w = std::make_shared<detail::HandlerWaiter<decltype(handler), std::monostate>>(
              std::move(handler), std::monostate{});
          start_wait(deadline, std::move(w), slot);
        },
        token);
  }

  // Sleeps until `deadline` (at once when it has passed); throws operation_aborted when the
  // sleeping task is aborted.
  boost::asio::awaitable<void> sleep_until(time_point deadline);
  boost::asio::awaitable<void> sleep_for(duration d);

  // The low-level hook the wait builds on: complete `w` at `deadline`; a cancellation emitted
  // on `slot` completes it early with operation_aborted. `slot` may be unconnected.
  virtual void start_wait(time_point deadline, std::shared_ptr<Waiter> w,
                          boost::asio::cancellation_slot slot) = 0;
};

// Real time: std::chrono::steady_clock, waits on Asio steady timers of `executor`.
class SystemClock final : public Clock {
 public:
  explicit SystemClock(boost::asio::any_io_executor executor) : executor_(std::move(executor)) {}
  time_point now() const override { return std::chrono::steady_clock::now(); }
  void start_wait(time_point deadline, std::shared_ptr<Waiter> w,
                  boost::asio::cancellation_slot slot) override;

 private:
  boost::asio::any_io_executor executor_;
};

// Virtual time for tests. Time stands still until `advance(d)` moves it; `advance` then
// completes every sleep whose deadline has come, earliest first. Nothing advances it
// automatically: a test that wants a sleeper to be asleep before moving time waits for it
// with `wait_for_sleepers`.
class VirtualClock final : public Clock {
 public:
  VirtualClock() = default;
  time_point now() const override;
  void start_wait(time_point deadline, std::shared_ptr<Waiter> w,
                  boost::asio::cancellation_slot slot) override;

  // Moves time forward by `d` and wakes every sleeper due by then.
  void advance(duration d);
  // How many sleeps are pending.
  std::size_t sleepers() const;
  // Blocks the calling thread (never a run-time worker) until at least `n` sleeps are
  // pending; false if that did not happen within `real_limit` of real time.
  bool wait_for_sleepers(std::size_t n,
                         std::chrono::milliseconds real_limit = std::chrono::seconds(10)) const;

 private:
  struct State : detail::Guarded {
    time_point now{};  // guarded by `mutex`
    std::atomic<duration::rep> now_ticks{0};  // `now`, readable without the lock
    std::multimap<time_point, std::shared_ptr<Waiter>> sleepers;
    std::condition_variable changed;
  };
  std::shared_ptr<State> state_ = std::make_shared<State>();
};

}  // namespace weftline_async
