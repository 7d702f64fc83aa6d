#include "weftline_async/runtime.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/thread_pool.hpp>

#include <algorithm>
#include <optional>
#include <thread>
#include <vector>

namespace weftline_async {

namespace asio = boost::asio;

struct Runtime::Impl {
  explicit Impl(Options o)
      : io(static_cast<int>(o.workers)), pool(o.blocking_threads), guard(io.get_executor()) {}
  asio::io_context io;
  asio::thread_pool pool;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
  std::vector<std::thread> threads;
  bool joined = false;
};

Runtime::Runtime() : Runtime(Options{}) {}

Runtime::Runtime(Options options) {
  if (options.workers == 0) options.workers = std::max(2u, std::thread::hardware_concurrency());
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
