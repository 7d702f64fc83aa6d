// select: wait on several sources at once and take from exactly one.
//
// Sources are branches: `on_recv(receiver)` (an item, or std::nullopt once the channel is closed
// and drained), `on_notify(notify)` (a notification) and `on_deadline(clock, time_point)` (the
// time has come). `select(branches...)` gives a std::variant whose index is the branch taken.
// Branches are tried in turn from a random first branch (`select_from(first, ...)` fixes it),
// so no ready source starves the others.
//
// Nothing is lost: while waiting, select only registers wake-ups and takes nothing; an item or
// a permit is taken synchronously, from one branch, just before select returns. Aborting the
// waiting task leaves every item in its channel. This is why a loop over a channel, a notify
// and a timer uses select rather than Asio's awaitable operators over `recv()`.
//
//   for (;;) {
//     auto r = co_await select(on_recv(rx), on_notify(wake), on_deadline(clock, next_tick));
//     switch (r.index()) {
//       case 0: if (auto& item = std::get<0>(r)) handle(*item); else co_return;  // closed
//       case 1: ...; case 2: next_tick += period;
//     }
//   }
#pragma once

#include "weftline_async/channel.hpp"
#include "weftline_async/clock.hpp"
#include "weftline_async/notify.hpp"

#include <boost/asio/awaitable.hpp>
#include <boost/asio/cancellation_signal.hpp>

#include <cstddef>
#include <memory>
#include <optional>
#include <random>
#include <tuple>
#include <utility>
#include <variant>

namespace weftline_async {

// A branch is a class with `value_type`, `try_take() -> std::optional<value_type>` (takes only
// when ready), `watch(waker) -> bool` (registers `waker` to be notified when ready; true when
// ready already) and `unwatch(waker)`.

template <class T>
class RecvBranch {
 public:
  using value_type = std::optional<T>;
  explicit RecvBranch(Receiver<T>& rx) : rx_(&rx) {}
  std::optional<value_type> try_take() {
    auto r = rx_->try_recv();
    if (r) return value_type(std::move(*r));
    if (r.error() == RecvError::Closed) return value_type(std::nullopt);
    return std::nullopt;
  }
  bool watch(const std::shared_ptr<detail::NotifyState>& w) { return rx_->watch(w); }
  void unwatch(const std::shared_ptr<detail::NotifyState>& w) { rx_->unwatch(w); }

 private:
  Receiver<T>* rx_;
};

class NotifyBranch {
 public:
  using value_type = std::monostate;
  explicit NotifyBranch(Notify& n) : st_(n.state().get()) {}
  std::optional<value_type> try_take() {
    if (st_->try_take()) return value_type{};
    return std::nullopt;
  }
  bool watch(const std::shared_ptr<detail::NotifyState>& w) { return st_->watch(w); }
  void unwatch(const std::shared_ptr<detail::NotifyState>& w) { st_->unwatch(w); }

 private:
  detail::NotifyState* st_;  // the Notify outlives the select
};

class DeadlineBranch {
 public:
  using value_type = std::monostate;
  DeadlineBranch(Clock& clock, Clock::time_point at) : clock_(&clock), at_(at) {}
  std::optional<value_type> try_take() {
    if (clock_->now() >= at_) return value_type{};
    return std::nullopt;
  }
  bool watch(const std::shared_ptr<detail::NotifyState>& w) {
    auto on_time = [w](detail::error_code ec) {
      if (!ec) w->notify_one();
    };
    cancel_ = std::make_unique<boost::asio::cancellation_signal>();
    clock_->start_wait(at_,
                       std::make_shared<detail::CallbackWaiter<decltype(on_time), std::monostate>>(
                           std::move(on_time), std::monostate{}),
                       cancel_->slot());
    return false;
  }
  void unwatch(const std::shared_ptr<detail::NotifyState>&) {
    if (auto c = std::move(cancel_)) c->emit(boost::asio::cancellation_type::terminal);
  }

 private:
  Clock* clock_;
  Clock::time_point at_;
  std::unique_ptr<boost::asio::cancellation_signal> cancel_;
};

template <class T>
RecvBranch<T> on_recv(Receiver<T>& rx) {
  return RecvBranch<T>(rx);
}
inline NotifyBranch on_notify(Notify& n) { return NotifyBranch(n); }
inline DeadlineBranch on_deadline(Clock& clock, Clock::time_point at) {
  return DeadlineBranch(clock, at);
}

namespace detail {
template <class Fn>
struct OnExit {
  Fn fn;
  ~OnExit() { fn(); }
};
template <class Fn>
OnExit(Fn) -> OnExit<Fn>;

// Registers `waker` with every branch and waits for it unless a branch is ready already. Takes
// nothing; kept apart from select_from so the frame of a select that finds a branch ready at
// once stays small.
template <class... B>
boost::asio::awaitable<void> wait_any(std::tuple<B...>& bs, std::shared_ptr<NotifyState> waker) {
  bool ready = false;
  OnExit unwatch{[&] { std::apply([&](auto&... b) { (b.unwatch(waker), ...); }, bs); }};
  std::apply([&](auto&... b) { ((ready = b.watch(waker) || ready), ...); }, bs);
  if (!ready) co_await waker->wait(waker);
  waker->try_take();  // a wake-up from a branch not taken this round
}

// Takes from the first ready branch, trying them from `first` on.
template <class Result, class... B>
std::optional<Result> take_first(std::tuple<B...>& bs, std::size_t first) {
  constexpr std::size_t n = sizeof...(B);
  std::optional<Result> out;
  for (std::size_t k = 0; k < n && !out; ++k) {
    std::size_t i = (first + k) % n;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((i == I ? (void)([&] {
         if (auto v = std::get<I>(bs).try_take()) out.emplace(std::in_place_index<I>, std::move(*v));
       }())
               : void()),
       ...);
    }(std::index_sequence_for<B...>{});
  }
  return out;
}
}  // namespace detail

// Waits until one branch is ready and takes from it; tries branches from `first` on.
template <class... B>
boost::asio::awaitable<std::variant<typename B::value_type...>> select_from(std::size_t first,
                                                                            B... branches) {
  using Result = std::variant<typename B::value_type...>;
  std::tuple<B...> bs(std::move(branches)...);
  std::shared_ptr<detail::NotifyState> waker;
  for (;;) {
    if (auto out = detail::take_first<Result>(bs, first)) co_return std::move(*out);
    if (!waker) waker = std::make_shared<detail::NotifyState>();
    co_await detail::wait_any(bs, waker);
  }
}

// select_from with a random first branch.
template <class... B>
boost::asio::awaitable<std::variant<typename B::value_type...>> select(B... branches) {
  thread_local std::minstd_rand rng{std::random_device{}()};
  std::size_t first = std::uniform_int_distribution<std::size_t>(0, sizeof...(B) - 1)(rng);
  return select_from(first, std::move(branches)...);
}

}  // namespace weftline_async
