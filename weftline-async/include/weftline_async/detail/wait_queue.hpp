// The waiting machinery shared by every primitive of this library.
//
// A primitive keeps its state behind one std::mutex and parks each suspended operation as a
// `Waiter` in a FIFO `WaitQueue`. Whoever takes a waiter out of its queue (under that mutex)
// owns its completion and calls `complete` after unlocking; the completion is always posted to
// the waiting handler's own executor, never run inline. Per-operation cancellation (an aborted
// task, a lost race) takes a waiter that is still queued out and completes it with
// `operation_aborted`; a waiter already taken out completes normally, so a value handed over is
// never dropped by a cancellation.
#pragma once

#include <boost/asio/associated_cancellation_slot.hpp>
#include <boost/asio/associated_executor.hpp>
#include <boost/asio/async_result.hpp>
#include <boost/asio/cancellation_type.hpp>
#include <boost/asio/error.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/post.hpp>
#include <boost/system/error_code.hpp>

#include <list>
#include <memory>
#include <mutex>
#include <optional>
#include <tuple>
#include <utility>
#include <variant>

namespace weftline_async::detail {

namespace asio = boost::asio;
using boost::system::error_code;

// One suspended operation. `payload` is what the operation brought along (an item to send, a
// number of permits); `Args` is what its completion carries besides the error code.
template <class Payload, class... Args>
class Waiter {
 public:
  explicit Waiter(Payload p) : payload(std::move(p)) {}
  virtual ~Waiter() = default;
  Waiter(const Waiter&) = delete;
  Waiter& operator=(const Waiter&) = delete;

  // Called once, outside any lock, by whoever took the waiter out of its queue.
  virtual void complete(error_code ec, Args... args) = 0;

  Payload payload;

 private:
  template <class, class...>
  friend class WaitQueue;
  bool queued_ = false;
  typename std::list<std::shared_ptr<Waiter>>::iterator pos_{};
};

// A waiter that resumes an Asio completion handler on the handler's executor. It keeps that
// executor's work count up while the operation is pending.
template <class Handler, class Payload, class... Args>
class HandlerWaiter final : public Waiter<Payload, Args...> {
 public:
  HandlerWaiter(Handler h, Payload p)
      : Waiter<Payload, Args...>(std::move(p)),
        work_(asio::get_associated_executor(h)),
        handler_(std::move(h)) {}

  void complete(error_code ec, Args... args) override {
    auto ex = work_.get_executor();
    asio::post(ex, [h = std::move(handler_), ec, ... a = std::move(args)]() mutable {
      std::move(h)(ec, std::move(a)...);
    });
    work_.reset();
  }

 private:
  asio::executor_work_guard<asio::associated_executor_t<Handler>> work_;
  Handler handler_;
};

// A waiter that runs a function directly on the completing thread (internal wake-ups only).
template <class Fn, class Payload, class... Args>
class CallbackWaiter final : public Waiter<Payload, Args...> {
 public:
  CallbackWaiter(Fn fn, Payload p) : Waiter<Payload, Args...>(std::move(p)), fn_(std::move(fn)) {}
  void complete(error_code ec, Args... args) override { fn_(ec, std::move(args)...); }

 private:
  Fn fn_;
};

template <class Payload, class... Args>
class WaitQueue {
 public:
  using Node = Waiter<Payload, Args...>;
  using Ptr = std::shared_ptr<Node>;

  bool empty() const noexcept { return list_.empty(); }
  std::size_t size() const noexcept { return list_.size(); }
  Node& front() noexcept { return *list_.front(); }

  void push(Ptr w) {
    list_.push_back(std::move(w));
    list_.back()->queued_ = true;
    list_.back()->pos_ = std::prev(list_.end());
  }
  Ptr pop() {
    Ptr w = std::move(list_.front());
    list_.pop_front();
    w->queued_ = false;
    return w;
  }
  // Takes `w` out if it is still queued; false when someone else already did.
  bool remove(const Ptr& w) {
    if (!w->queued_) return false;
    list_.erase(w->pos_);
    w->queued_ = false;
    return true;
  }
  // Takes every waiter out, in order.
  std::list<Ptr> take_all() {
    for (auto& w : list_) w->queued_ = false;
    return std::exchange(list_, {});
  }

 private:
  std::list<Ptr> list_;
};

// The base of every primitive's shared state.
struct Guarded {
  std::mutex mutex;
};

// Completes every waiter of a list taken out under the lock.
template <class Ptr, class... Args>
void complete_all(std::list<Ptr>& ws, error_code ec, const Args&... args) {
  for (auto& w : ws) w->complete(ec, args...);
}

template <class Owner, class Payload, class... Args>
struct CancelWaiter {
  std::shared_ptr<Owner> owner;
  WaitQueue<Payload, Args...> Owner::*queue;
  std::weak_ptr<Waiter<Payload, Args...>> waiter;

  void operator()(asio::cancellation_type_t) {
    auto w = waiter.lock();
    if (!w) return;
    {
      std::lock_guard lock(owner->mutex);
      if (!((*owner).*queue).remove(w)) return;
    }
    // A waiter at the head may have held back the ones behind it (a semaphore's large request).
    if constexpr (requires { owner->after_cancel(); }) owner->after_cancel();
    w->complete(asio::error::operation_aborted, Args{}...);
  }
};

// Starts an operation that completes with `void(error_code, Args...)`. Under the owner's
// mutex, `try_now(payload)` returns the completion values when the operation can finish at
// once, or nothing, in which case a waiter carrying `payload` joins `queue`. `try_now` must not
// complete other waiters (it runs under the lock).
template <class... Args, class Owner, class Payload, class TryNow, class Token>
auto async_wait(std::shared_ptr<Owner> owner, WaitQueue<Payload, Args...> Owner::*queue,
                Payload payload, TryNow try_now, Token&& token) {
  return asio::async_initiate<Token, void(error_code, Args...)>(
      [owner = std::move(owner), queue, try_now = std::move(try_now)](
          auto handler, Payload p) mutable {
        using H = decltype(handler);
        auto slot = asio::get_associated_cancellation_slot(handler);
        auto w = std::make_shared<HandlerWaiter<H, Payload, Args...>>(std::move(handler), std::move(p));
        std::unique_lock lock(owner->mutex);
        if (std::optional<std::tuple<Args...>> now = try_now(w->payload)) {
          lock.unlock();
          std::apply([&](auto&&... a) { w->complete(error_code{}, std::move(a)...); }, std::move(*now));
          return;
        }
        // The handler is installed while the caller still runs on its own executor, before
        // the waiter becomes visible to completing threads.
        if (slot.is_connected()) {
          slot.template emplace<CancelWaiter<Owner, Payload, Args...>>(
              CancelWaiter<Owner, Payload, Args...>{owner, queue, w});
        }
        ((*owner).*queue).push(w);
      },
      token, std::move(payload));
}

}  // namespace weftline_async::detail
