// Running state.db queries from the engine's tasks: each query is one job on the blocking pool
// that holds the state.db mutex for the whole query, so no asynchronous worker ever waits on
// the mutex or on SQLite, and a transaction never spans two jobs.
#pragma once

#include <type_traits>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "weftline_async/blocking.hpp"
#include "weftline_core/db/dbq/shared_db.hpp"

namespace weftline_core::db::dbq {

struct JobOptions {
  // Tell the storage observer of a successful job (its caller's Part says when).
  bool report_success = false;
};

// Runs `query(StateDb&)`, which returns a db::StateResult, as one job on `pool`. A poisoned
// mutex gives "state.db mutex poisoned" without running the query; a job that ends without a
// result (it threw, or the pool stopped) gives "blocking task failed". The job moves the handle
// and the query (with whatever it carries, tokens included) out of itself and drops them when
// the query ends. Database and I/O errors are reported to the storage observer, except a job
// without a result.
namespace detail {

// The job itself: it moves the handle and the query out of itself when it runs, so both are
// dropped the moment the query ends. (Built outside the coroutine: GCC 12 mishandles lambda
// init-captures of coroutine parameters.)
template <typename F>
struct QueryJob {
  StateDbHandle handle;
  F query;
  auto operator()() {
    auto held = std::move(handle);
    auto carried = std::move(query);
    return held->with_db(carried);
  }
};

}  // namespace detail

template <typename F>
boost::asio::awaitable<std::invoke_result_t<F&, db::StateDb&>> run_job(boost::asio::any_io_executor pool,
                                                                      StateDbHandle db, F query,
                                                                      JobOptions options = {}) {
  using R = std::invoke_result_t<F&, db::StateDb&>;
  // The awaitable is made in a statement of its own: GCC 12 destroys temporaries inside a
  // co_await expression twice.
  auto waiting = weftline_async::spawn_blocking(std::move(pool), detail::QueryJob<F>{db, std::move(query)});
  auto joined = co_await std::move(waiting);
  if (!joined) co_return R(std::unexpected(db::StateError::io_other(std::string(error::blocking_task_failed_text))));
  db->report(joined->has_value() ? nullptr : &joined->error(), options.report_success);
  co_return std::move(*joined);
}

// Closes the database on the blocking pool, also when the mutex is poisoned; every failure,
// the job's own included, is ignored. No query may run on the database afterwards.
boost::asio::awaitable<void> close(boost::asio::any_io_executor pool, StateDbHandle db);

}  // namespace weftline_core::db::dbq
