// Runtime: the asynchronous run time of the process.
//
// An io_context run by N worker threads (every task, socket and timer lives here), a network
// thread with an io_context of its own for the QUIC endpoints (see `network_executor`), and a
// separate thread pool for blocking work (database, files, key store, clipboard), reached
// through `blocking_executor()` and `spawn_blocking`. The destructor stops them all and joins
// their threads.
//
// Stopping first aborts every task spawned on the run time that is still running and, when
// called from outside the workers, waits (up to `shutdown_grace`) for them to unwind. A task
// suspended in a primitive of this library is held by that primitive's waiters, not by the
// io_context, so without the abort it would never be freed, and the primitive would later
// complete it on an io_context that is gone.
#pragma once

#include <boost/asio/any_io_executor.hpp>

#include <chrono>
#include <cstddef>
#include <memory>

namespace weftline_async {

class Runtime {
 public:
  struct Options {
    std::size_t workers = 0;           // 0: the cores this process may use, at least 2
    std::size_t blocking_threads = 4;  // threads of the blocking pool
    // How long stopping waits for the aborted tasks to unwind; later ones are left as they are.
    std::chrono::milliseconds shutdown_grace = std::chrono::seconds(5);
  };

  Runtime();
  explicit Runtime(Options options);
  ~Runtime();
  Runtime(const Runtime&) = delete;
  Runtime& operator=(const Runtime&) = delete;

  boost::asio::any_io_executor executor() const noexcept;
  boost::asio::any_io_executor blocking_executor() const noexcept;
  // The network thread's executor (see `network_executor`).
  boost::asio::any_io_executor network_executor() const noexcept;
  std::size_t workers() const noexcept;
  // The number of CPUs in this process's affinity mask (at least 1).
  static std::size_t usable_cores() noexcept;

  // Aborts the tasks still running and waits for them to unwind (not when called from a
  // worker, which cannot wait for the others), then stops the workers and the blocking pool;
  // other pending work is not run. Idempotent.
  void stop();
  // Waits for every worker and pool thread to end. Never call it from one of them.
  void join();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

// Where a busy socket's strand belongs: the network thread of the Runtime that `ex` runs on,
// else `ex` itself (a bare io_context, as in tests). A strand over the shared workers moves
// between them at every hand-off, so each packet round of a busy connection paid a wake-up of
// another worker and its cache; on one thread of its own the connection's work, and the work
// it posts to itself, stays where it runs.
boost::asio::any_io_executor network_executor(const boost::asio::any_io_executor& ex);

}  // namespace weftline_async
