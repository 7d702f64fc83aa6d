// One-shot channel: a single value from one sender to one receiver.
//
// `recv()` gives the value, or RecvError::Closed once the sender is gone without sending (its
// task ended, was aborted, or dropped it). `send` gives the value back when the receiver is
// gone. Both ends are move-only; create them with `make_oneshot<T>()`.
#pragma once

#include "weftline_async/channel_error.hpp"
#include "weftline_async/detail/wait_queue.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <expected>
#include <memory>
#include <optional>

namespace weftline_async {

namespace detail {
template <class T>
struct OneshotState : Guarded {
  std::optional<T> value;
  bool sender_gone = false;
  bool receiver_gone = false;
  WaitQueue<std::monostate> waiters;

  void close_sender(std::optional<T> v) {
    std::list<WaitQueue<std::monostate>::Ptr> ws;
    {
      std::lock_guard lock(mutex);
      if (v) value = std::move(v);
      sender_gone = true;
      ws = waiters.take_all();
    }
    complete_all(ws, error_code{});
  }
};
}  // namespace detail

template <class T>
class OneshotSender {
 public:
  explicit OneshotSender(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  OneshotSender(OneshotSender&&) noexcept = default;
  OneshotSender& operator=(OneshotSender&& o) noexcept {
    if (this != &o) {
      reset();
      st_ = std::move(o.st_);
    }
    return *this;
  }
  ~OneshotSender() { reset(); }

  // Sends the value; gives it back when the receiver is gone. The sender is spent afterwards.
  std::expected<void, T> send(T value) {
    auto st = std::move(st_);
    if (!st) return std::unexpected(std::move(value));
    {
      std::lock_guard lock(st->mutex);
      if (st->receiver_gone) {
        st->sender_gone = true;
        return std::unexpected(std::move(value));
      }
    }
    st->close_sender(std::move(value));
    return {};
  }

  // True when the receiver is gone.
  bool is_closed() const {
    if (!st_) return true;
    std::lock_guard lock(st_->mutex);
    return st_->receiver_gone;
  }

 private:
  void reset() {
    if (auto st = std::move(st_)) st->close_sender(std::nullopt);
  }
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
class OneshotReceiver {
 public:
  explicit OneshotReceiver(std::shared_ptr<detail::OneshotState<T>> st) : st_(std::move(st)) {}
  OneshotReceiver(OneshotReceiver&&) noexcept = default;
  OneshotReceiver& operator=(OneshotReceiver o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~OneshotReceiver() {
    if (!st_) return;
    std::optional<T> dropped;
    std::lock_guard lock(st_->mutex);
    st_->receiver_gone = true;
    dropped = std::move(st_->value);
  }

  std::expected<T, RecvError> try_recv() {
    std::lock_guard lock(st_->mutex);
    if (st_->value) {
      T v = std::move(*st_->value);
      st_->value.reset();
      return v;
    }
    return std::unexpected(st_->sender_gone ? RecvError::Closed : RecvError::Empty);
  }

  // Waits for the value; RecvError::Closed when the sender went without sending. A cancelled
  // wait leaves the value in place for the next call.
  boost::asio::awaitable<std::expected<T, RecvError>> recv() {
    auto st = st_;
    for (;;) {
      auto r = try_recv();
      if (r || r.error() == RecvError::Closed) co_return r;
      co_await detail::async_wait(
          st, &detail::OneshotState<T>::waiters, std::monostate{},
          [s = st.get()](std::monostate&) -> std::optional<std::tuple<>> {
            if (s->value || s->sender_gone) return std::tuple<>{};
            return std::nullopt;
          },
          boost::asio::use_awaitable);
    }
  }

 private:
  std::shared_ptr<detail::OneshotState<T>> st_;
};

template <class T>
std::pair<OneshotSender<T>, OneshotReceiver<T>> make_oneshot() {
  auto st = std::make_shared<detail::OneshotState<T>>();
  return {OneshotSender<T>(st), OneshotReceiver<T>(st)};
}

}  // namespace weftline_async
