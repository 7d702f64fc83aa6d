// Multi-producer, single-consumer channel, bounded or unbounded.
//
// `Sender<T>` is copyable; the channel closes when the last sender is gone, and `recv()` then
// gives the items still queued and finally std::nullopt. A bounded channel's `send` waits for
// room in FIFO order; `try_send` never waits. The receiver takes queued items in batches, and
// room counts from the batch it is working through, so once a bounded channel is full,
// senders are let in when the receiver has worked through its batch. The Receiver belongs to
// one task at a time. When the receiver is
// gone, sends fail with the item given back.
//
// The receiver takes an item only synchronously, when it is running: a cancelled `recv()`
// leaves every item in the channel. Racing `recv()` against other operations with Asio's
// awaitable operators can still drop the item the losing branch took; use `select`
// (select.hpp) for that.
#pragma once

#include "weftline_async/channel_error.hpp"
#include "weftline_async/detail/wait_queue.hpp"
#include "weftline_async/notify.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <deque>
#include <expected>
#include <memory>
#include <optional>

namespace weftline_async {

namespace detail {
template <class T>
struct ChannelState : Guarded {
  explicit ChannelState(std::size_t cap) : capacity(cap) {}

  std::deque<T> items;
  std::size_t in_receiver = 0;  // items moved into the receiver's batch and not yet asked past
  const std::size_t capacity;   // 0: unbounded
  std::size_t senders = 1;
  bool receiver_alive = true;
  WaitQueue<std::monostate> recv_waiters;
  // Senders waiting for room; each carries its item. The completion gives the item back when
  // it was not delivered (the receiver is gone, or room appeared before the waiter queued).
  WaitQueue<std::optional<T>, std::optional<T>> send_waiters;
  Watchers watchers;

