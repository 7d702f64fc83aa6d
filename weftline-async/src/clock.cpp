#include "weftline_async/clock.hpp"

#include <boost/asio/steady_timer.hpp>

#include <algorithm>
#include <vector>

namespace weftline_async {

namespace asio = boost::asio;

asio::awaitable<void> Clock::sleep_until(time_point deadline) {
  co_await async_wait_until(deadline, asio::use_awaitable);
}

asio::awaitable<void> Clock::sleep_for(duration d) {
  co_await async_wait_until(now() + d, asio::use_awaitable);
}

void SystemClock::start_wait(time_point deadline, std::shared_ptr<Waiter> w,
                             asio::cancellation_slot slot) {
  auto timer = std::make_shared<asio::steady_timer>(executor_, deadline);
  if (slot.is_connected()) {
    slot.assign([weak = std::weak_ptr<asio::steady_timer>(timer)](asio::cancellation_type_t) {
      if (auto t = weak.lock()) t->cancel();
    });
  }
  timer->async_wait([w = std::move(w), timer](boost::system::error_code ec) { w->complete(ec); });
}

Clock::time_point VirtualClock::now() const {
  return time_point(duration(state_->now_ticks.load(std::memory_order_acquire)));
}

void VirtualClock::start_wait(time_point deadline, std::shared_ptr<Waiter> w,
                              asio::cancellation_slot slot) {
  std::unique_lock lock(state_->mutex);
  if (deadline <= state_->now) {
    lock.unlock();
    w->complete({});
    return;
  }
  if (slot.is_connected()) {
    slot.assign([state = state_, deadline, weak = std::weak_ptr<Waiter>(w)](asio::cancellation_type_t) {
      auto target = weak.lock();
      if (!target) return;
      {
        std::lock_guard l(state->mutex);
        auto [first, last] = state->sleepers.equal_range(deadline);
        auto it = std::find_if(first, last, [&](const auto& e) { return e.second == target; });
        if (it == last) return;
        state->sleepers.erase(it);
      }
      target->complete(asio::error::operation_aborted);
    });
  }
  state_->sleepers.emplace(deadline, std::move(w));
  state_->changed.notify_all();
}

void VirtualClock::advance(duration d) {
  std::vector<std::shared_ptr<Waiter>> due;
  {
    std::lock_guard lock(state_->mutex);
    state_->now += d;
    state_->now_ticks.store(state_->now.time_since_epoch().count(), std::memory_order_release);
    auto end = state_->sleepers.upper_bound(state_->now);
    for (auto it = state_->sleepers.begin(); it != end; ++it) due.push_back(std::move(it->second));
    state_->sleepers.erase(state_->sleepers.begin(), end);
    state_->changed.notify_all();
  }
  for (auto& w : due) w->complete({});
}

std::size_t VirtualClock::sleepers() const {
  std::lock_guard lock(state_->mutex);
  return state_->sleepers.size();
}

bool VirtualClock::wait_for_sleepers(std::size_t n, std::chrono::milliseconds real_limit) const {
  std::unique_lock lock(state_->mutex);
  return state_->changed.wait_for(lock, real_limit, [&] { return state_->sleepers.size() >= n; });
}

}  // namespace weftline_async
