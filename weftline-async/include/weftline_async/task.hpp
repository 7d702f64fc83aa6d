// spawn / TaskHandle: a task on the run time, and the handle to learn its end or abort it.
//
// `spawn(executor, awaitable)` starts the coroutine on a strand of its own over `executor`, so
// an abort is delivered without racing the task. `abort()` emits terminal cancellation into
// the task: whatever operation of this library (or of Asio) it is suspended in ends with
// operation_aborted, and so does every later `co_await` of the task. A task that finishes
// before the abort reaches it keeps its result.
//
// Dropping a TaskHandle detaches the task: it keeps running and its result is discarded.
// (A JoinSet, by contrast, aborts its tasks when destroyed.)
//
// A task's own executor (`co_await this_coro::executor`) is its strand, so a task spawned on it
// runs beside its parent, never at the same time. That is what a helper of one task wants; a
// long-lived part that should run in parallel with the rest is spawned on `root_executor(ex)`.
#pragma once

#include "weftline_async/detail/wait_queue.hpp"
#include "weftline_async/join_error.hpp"

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <boost/asio/bind_cancellation_slot.hpp>
#include <boost/asio/cancellation_signal.hpp>
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/this_coro.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <atomic>
#include <exception>
#include <expected>
#include <functional>
#include <future>
#include <optional>
#include <system_error>

namespace weftline_async {

namespace detail {

JoinError join_error_from(std::exception_ptr e, bool abort_requested);

class TaskList;

// What every task has, whatever its result type: enough to abort it.
struct TaskCore : Guarded {
  explicit TaskCore(asio::any_io_executor s) : strand(std::move(s)) {}

  // `strand` and `signal` are guarded by `mutex` and let go of when the task finishes: a
  // finished task's handle may outlive the run time, and neither may (the signal holds the
  // strand, and a strand's end touches the run time's services).
  asio::any_io_executor strand;
  // Emitted and destroyed only on `strand`: the spawned coroutine's frames refer to it until
  // their very last step, so its last owner lets go of it in a handler posted after that.
  std::shared_ptr<asio::cancellation_signal> signal = std::make_shared<asio::cancellation_signal>();
  // All three touched only on `strand`. Cancellation is emitted only between the coroutine's
  // start and its end: Asio's spawned coroutine, cancelled before its body has begun, throws
  // from its own entry point, where nothing catches it. An abort that reaches the strand
  // before the start (requested while the task was being spawned) is kept for the start.
  bool started = false;
  bool running = true;
  bool aborted_before_start = false;
  std::atomic<bool> finished{false};
  bool abort_requested = false;
  std::shared_ptr<TaskList> list;    // the tasks of the execution context; set before the start

  static void abort(const std::shared_ptr<TaskCore>& self) {
    asio::any_io_executor on;
    std::shared_ptr<asio::cancellation_signal> sig;
    {
      std::lock_guard lock(self->mutex);
      if (self->finished.load(std::memory_order_relaxed) || self->abort_requested) return;
      self->abort_requested = true;
      on = self->strand;
      sig = self->signal;
    }
    asio::post(on, [self, sig = std::move(sig)] {
      if (!self->started) {
        self->aborted_before_start = true;
      } else if (self->running) {
        sig->emit(asio::cancellation_type::terminal);
      }
    });
  }

  bool was_abort_requested() {
    std::lock_guard lock(mutex);
    return abort_requested;
  }
};

// The unfinished tasks of an execution context (`ex`'s), which its run time aborts when it
// shuts down. `enlist` adds a task before it starts and is false once shutting down has begun
// (abort the task then); a finished task is delisted.
std::shared_ptr<TaskList> task_list_of(const asio::any_io_executor& ex);
bool enlist(TaskList& list, const std::shared_ptr<TaskCore>& task);
void delist(TaskList& list, const TaskCore* task);

template <class T>
struct TaskState : TaskCore {
  using TaskCore::TaskCore;

  bool taken = false;
  std::optional<std::expected<T, JoinError>> result;
  WaitQueue<std::monostate> joiners;
  std::function<void()> on_finish;  // set before the task starts

