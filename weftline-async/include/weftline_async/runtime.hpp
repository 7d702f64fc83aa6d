// Runtime: the asynchronous run time of the process.
//
// An io_context run by N worker threads (every task, socket and timer lives here) and a
// separate thread pool for blocking work (database, files, key store, clipboard), reached
// through `blocking_executor()` and `spawn_blocking`. The destructor stops both and joins
// their threads. End or abort tasks before that: a task suspended in an Asio operation is
// destroyed with the io_context, but one suspended in a primitive of this library is held by
// that primitive's waiters and freed only with it.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <cstddef>
#include <memory>

namespace weftline_async {

class Runtime {
 public:
  struct Options {
    std::size_t workers = 0;           // 0: the number of cores, at least 2
    std::size_t blocking_threads = 4;  // threads of the blocking pool
  };

  Runtime();
  explicit Runtime(Options options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() const noexcept;
  boost::asio::any_io_executor blocking_executor() const noexcept;
  std::size_t workers() const noexcept;

  // Stops the workers and the blocking pool; pending work is not run. Idempotent.
  void stop();
  // Waits for every worker and pool thread to end. Never call it from one of them.
  void join();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace weftline_async
