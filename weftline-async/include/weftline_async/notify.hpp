// Notify: a wake-up signal with one stored permit.
//
// `notify_one()` wakes the longest waiting `notified()`; when nobody waits it stores a single
// permit, so a wake-up given before the waiter arrives is not lost. Permits do not add up: any
// number of notifications while nobody waits leave exactly one. The next `notified()` (or
// `try_notified()`) consumes it.
#pragma once

#include "weftline_async/detail/wait_queue.hpp"

#include <boost/asio/awaitable.hpp>

#include <atomic>
#include <memory>
#include <vector>

namespace weftline_async {

namespace detail {

struct NotifyState;

// Select wake-ups registered on a source; each is woken (never consumed) when the source
// becomes ready. Guarded by the source's own mutex.
class Watchers {
 public:
  void add(std::shared_ptr<NotifyState> w) { list_.push_back(std::move(w)); }
  void remove(const std::shared_ptr<NotifyState>& w);
  // A copy to wake after the source's lock is released (empty in the common case).
  std::vector<std::shared_ptr<NotifyState>> snapshot() const { return list_; }
  bool empty() const noexcept { return list_.empty(); }

 private:
  std::vector<std::shared_ptr<NotifyState>> list_;
};

void wake(const std::vector<std::shared_ptr<NotifyState>>& ws);

struct NotifyState : Guarded {
  bool permit = false;                  // guarded by `mutex`
  std::atomic<bool> maybe_permit{false};  // a lock-free hint of `permit` for try_take
  WaitQueue<std::monostate> waiters;
  Watchers watchers;

  void notify_one();
  bool try_take();
  bool ready();
  asio::awaitable<void> wait(std::shared_ptr<NotifyState> self);
  // Select plumbing: registers a wake-up for the next stored permit; true when one is stored.
  bool watch(const std::shared_ptr<NotifyState>& w);
  void unwatch(const std::shared_ptr<NotifyState>& w);
};

}  // namespace detail

class Notify {
 public:
  Notify() : st_(std::make_shared<detail::NotifyState>()) {}
  Notify(const Notify&) = delete;
  Notify& operator=(const Notify&) = delete;

  void notify_one() { st_->notify_one(); }
  // Waits for a notification (or consumes the stored permit at once).
  boost::asio::awaitable<void> notified() { return st_->wait(st_); }
  // Consumes the stored permit if there is one.
  bool try_notified() { return st_->try_take(); }

  // For select: the shared state.
  const std::shared_ptr<detail::NotifyState>& state() const noexcept { return st_; }

 private:
  std::shared_ptr<detail::NotifyState> st_;
};

}  // namespace weftline_async