  void finish(std::expected<T, JoinError> r) {
    std::list<WaitQueue<std::monostate>::Ptr> ws;
    asio::any_io_executor done_with;
    std::shared_ptr<asio::cancellation_signal> done_signal;  // TaskDone still holds it
    {
      std::lock_guard lock(mutex);
      if (finished.load(std::memory_order_relaxed)) return;
      result.emplace(std::move(r));
      finished.store(true, std::memory_order_release);
      ws = joiners.take_all();
      done_with = std::move(strand);
      done_signal = std::move(signal);
    }
    complete_all(ws, error_code{});
    if (on_finish) on_finish();
    delist(*list, this);
  }
};

// Ends the task as aborted if its coroutine is destroyed without finishing (run-time shutdown).
template <class T>
struct FinishOnDestroy {
  std::shared_ptr<TaskState<T>> st;
  ~FinishOnDestroy() {
    st->running = false;
    st->finish(std::unexpected(JoinError{JoinError::Kind::Aborted, kTaskAborted}));
  }
};

template <class T>
asio::awaitable<void> run_task(std::shared_ptr<TaskState<T>> st, asio::awaitable<T> body) {
  FinishOnDestroy<T> guard{st};
  // An abort that came before the start ends the task here, its body never run.
  st->started = true;
  if (!st->aborted_before_start) {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(body);
        st->running = false;
        st->finish({});
      } else {
        T v = co_await std::move(body);
        st->running = false;
        st->finish(std::move(v));
      }
    } catch (...) {
      st->running = false;
      st->finish(std::unexpected(join_error_from(std::current_exception(), st->was_abort_requested())));
    }
  }
  // The task has ended, but an abort may have left its cancellation state cancelled. Asio's
  // spawned coroutine still awaits on its own after this one returns, and under a cancelled
  // state that await throws operation_aborted out of io_context::run, where nothing catches it
  // (the program ends). Nothing from here on is the task's own, so nothing may throw.
  co_await asio::this_coro::throw_if_cancelled(false);
}

// The spawned coroutine's completion handler: keeps the cancellation signal alive until the
// coroutine has completely unwound.
struct TaskDone {
  std::shared_ptr<asio::cancellation_signal> signal;
  asio::any_io_executor strand;
  void operator()(const std::exception_ptr&) {
    asio::post(strand, [s = std::move(signal)] {});
  }
};

template <class T>
std::shared_ptr<TaskState<T>> start_task(const asio::any_io_executor& ex, asio::awaitable<T> body,
                                          std::function<void()> on_finish = {}) {
  auto st = std::make_shared<TaskState<T>>(asio::make_strand(ex));
  st->on_finish = std::move(on_finish);
  st->list = task_list_of(ex);
  const bool admitted = enlist(*st->list, st);
  // Local copies: the task may finish, and let go of its strand and signal, before co_spawn
  // returns.
  const asio::any_io_executor strand = st->strand;
  const std::shared_ptr<asio::cancellation_signal> signal = st->signal;
  asio::co_spawn(strand, run_task<T>(st, std::move(body)),
                 asio::bind_cancellation_slot(signal->slot(), TaskDone{signal, strand}));
  if (!admitted) TaskCore::abort(st);
  return st;
}

}  // namespace detail

template <class T>
class TaskHandle {
 public:
  TaskHandle() = default;
  explicit TaskHandle(std::shared_ptr<detail::TaskState<T>> st) : st_(std::move(st)) {}

  bool valid() const noexcept { return st_ != nullptr; }
  bool is_finished() const noexcept { return st_->finished.load(std::memory_order_acquire); }
  void abort() const { detail::TaskCore::abort(st_); }

  // Waits for the task's end: its value, or why there is none. The result can be taken once;
  // a second join gives a failed JoinError. Cancelling the join leaves the task alone.
  boost::asio::awaitable<std::expected<T, JoinError>> join() {
    auto st = st_;
    if (!st->finished.load(std::memory_order_acquire)) {
      co_await detail::async_wait(
          st, &detail::TaskState<T>::joiners, std::monostate{},
          [&](std::monostate&) -> std::optional<std::tuple<>> {
            if (st->result) return std::tuple<>{};
            return std::nullopt;
          },
          boost::asio::use_awaitable);
    }
    std::lock_guard lock(st->mutex);
    if (st->taken) co_return std::unexpected(JoinError{JoinError::Kind::Failed, "task already joined"});
    st->taken = true;
    co_return std::move(*st->result);
  }

 private:
  std::shared_ptr<detail::TaskState<T>> st_;
};

// The run time's executor beneath any strands `ex` is wrapped in: tasks spawned on it run in
// parallel with the task that spawned them.
inline boost::asio::any_io_executor root_executor(boost::asio::any_io_executor ex) {
  while (const auto* strand = ex.target<boost::asio::strand<boost::asio::any_io_executor>>()) {
    boost::asio::any_io_executor inner = strand->get_inner_executor();
    ex = std::move(inner);
  }
  return ex;
}

// Starts `body` as a task on (a strand of) `ex`.
template <class T>
TaskHandle<T> spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> body) {
  return TaskHandle<T>(detail::start_task<T>(ex, std::move(body)));
}

// Runs `body` as a task on `ex` and blocks the calling thread until it ends; rethrows its
// exception. For main() and tests: never call it from a run-time worker.
template <class T>
T block_on(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> body) {
  std::promise<T> promise;
  auto future = promise.get_future();
  spawn(ex, [](boost::asio::awaitable<T> b, std::promise<T> p) -> boost::asio::awaitable<void> {
    try {
      if constexpr (std::is_void_v<T>) {
        co_await std::move(b);
        p.set_value();
      } else {
        p.set_value(co_await std::move(b));
      }
    } catch (...) {
      p.set_exception(std::current_exception());
    }
  }(std::move(body), std::move(promise)));
  return future.get();
}

}  // namespace weftline_async
