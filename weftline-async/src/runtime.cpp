#include "weftline_async/runtime.hpp"

#include "priority.hpp"
#include "task_list.hpp"

#include <sched.h>

#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/query.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <atomic>
#include <latch>
#include <memory>
#include <optional>
#include <thread>
#include <vector>

namespace weftline_async {

namespace asio = boost::asio;

namespace {

// An io_context whose services can be shut down before it is destroyed (see ~Impl).
class NetworkContext : public asio::io_context {
 public:
  NetworkContext() : asio::io_context(1) {}
  void shut_down() { shutdown(); }
};

// Kept on the workers' io_context: names the network thread's executor for the sockets
// opened there. Made and set by the Runtime before any worker starts.
class NetworkService final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit NetworkService(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}
  void set(asio::any_io_executor net) { net_ = std::move(net); }
  const asio::any_io_executor& executor() const noexcept { return net_; }

 private:
  void shutdown() override {}
  asio::any_io_executor net_;
};

asio::execution_context::id NetworkService::id;

using WorkGuard = asio::executor_work_guard<asio::io_context::executor_type>;

}  // namespace

struct Runtime::Impl {
  explicit Impl(Options o)
      : io(static_cast<int>(o.workers)),
        pool(o.blocking_threads),
        guard(io.get_executor()),
        net_guard(net.get_executor()),
        shutdown_grace(o.shutdown_grace) {}
  ~Impl() {
    // The network context's pending handlers go first (they may post to the workers'
    // context), then the workers' context whole (its handlers may still hold endpoints whose
    // sockets and timers belong to the network context), and the network context's services
    // last: `net` is declared first, so it is destroyed after `io`.
    net.shut_down();
  }
  NetworkContext net;
  asio::io_context io;
  asio::thread_pool pool;
  std::optional<WorkGuard> guard;
  std::optional<WorkGuard> net_guard;
  std::vector<std::thread> threads;
  std::thread net_thread;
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
  // Every blocking-pool thread takes one of these jobs, since each waits until all have begun.
  auto behind = std::make_shared<std::latch>(static_cast<std::ptrdiff_t>(options.blocking_threads));
  for (std::size_t i = 0; i < options.blocking_threads; ++i) {
    asio::post(impl_->pool, [behind] {
      detail::run_behind_network();
      behind->arrive_and_wait();
    });
  }
  behind->wait();
  impl_->threads.reserve(options.workers);
  asio::use_service<NetworkService>(impl_->io).set(impl_->net.get_executor());
  for (std::size_t i = 0; i < options.workers; ++i) {
    impl_->threads.emplace_back([io = &impl_->io] {
      detail::run_behind_network();
      io->run();
    });
  }
  // At the caller's priority (see `run_behind_network`).
  impl_->net_thread = std::thread([net = &impl_->net] { net->run(); });
}

Runtime::~Runtime() {
  stop();
  join();
}

asio::any_io_executor Runtime::executor() const noexcept { return impl_->io.get_executor(); }

asio::any_io_executor Runtime::blocking_executor() const noexcept {
  return impl_->pool.get_executor();
}

asio::any_io_executor Runtime::network_executor() const noexcept { return impl_->net.get_executor(); }

asio::any_io_executor network_executor(const asio::any_io_executor& ex) {
  auto& ctx = asio::query(ex, asio::execution::context_as<asio::execution_context&>);
  if (!asio::has_service<NetworkService>(ctx)) return ex;
  return asio::use_service<NetworkService>(ctx).executor();
}

std::size_t Runtime::workers() const noexcept { return impl_->threads.size(); }

void Runtime::stop() {
  if (impl_->stopping.exchange(true)) return;
  const bool on_worker =
      impl_->io.get_executor().running_in_this_thread() || impl_->net.get_executor().running_in_this_thread();
  const auto grace = on_worker ? std::chrono::milliseconds(0) : impl_->shutdown_grace;
  // The network thread's tasks first (what a caller spawned on `network_executor`), then the
  // workers'.
  for (asio::io_context* ctx : {static_cast<asio::io_context*>(&impl_->net), &impl_->io}) {
    asio::use_service<detail::TaskRegistry>(*ctx).list()->abort_all_and_wait(grace);
  }
  impl_->guard.reset();
  impl_->net_guard.reset();
  impl_->io.stop();
  impl_->net.stop();
  impl_->pool.stop();
}

void Runtime::join() {
  if (impl_->joined) return;
  impl_->joined = true;
  for (auto& t : impl_->threads) t.join();
  if (impl_->net_thread.joinable()) impl_->net_thread.join();
  impl_->pool.join();
}

}  // namespace weftline_async
