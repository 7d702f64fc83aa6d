// ThreadPool: a fixed number of threads for one kind of blocking work, apart from the run
// time's blocking pool, so that work never queues behind (or holds up) the other.
//
// `executor()` is what `spawn_blocking` takes. Destroying the pool drops the
// jobs that have not started, which their awaiting tasks see as failed joins, and waits for
// the running ones to end. A pool whose last owner lets go on one of the pool's own threads
// leaves that thread to end by itself after its job. Whoever posts to the pool holds it until
// the post has returned: Asio wakes a pool thread after queuing the job, so a job that took the
// last owner with it could end the pool under that wake-up.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <memory>
#include <thread>
#include <vector>

namespace weftline_async {

class ThreadPool {
 public:
  explicit ThreadPool(std::size_t threads);
  ~ThreadPool();
  ThreadPool(const ThreadPool&) = delete;
  ThreadPool& operator=(const ThreadPool&) = delete;

  boost::asio::any_io_executor executor() const noexcept;
  std::size_t size() const noexcept { return threads_.size(); }

 private:
  struct State;
  std::shared_ptr<State> st_;
  std::vector<std::thread> threads_;
};

}  // namespace weftline_async
