// spawn_blocking: run a blocking function on the blocking pool and await its result.
//
// The job's value comes back as `std::expected<R, JoinError>`; a job that throws, or that
// never runs because the pool stopped, is a failed join with the text "blocking task failed".
// Aborting the awaiting task ends the wait at once; the job itself cannot be interrupted and
// runs to its end, its result discarded.
#pragma once

#include "weftline_async/detail/wait_queue.hpp"
#include "weftline_async/join_error.hpp"
#include "weftline_async/runtime.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <expected>
#include <type_traits>

namespace weftline_async {

namespace detail {

template <class R>
struct BlockingState : Guarded {
  std::optional<std::expected<R, JoinError>> result;
  WaitQueue<std::monostate> waiters;

  void finish(std::expected<R, JoinError> r) {
    std::list<WaitQueue<std::monostate>::Ptr> ws;
    {
      std::lock_guard lock(mutex);
      if (result) return;
      result.emplace(std::move(r));
      ws = waiters.take_all();
    }
    complete_all(ws, error_code{});
  }
};

// Owns the job; reports it failed if it is destroyed without having run.
template <class R, class F>
struct BlockingJob {
  std::shared_ptr<BlockingState<R>> st;
  F f;
  BlockingJob(std::shared_ptr<BlockingState<R>> s, F fn) : st(std::move(s)), f(std::move(fn)) {}
  BlockingJob(BlockingJob&&) noexcept = default;
  ~BlockingJob() {
    if (st) st->finish(std::unexpected(JoinError{JoinError::Kind::Failed, kBlockingTaskFailed}));
  }
  void operator()() {
    auto s = std::move(st);
    try {
      if constexpr (std::is_void_v<R>) {
        f();
        s->finish({});
      } else {
        s->finish(f());
      }
    } catch (...) {
      s->finish(std::unexpected(JoinError{JoinError::Kind::Failed, kBlockingTaskFailed}));
    }
  }
};

}  // namespace detail

template <class F, class R = std::invoke_result_t<F&>>
boost::asio::awaitable<std::expected<R, JoinError>> spawn_blocking(
    boost::asio::any_io_executor pool, F f) {
  auto st = std::make_shared<detail::BlockingState<R>>();
  boost::asio::post(pool, detail::BlockingJob<R, F>(st, std::move(f)));
  co_await detail::async_wait(
      st, &detail::BlockingState<R>::waiters, std::monostate{},
      [&](std::monostate&) -> std::optional<std::tuple<>> {
        if (st->result) return std::tuple<>{};
        return std::nullopt;
      },
      boost::asio::use_awaitable);
  std::lock_guard lock(st->mutex);
  co_return std::move(*st->result);
}

template <class F>
auto spawn_blocking(Runtime& runtime, F f) {
  return spawn_blocking(runtime.blocking_executor(), std::move(f));
}

}  // namespace weftline_async
