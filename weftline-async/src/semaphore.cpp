#include "weftline_async/semaphore.hpp"

#include "weftline_async/timeout.hpp"

#include <boost/asio/use_awaitable.hpp>

namespace weftline_async {

namespace detail {

struct SemaphoreState : Guarded, std::enable_shared_from_this<SemaphoreState> {
  explicit SemaphoreState(std::size_t n) : available(n) {}
  std::size_t available;
  WaitQueue<std::size_t, SemaphorePermit> waiters;  // payload: permits wanted

  // Hands free permits to waiters at the head of the queue, in order.
  void grant() {
    std::list<WaitQueue<std::size_t, SemaphorePermit>::Ptr> granted;
    {
      std::lock_guard lock(mutex);
      while (!waiters.empty() && waiters.front().payload <= available) {
        available -= waiters.front().payload;
        granted.push_back(waiters.pop());
      }
    }
    for (auto& w : granted) w->complete({}, SemaphorePermit(shared_from_this(), w->payload));
  }
  void after_cancel() { grant(); }

  void give_back(std::size_t n) {
    {
      std::lock_guard lock(mutex);
      available += n;
    }
    grant();
  }
};

}  // namespace detail

SemaphorePermit& SemaphorePermit::operator=(SemaphorePermit&& o) noexcept {
  if (this != &o) {
    release();
    st_ = std::move(o.st_);
    n_ = std::exchange(o.n_, 0);
  }
  return *this;
}

void SemaphorePermit::release() {
  if (auto st = std::move(st_); st && n_ != 0) st->give_back(std::exchange(n_, 0));
}

Semaphore::Semaphore(std::size_t permits) : st_(std::make_shared<detail::SemaphoreState>(permits)) {}

std::size_t Semaphore::available() const {
  std::lock_guard lock(st_->mutex);
  return st_->available;
}

std::size_t Semaphore::waiting() const {
  std::lock_guard lock(st_->mutex);
  return st_->waiters.size();
}

std::optional<SemaphorePermit> Semaphore::try_acquire(std::size_t n) {
  std::lock_guard lock(st_->mutex);
  if (!st_->waiters.empty() || st_->available < n) return std::nullopt;
  st_->available -= n;
  return SemaphorePermit(st_, n);
}

boost::asio::awaitable<SemaphorePermit> Semaphore::acquire_n(std::size_t n) {
  auto st = st_;
  if (auto p = try_acquire(n)) co_return std::move(*p);
  co_return co_await detail::async_wait(
      st, &detail::SemaphoreState::waiters, n,
      [s = st.get()](std::size_t& want) -> std::optional<std::tuple<SemaphorePermit>> {
        if (s->waiters.empty() && s->available >= want) {
          s->available -= want;
          return std::tuple<SemaphorePermit>(SemaphorePermit(s->shared_from_this(), want));
        }
        return std::nullopt;
      },
      boost::asio::use_awaitable);
}

boost::asio::awaitable<std::expected<SemaphorePermit, AcquireError>> Semaphore::acquire_many(
    std::size_t n, Clock::duration limit, Clock& clock) {
  if (auto p = try_acquire(n)) co_return std::move(*p);
  auto r = co_await timeout(clock, limit, acquire_n(n));
  if (!r) co_return std::unexpected(AcquireError::TimedOut);
  co_return std::move(*r);
}

}  // namespace weftline_async
