#include "weftline_async/runtime.hpp"

#include "task_list.hpp"

#include <sched.h>

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <optional>
#include <thread>
#include <vector>

namespace weftline_async {

namespace asio = boost::asio;

struct Runtime::Impl {
  explicit Impl(Options o)
      : io(static_cast<int>(o.workers)),
        pool(o.blocking_threads),
        guard(io.get_executor()),
        shutdown_grace(o.shutdown_grace) {}
  asio::io_context io;
  asio::thread_pool pool;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<std::thread> threads;
  std::chrono::milliseconds shutdown_grace;
  std::atomic<bool> stopping{false};
  bool joined = false;
};

Runtime::Runtime() : Runtime(Options{}) {}

std::size_t Runtime::usable_cores() noexcept {
  // The CPUs this process may run on, not the machine's: a process confined to two cores that
  // starts eight workers has them preempt each other at every hand-off between tasks.
  cpu_set_t set;
  CPU_ZERO(&set);
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    if (const int n = CPU_COUNT(&set); n > 0) return static_cast<std::size_t>(n);
  }
  return std::max(1u, std::thread::hardware_concurrency());
}

Runtime::Runtime(Options options) {
  if (options.workers == 0) options.workers = std::max<std::size_t>(2, usable_cores());
  options.blocking_threads = std::max<std::size_t>(1, options.blocking_threads);
  impl_ = std::make_unique<Impl>(options);
  impl_->threads.reserve(options.workers);
  for (std::size_t i = 0; i < options.workers; ++i) {
    impl_->threads.emplace_back([io = &impl_->io] { io->run(); });
  }
}

Runtime::~Runtime() {
  stop();
  join();
}

asio::any_io_executor Runtime::executor() const noexcept { return impl_->io.get_executor(); }

asio::any_io_executor Runtime::blocking_executor() const noexcept {
  return impl_->pool.get_executor();
}

std::size_t Runtime::workers() const noexcept { return impl_->threads.size(); }

void Runtime::stop() {
  if (impl_->stopping.exchange(true)) return;
  auto& tasks = *asio::use_service<detail::TaskRegistry>(impl_->io).list();
  const bool on_worker = impl_->io.get_executor().running_in_this_thread();
  tasks.abort_all_and_wait(on_worker ? std::chrono::milliseconds(0) : impl_->shutdown_grace);
  impl_->guard.reset();
  impl_->io.stop();
  impl_->pool.stop();
}

void Runtime::join() {
  if (impl_->joined) return;
  impl_->joined = true;
  for (auto& t : impl_->threads) t.join();
  impl_->pool.join();
}

}  // namespace weftline_async
