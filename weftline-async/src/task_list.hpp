// The tasks of an execution context, kept so that its run time can abort the unfinished ones
// when it shuts down.
#pragma once

#include "weftline_async/task.hpp"

#include <boost/asio/execution_context.hpp>

#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <unordered_map>

namespace weftline_async::detail {

// Kept apart from the service that holds it, so that a task outliving its context can still
// leave the list.
class TaskList {
 public:
  bool add(const std::shared_ptr<TaskCore>& t);
  void remove(const TaskCore* t);
  // Aborts every task (and every task added from now on) and waits up to `limit` for all to
  // end; true when they did.
  bool abort_all_and_wait(std::chrono::milliseconds limit);

 private:
  std::mutex mutex_;
  std::condition_variable ended_;
  std::unordered_map<const TaskCore*, std::weak_ptr<TaskCore>> tasks_;
  bool closing_ = false;
};

// The TaskList of an execution context, as an Asio service of that context.
class TaskRegistry final : public asio::execution_context::service {
 public:
  static asio::execution_context::id id;
  explicit TaskRegistry(asio::execution_context& ctx);
  const std::shared_ptr<TaskList>& list() const noexcept { return list_; }

 private:
  void shutdown() override {}
  std::shared_ptr<TaskList> list_ = std::make_shared<TaskList>();
};

}  // namespace weftline_async::detail
