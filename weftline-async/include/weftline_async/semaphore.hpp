// Semaphore with owned permits.
//
// Permits are handed out in FIFO order (a waiting request is never overtaken, so a large
// `acquire_many` is not starved by small ones) as `SemaphorePermit` objects that give their
// permits back when destroyed, also when the owning task is aborted or its coroutine is
// destroyed. `acquire_many(n, limit, clock)` gives up after `limit` on the caller's clock.
#pragma once

#include "weftline_async/clock.hpp"
#include "weftline_async/detail/wait_queue.hpp"

#include <boost/asio/awaitable.hpp>

#include <cstddef>
#include <expected>
#include <memory>
#include <optional>

namespace weftline_async {

namespace detail {
struct SemaphoreState;
}

class SemaphorePermit {
 public:
  SemaphorePermit() = default;  // holds nothing
  SemaphorePermit(std::shared_ptr<detail::SemaphoreState> st, std::size_t n) : st_(std::move(st)), n_(n) {}
  SemaphorePermit(SemaphorePermit&& o) noexcept : st_(std::move(o.st_)), n_(std::exchange(o.n_, 0)) {}
  SemaphorePermit& operator=(SemaphorePermit&& o) noexcept;
  ~SemaphorePermit() { release(); }

  std::size_t count() const noexcept { return n_; }
  explicit operator bool() const noexcept { return n_ != 0; }
  // Gives the permits back now.
  void release();

 private:
  std::shared_ptr<detail::SemaphoreState> st_;
  std::size_t n_ = 0;
};

enum class AcquireError { TimedOut };

class Semaphore {
 public:
  explicit Semaphore(std::size_t permits);
  Semaphore(const Semaphore&) = delete;
  Semaphore& operator=(const Semaphore&) = delete;

  std::size_t available() const;
  // Requests queued for permits.
  std::size_t waiting() const;
  // `n` permits at once, or nothing when they are not free (or others are waiting).
  std::optional<SemaphorePermit> try_acquire(std::size_t n = 1);
  boost::asio::awaitable<SemaphorePermit> acquire() { return acquire_n(1); }
  // `n` permits, waiting as long as it takes.
  boost::asio::awaitable<SemaphorePermit> acquire_n(std::size_t n);
  // `n` permits, or AcquireError::TimedOut after `limit` measured on `clock`.
  boost::asio::awaitable<std::expected<SemaphorePermit, AcquireError>> acquire_many(
      std::size_t n, Clock::duration limit, Clock& clock);

 private:
  std::shared_ptr<detail::SemaphoreState> st_;
};

}  // namespace weftline_async
