// JoinSet: a group of tasks of one result type; await them in the order they finish.
//
// Destroying the set (or `abort_all()`) aborts every task still in it. The set itself belongs
// to one task: its members are not to be called from several threads at once.
#pragma once

#include "weftline_async/notify.hpp"
#include "weftline_async/task.hpp"

#include <boost/asio/awaitable.hpp>

#include <optional>
#include <vector>

namespace weftline_async {

template <class T>
class JoinSet {
 public:
  JoinSet() = default;
  JoinSet(const JoinSet&) = delete;
  JoinSet& operator=(const JoinSet&) = delete;
  ~JoinSet() { abort_all(); }

  void spawn(const boost::asio::any_io_executor& ex, boost::asio::awaitable<T> body) {
    tasks_.emplace_back(detail::start_task<T>(ex, std::move(body), [d = done_] { d->notify_one(); }));
  }
  std::size_t size() const noexcept { return tasks_.size(); }
  bool empty() const noexcept { return tasks_.empty(); }
  void abort_all() {
    for (auto& t : tasks_) t.abort();
  }

  // The result of the next task to finish (finished tasks first), or std::nullopt when the set
  // is empty. Each task's result is given once, and the task leaves the set.
  boost::asio::awaitable<std::optional<std::expected<T, JoinError>>> join_next() {
    for (;;) {
      if (tasks_.empty()) co_return std::nullopt;
      for (auto it = tasks_.begin(); it != tasks_.end(); ++it) {
        if (it->is_finished()) {
          TaskHandle<T> t = std::move(*it);
          tasks_.erase(it);
          co_return co_await t.join();
        }
      }
      co_await done_->wait(done_);
    }
  }

 private:
  std::shared_ptr<detail::NotifyState> done_ = std::make_shared<detail::NotifyState>();
  std::vector<TaskHandle<T>> tasks_;
};

}  // namespace weftline_async
