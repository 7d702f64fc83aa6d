#include "weftline_async/notify.hpp"

#include <boost/asio/use_awaitable.hpp>

#include <algorithm>

namespace weftline_async::detail {

void Watchers::remove(const std::shared_ptr<NotifyState>& w) {
  auto it = std::find(list_.begin(), list_.end(), w);
  if (it != list_.end()) list_.erase(it);
}

void wake(const std::vector<std::shared_ptr<NotifyState>>& ws) {
  for (const auto& w : ws) w->notify_one();
}

void NotifyState::notify_one() {
  WaitQueue<std::monostate>::Ptr w;
  std::vector<std::shared_ptr<NotifyState>> to_wake;
  {
    std::lock_guard lock(mutex);
    if (!waiters.empty()) {
      w = waiters.pop();
    } else {
      permit = true;
      maybe_permit.store(true, std::memory_order_release);
      to_wake = watchers.snapshot();
    }
  }
  if (w) w->complete({});
  wake(to_wake);
}

bool NotifyState::try_take() {
  if (!maybe_permit.load(std::memory_order_acquire)) return false;
  std::lock_guard lock(mutex);
  maybe_permit.store(false, std::memory_order_relaxed);
  return std::exchange(permit, false);
}

bool NotifyState::ready() {
  std::lock_guard lock(mutex);
  return permit;
}

bool NotifyState::watch(const std::shared_ptr<NotifyState>& w) {
  std::lock_guard lock(mutex);
  watchers.add(w);
  return permit;
}

void NotifyState::unwatch(const std::shared_ptr<NotifyState>& w) {
  std::lock_guard lock(mutex);
  watchers.remove(w);
}

asio::awaitable<void> NotifyState::wait(std::shared_ptr<NotifyState> self) {
  if (self->try_take()) co_return;
  co_await async_wait(
      self, &NotifyState::waiters, std::monostate{},
      [s = self.get()](std::monostate&) -> std::optional<std::tuple<>> {
        if (std::exchange(s->permit, false)) {
          s->maybe_permit.store(false, std::memory_order_relaxed);
          return std::tuple<>{};
        }
        return std::nullopt;
      },
      asio::use_awaitable);
}

}  // namespace weftline_async::detail
