#include "weftline_async/task.hpp"

#include "task_list.hpp"

#include <boost/asio/execution/context_as.hpp>
#include <boost/asio/query.hpp>
#include <boost/system/system_error.hpp>

#include <algorithm>
#include <vector>

namespace weftline_async::detail {

JoinError join_error_from(std::exception_ptr e, bool abort_requested) {
  if (abort_requested) return {JoinError::Kind::Aborted, kTaskAborted};
  try {
    std::rethrow_exception(e);
  } catch (const std::exception& ex) {
    return {JoinError::Kind::Failed, ex.what()};
  } catch (...) {
    return {JoinError::Kind::Failed, "task failed"};
  }
}

bool TaskList::add(const std::shared_ptr<TaskCore>& t) {
  std::lock_guard lock(mutex_);
  tasks_.emplace(t.get(), t);
  return !closing_;
}

void TaskList::remove(const TaskCore* t) {
  std::lock_guard lock(mutex_);
  tasks_.erase(t);
  if (closing_) ended_.notify_all();
}

bool TaskList::abort_all_and_wait(std::chrono::milliseconds limit) {
  std::vector<std::shared_ptr<TaskCore>> live;
  {
    std::lock_guard lock(mutex_);
    closing_ = true;
    for (const auto& [key, weak] : tasks_) {
      if (auto t = weak.lock()) live.push_back(std::move(t));
    }
  }
  for (const auto& t : live) TaskCore::abort(t);
  live.clear();
  std::unique_lock lock(mutex_);
  // A task whose coroutine was destroyed before it ever ran never reaches its end; its state
  // being gone is end enough.
  return ended_.wait_for(lock, limit, [&] {
    return std::ranges::all_of(tasks_, [](const auto& e) { return e.second.expired(); });
  });
}

asio::execution_context::id TaskRegistry::id;

TaskRegistry::TaskRegistry(asio::execution_context& ctx) : asio::execution_context::service(ctx) {}

std::shared_ptr<TaskList> task_list_of(const asio::any_io_executor& ex) {
  auto& ctx = asio::query(ex, asio::execution::context_as<asio::execution_context&>);
  return asio::use_service<TaskRegistry>(ctx).list();
}

bool enlist(TaskList& list, const std::shared_ptr<TaskCore>& task) { return list.add(task); }

void delist(TaskList& list, const TaskCore* task) { list.remove(task); }

}  // namespace weftline_async::detail
