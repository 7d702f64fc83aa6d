// Watch value: one sender publishes a value, any number of receivers see the latest.
//
// Each receiver remembers the version it has seen. `changed()` waits for a newer version than
// that (true, and marks it seen) or for the sender to go (false; values sent before are still
// reported first). `borrow()` copies the current value out, so no lock is ever held by the
// caller. Receivers are copyable (a copy starts from the same seen version).
#pragma once

#include "weftline_async/detail/wait_queue.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <cstdint>
#include <memory>

namespace weftline_async {

namespace detail {
template <class T>
struct WatchState : Guarded {
  explicit WatchState(T v) : value(std::move(v)) {}
  T value;
  std::uint64_t version = 0;
  bool sender_gone = false;
  WaitQueue<std::monostate> waiters;

  void publish(std::optional<T> v) {
    std::list<WaitQueue<std::monostate>::Ptr> ws;
    std::optional<T> old;
    {
      std::lock_guard lock(mutex);
      if (v) {
        old.emplace(std::exchange(value, std::move(*v)));
        ++version;
      } else {
        sender_gone = true;
      }
      ws = waiters.take_all();
    }
    complete_all(ws, error_code{});
  }
};
}  // namespace detail

template <class T>
class WatchReceiver;

template <class T>
class WatchSender {
 public:
  explicit WatchSender(std::shared_ptr<detail::WatchState<T>> st) : st_(std::move(st)) {}
  WatchSender(WatchSender&&) noexcept = default;
  WatchSender& operator=(WatchSender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~WatchSender() {
    if (st_) st_->publish(std::nullopt);
  }

  // Replaces the value and wakes every receiver.
  void send(T value) { st_->publish(std::move(value)); }
  T borrow() const {
    std::lock_guard lock(st_->mutex);
    return st_->value;
  }
  // A new receiver that has seen the current value: its first changed() waits for the next.
  WatchReceiver<T> subscribe() const;

 private:
  std::shared_ptr<detail::WatchState<T>> st_;
};

template <class T>
class WatchReceiver {
 public:
  explicit WatchReceiver(std::shared_ptr<detail::WatchState<T>> st, std::uint64_t seen = 0)
      : st_(std::move(st)), seen_(seen) {}

  // The current value (a copy).
  T borrow() const {
    std::lock_guard lock(st_->mutex);
    return st_->value;
  }

  // True once a value newer than the last one seen is there (and marks it seen); false when
  // the sender is gone and nothing newer remains.
  boost::asio::awaitable<bool> changed() {
    auto st = st_;
    for (;;) {
      {
        std::lock_guard lock(st->mutex);
        if (st->version != seen_) {
          seen_ = st->version;
          co_return true;
        }
        if (st->sender_gone) co_return false;
      }
      co_await detail::async_wait(
          st, &detail::WatchState<T>::waiters, std::monostate{},
          [s = st.get(), seen = seen_](std::monostate&) -> std::optional<std::tuple<>> {
            if (s->version != seen || s->sender_gone) return std::tuple<>{};
            return std::nullopt;
          },
          boost::asio::use_awaitable);
    }
  }

 private:
  std::shared_ptr<detail::WatchState<T>> st_;
  std::uint64_t seen_ = 0;
};

template <class T>
WatchReceiver<T> WatchSender<T>::subscribe() const {
  std::lock_guard lock(st_->mutex);
  return WatchReceiver<T>(st_, st_->version);
}

template <class T>
std::pair<WatchSender<T>, WatchReceiver<T>> make_watch(T initial) {
  auto st = std::make_shared<detail::WatchState<T>>(std::move(initial));
  return {WatchSender<T>(st), WatchReceiver<T>(st)};
}

}  // namespace weftline_async
