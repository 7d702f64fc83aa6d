/*
 * Closes the state database on the given pool and drops the job's handle there, while the awaiting
 * coroutine waits and ignores the result.
 */
#include "weftline_core/db/dbq/job.hpp"

namespace weftline_core::db::dbq {

namespace {
struct CloseJob {
  StateDbHandle handle;
  void operator()() {
    auto held = std::move(handle);
    held->close();
  }
};
}  // namespace

boost::asio::awaitable<void> close(boost::asio::any_io_executor pool, StateDbHandle db) {
  auto waiting = weftline_async::spawn_blocking(std::move(pool), CloseJob{std::move(db)});
  (void)co_await std::move(waiting);
}

}  // namespace weftline_core::db::dbq
