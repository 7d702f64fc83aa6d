#include "weftline_async/thread_pool.hpp"

#include "priority.hpp"

#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>

#include <algorithm>
#include <optional>

namespace weftline_async {

namespace asio = boost::asio;

// Shared with every thread, so a thread that outlives the pool object still has its queue.
struct ThreadPool::State {
  explicit State(std::size_t threads) : io(static_cast<int>(threads)), guard(io.get_executor()) {}
  asio::io_context io;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> guard;
};

ThreadPool::ThreadPool(std::size_t threads) : st_(std::make_shared<State>(std::max<std::size_t>(1, threads))) {
  threads = std::max<std::size_t>(1, threads);
  threads_.reserve(threads);
  for (std::size_t i = 0; i < threads; ++i) {
    threads_.emplace_back([st = st_] {
      detail::run_behind_network();
      st->io.run();
    });
  }
}

asio::any_io_executor ThreadPool::executor() const noexcept { return st_->io.get_executor(); }

ThreadPool::~ThreadPool() {
  st_->guard.reset();
  st_->io.stop();
  const auto self = std::this_thread::get_id();
  for (auto& t : threads_) {
    if (!t.joinable()) continue;
    if (t.get_id() == self) {
      t.detach();
    } else {
      t.join();
    }
  }
}

}  // namespace weftline_async
