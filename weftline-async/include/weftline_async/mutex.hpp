// Async mutex with an owned guard.
//
// `lock()` waits (FIFO) and gives a `MutexGuard`; the mutex is unlocked when the guard is
// destroyed, also when the task holding it is aborted. Safe to hold across co_await, unlike
// std::mutex.
#pragma once

#include "weftline_async/semaphore.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>

namespace weftline_async {

class MutexGuard {
 public:
  MutexGuard() = default;  // holds nothing
  explicit MutexGuard(SemaphorePermit p) : permit_(std::move(p)) {}
  explicit operator bool() const noexcept { return static_cast<bool>(permit_); }
  // Unlocks now.
  void unlock() { permit_.release(); }

 private:
  SemaphorePermit permit_;
};

class Mutex {
 public:
  Mutex() : sem_(1) {}
  boost::asio::awaitable<MutexGuard> lock() { co_return MutexGuard(co_await sem_.acquire()); }
  std::optional<MutexGuard> try_lock() {
    if (auto p = sem_.try_acquire()) return MutexGuard(std::move(*p));
    return std::nullopt;
  }

 private:
  Semaphore sem_;
};

}  // namespace weftline_async
