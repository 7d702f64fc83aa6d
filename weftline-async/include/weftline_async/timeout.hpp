// timeout: run an operation with a time limit on an injectable clock.
//
// Races `op` against `clock.sleep_for(limit)`; the loser is cancelled. Gives the operation's
// value, or TimedOut. Should both finish at the same moment, the operation's value is dropped
// (a permit or a guard returns to its owner), so never wrap an operation whose value must not
// be lost (a channel receive): use select for that. `T` must be default-constructible.
#pragma once

#include "weftline_async/clock.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/deferred.hpp>
#include <boost/asio/experimental/parallel_group.hpp>
#include <boost/asio/this_coro.hpp>

#include <exception>
#include <expected>

namespace weftline_async {

struct TimedOut {};

template <class T>
boost::asio::awaitable<std::expected<T, TimedOut>> timeout(Clock& clock, Clock::duration limit,
                                                           boost::asio::awaitable<T> op) {
  namespace asio = boost::asio;
  auto ex = co_await asio::this_coro::executor;
  auto group = asio::experimental::make_parallel_group(
      asio::co_spawn(ex, std::move(op), asio::deferred),
      asio::co_spawn(ex, clock.sleep_for(limit), asio::deferred));
  if constexpr (std::is_void_v<T>) {
    auto [order, e0, e1] = co_await group.async_wait(asio::experimental::wait_for_one(), asio::deferred);
    if (order[0] == 0) {
      if (e0) std::rethrow_exception(e0);
      co_return std::expected<void, TimedOut>{};
    }
    if (e1) std::rethrow_exception(e1);
    co_return std::unexpected(TimedOut{});
  } else {
    auto [order, e0, v0, e1] = co_await group.async_wait(asio::experimental::wait_for_one(), asio::deferred);
    if (order[0] == 0) {
      if (e0) std::rethrow_exception(e0);
      co_return std::move(v0);
    }
    if (e1) std::rethrow_exception(e1);
    co_return std::unexpected(TimedOut{});
  }
}

}  // namespace weftline_async
