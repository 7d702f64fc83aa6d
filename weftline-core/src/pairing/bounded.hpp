// A pairing exchange under its overall bound.
#pragma once

#include <optional>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/this_coro.hpp>

#include "weftline_async/channel.hpp"
#include "weftline_async/clock.hpp"
#include "weftline_async/notify.hpp"
#include "weftline_async/select.hpp"
#include "weftline_async/task.hpp"

namespace weftline_core::pairing::detail {

// Runs `body` on a task beside the caller (on its strand) until it ends or `until` passes; a
// body still running then is aborted and awaited while it unwinds (it may hold references to
// the caller's state). Once `saving` is notified the limit no longer applies: a save that has
// begun is awaited and reported. None when the limit passed.
template <typename R>
boost::asio::awaitable<std::optional<R>> bounded(boost::asio::awaitable<R> body, weftline_async::Clock::time_point until,
                                                 weftline_async::Clock& clock, weftline_async::Notify& saving) {
  auto [tx, rx] = weftline_async::channel<R>(1);
  auto ex = co_await boost::asio::this_coro::executor;
  auto run = [](boost::asio::awaitable<R> b, weftline_async::Sender<R> out) -> boost::asio::awaitable<void> {
    auto result = co_await std::move(b);
    auto w = out.send(std::move(result));
    (void)co_await std::move(w);
  };
  auto task = weftline_async::spawn(ex, run(std::move(body), std::move(tx)));
  // Dropped itself (its own caller was abandoned), this leaves no body running on its own.
  struct AbortUnlessJoined {
    weftline_async::TaskHandle<void>& task;
    ~AbortUnlessJoined() {
      if (!task.is_finished()) task.abort();
    }
  } guard{task};
  auto got = co_await weftline_async::select(weftline_async::on_recv(rx), weftline_async::on_deadline(clock, until),
                                             weftline_async::on_notify(saving));
  if (got.index() == 0) {
    if (std::get<0>(got)) co_return std::move(*std::get<0>(got));
  } else {
    // The limit and an end (or the save's start) may come together: the end wins.
    if (auto r = rx.try_recv()) co_return std::move(*r);
    if (got.index() == 2 || saving.try_notified()) {
      auto r = co_await rx.recv();
      co_return r ? std::optional<R>(std::move(*r)) : std::nullopt;
    }
  }
  task.abort();
  (void)co_await task.join();
  co_return std::nullopt;
}

}  // namespace weftline_core::pairing::detail