  bool has_room() const { return capacity == 0 || items.size() + in_receiver < capacity; }
};
}  // namespace detail

template <class T>
class Sender {
 public:
  explicit Sender(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  Sender(const Sender& o) : st_(o.st_) {
    if (st_) {
      std::lock_guard lock(st_->mutex);
      ++st_->senders;
    }
  }
  Sender(Sender&&) noexcept = default;
  Sender& operator=(Sender o) noexcept {
    std::swap(st_, o.st_);
    return *this;
  }
  ~Sender() { reset(); }

  // Queues the item at once, or gives it back: Full (bounded, no room) or Closed.
  std::expected<void, SendError<T>> try_send(T item) {
    using K = typename SendError<T>::Kind;
    detail::WaitQueue<std::monostate>::Ptr receiver;
    std::vector<std::shared_ptr<detail::NotifyState>> to_wake;
    {
      std::lock_guard lock(st_->mutex);
      if (!st_->receiver_alive) return std::unexpected(SendError<T>{K::Closed, std::move(item)});
      if (!st_->has_room() || !st_->send_waiters.empty()) {
        return std::unexpected(SendError<T>{K::Full, std::move(item)});
      }
      st_->items.push_back(std::move(item));
      if (!st_->recv_waiters.empty()) receiver = st_->recv_waiters.pop();
      if (!st_->watchers.empty()) to_wake = st_->watchers.snapshot();
    }
    if (receiver) receiver->complete({});
    detail::wake(to_wake);
    return {};
  }

  // Queues the item, waiting for room on a bounded channel; Closed gives the item back.
  // A cancelled send drops its item. This Sender must outlive the send.
  boost::asio::awaitable<std::expected<void, SendError<T>>> send(T item) {
    auto r = try_send(std::move(item));
    while (!r && r.error().is_full()) {
      // Waiting lives in a coroutine of its own so this frame stays small and recycled.
      std::optional<T> back = co_await wait_for_room(st_, std::move(r.error().item));
      if (!back) co_return std::expected<void, SendError<T>>{};
      r = try_send(std::move(*back));
    }
    co_return r;
  }

  // True when the receiver is gone.
  bool is_closed() const {
    std::lock_guard lock(st_->mutex);
    return !st_->receiver_alive;
  }

 private:
  // Parks the item among the waiting senders; gives it back when it was not delivered.
  static boost::asio::awaitable<std::optional<T>> wait_for_room(
      std::shared_ptr<detail::ChannelState<T>> st, T item) {
    co_return co_await detail::async_wait(
        st, &detail::ChannelState<T>::send_waiters, std::optional<T>(std::move(item)),
        [s = st.get()](std::optional<T>& mine) -> std::optional<std::tuple<std::optional<T>>> {
          if (!s->receiver_alive || (s->has_room() && s->send_waiters.empty())) {
            return std::tuple<std::optional<T>>(std::move(mine));
          }
          return std::nullopt;
        },
        boost::asio::use_awaitable);
  }

  void reset() {
    auto st = std::move(st_);
    if (!st) return;
    std::list<detail::WaitQueue<std::monostate>::Ptr> receiver;
    std::vector<std::shared_ptr<detail::NotifyState>> to_wake;
    {
      std::lock_guard lock(st->mutex);
      if (--st->senders != 0) return;
      receiver = st->recv_waiters.take_all();
      to_wake = st->watchers.snapshot();
    }
    detail::complete_all(receiver, detail::error_code{});
    detail::wake(to_wake);
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
};

template <class T>
class Receiver {
 public:
  explicit Receiver(std::shared_ptr<detail::ChannelState<T>> st) : st_(std::move(st)) {}
  Receiver(Receiver&&) noexcept = default;
  Receiver& operator=(Receiver o) noexcept {
    std::swap(st_, o.st_);
    std::swap(local_, o.local_);
    return *this;
  }
  ~Receiver() { close(); }

  // Takes the next item: RecvError::Empty when none is queued yet, Closed once every sender
  // is gone and the channel is drained.
  std::expected<T, RecvError> try_recv() {
    if (local_.empty()) {
      if (auto e = refill()) return std::unexpected(*e);
    }
    T v = std::move(local_.front());
    local_.pop_front();
    return v;
  }

  // Waits for the next item; std::nullopt once the channel is closed and drained.
  boost::asio::awaitable<std::optional<T>> recv() {
    for (;;) {
      auto r = try_recv();
      if (r) co_return std::optional<T>(std::move(*r));
      if (r.error() == RecvError::Closed) co_return std::nullopt;
      co_await wait_for_item(st_);
    }
  }

  // Closes the channel from the receiving side: queued items are dropped, waiting and later
  // sends fail with Closed.
  void close() {
    if (!st_) return;
    std::deque<T> dropped = std::move(local_);
    local_.clear();
    std::list<typename detail::WaitQueue<std::optional<T>, std::optional<T>>::Ptr> senders;
    {
      std::lock_guard lock(st_->mutex);
      st_->receiver_alive = false;
      st_->in_receiver = 0;
      std::deque<T> rest;
      rest.swap(st_->items);
      for (auto& i : rest) dropped.push_back(std::move(i));
      senders = st_->send_waiters.take_all();
    }
    for (auto& s : senders) s->complete({}, std::move(s->payload));
  }

  // Select plumbing: registers a wake-up for when an item arrives or the channel closes;
  // returns true when that is already so.
  bool watch(const std::shared_ptr<detail::NotifyState>& w) {
    std::lock_guard lock(st_->mutex);
    st_->watchers.add(w);
    return !local_.empty() || !st_->items.empty() || st_->senders == 0;
  }
  void unwatch(const std::shared_ptr<detail::NotifyState>& w) {
    std::lock_guard lock(st_->mutex);
    st_->watchers.remove(w);
  }

 private:
  // Moves every queued item into the receiver's own batch under one lock, so taking items one
  // by one does not contend with the senders; then lets waiting senders in while there is
  // room. The batch still counts against the capacity until the receiver comes back for more.
  // An empty batch is judged closed or not under the same lock that found it empty: asked
  // later, the last sender could have queued an item and gone in between, and that item would
  // be reported as never sent.
  std::optional<RecvError> refill() {
    std::list<typename detail::WaitQueue<std::optional<T>, std::optional<T>>::Ptr> admitted;
    std::optional<RecvError> none;
    {
      std::lock_guard lock(st_->mutex);
      st_->in_receiver = 0;
      while (!st_->send_waiters.empty() && st_->has_room()) {
        auto w = st_->send_waiters.pop();
        st_->items.push_back(std::move(*w->payload));
        w->payload.reset();
        admitted.push_back(std::move(w));
      }
      local_.swap(st_->items);
      st_->in_receiver = local_.size();
      if (local_.empty()) none = st_->senders == 0 ? RecvError::Closed : RecvError::Empty;
    }
    for (auto& w : admitted) w->complete({}, std::nullopt);
    return none;
  }

  static boost::asio::awaitable<void> wait_for_item(std::shared_ptr<detail::ChannelState<T>> st) {
    co_await detail::async_wait(
        st, &detail::ChannelState<T>::recv_waiters, std::monostate{},
        [s = st.get()](std::monostate&) -> std::optional<std::tuple<>> {
          if (!s->items.empty() || s->senders == 0) return std::tuple<>{};
          return std::nullopt;
        },
        boost::asio::use_awaitable);
  }

  std::shared_ptr<detail::ChannelState<T>> st_;
  std::deque<T> local_;  // items taken out of the shared queue, in order; this receiver's own
};

// A channel that holds at most `capacity` items (at least 1).
template <class T>
std::pair<Sender<T>, Receiver<T>> channel(std::size_t capacity) {
  auto st = std::make_shared<detail::ChannelState<T>>(std::max<std::size_t>(1, capacity));
  return {Sender<T>(st), Receiver<T>(st)};
}

// A channel without a bound: send never waits.
template <class T>
std::pair<Sender<T>, Receiver<T>> unbounded_channel() {
  auto st = std::make_shared<detail::ChannelState<T>>(0);
  return {Sender<T>(st), Receiver<T>(st)};
}

}  // namespace weftline_async
