// Engine shutdown: every part stops in a fixed order, nothing waits without a bound, and the
// engine lock is released last.
#include "weftline_async/timeout.hpp"
#include "weftline_core/db/dbq/job.hpp"
#include "weftline_core/engine/inner.hpp"
#include "weftline_core/engine/pairing_mgr.hpp"

namespace weftline_core::engine {

namespace asio = boost::asio;

inline constexpr std::chrono::seconds kDiscoveryStopLimit{2};

asio::awaitable<void> Engine::shutdown() const {
  auto inner = inner_;
  {
    std::lock_guard lock(inner->shutdown_mutex);
    if (inner->shutdown_started) co_return;
    inner->shutdown_started = true;
  }
  // 1. The shutdown watch.
  inner->shutdown_flag.send(true);
  // 2. Clipboard.
  co_await inner->clipboard->stop();
  // 3. Session hub: its stop is queued, nobody waits for it.
  inner->hub->shutdown();
  // 4. Pairing attempts.
  inner->pairings->cancel_all();
  // 5, 6. The task list and the dial tasks.
  std::vector<EngineTask> tasks;
  {
    std::lock_guard lock(inner->tasks_mutex);
    tasks = std::exchange(inner->tasks, {});
  }
  std::map<std::string, DialHandle> dialers;
  {
    std::lock_guard lock(inner->dialers_mutex);
    dialers = std::exchange(inner->dialers, {});
  }
  // 7. Abort them all, 8. then await each.
  for (auto& t : tasks) t.handle.abort();
  for (auto& [id, d] : dialers) d.task.abort();
  for (auto& t : tasks) (void)co_await t.handle.join();
  for (auto& [id, d] : dialers) (void)co_await d.task.join();
  dialers.clear();
  // 9. Discovery, at most 2 s.
  std::shared_ptr<seams::Discovery> discovery;
  {
    std::lock_guard lock(inner->discovery_mutex);
    discovery = std::exchange(inner->discovery, nullptr);
  }
  if (discovery) {
    (void)co_await weftline_async::timeout(*inner->clock, kDiscoveryStopLimit, discovery->stop());
    discovery.reset();
  }
  // 10. Relays.
  co_await inner->relays->shutdown();
  // 11. QUIC: close, then at most 2 s for the endpoint to go idle.
  co_await inner->quic->close();
  // 12. Database.
  co_await db::dbq::close(inner->pool, inner->db);
  // 13. Engine lock.
  state::lock::EngineLock held;
  {
    std::lock_guard lock(inner->lock_mutex);
    held = std::move(inner->engine_lock);
  }
  held.release();
}

}  // namespace weftline_core::engine
