// The shared engine state's operations, peer publication and the discovery refresh.
#include "weftline_core/engine/inner.hpp"

#include "weftline_core/db/dbq/job.hpp"
#include "weftline_core/engine/records.hpp"

namespace weftline_core::engine {

namespace asio = boost::asio;
namespace pipc = weftline_protocol::ipc;

weftline_protocol::ipc::ClipboardStatus Inner::clipboard_status() const {
  return engine::clipboard_status(clipboard.get(), *conditions);
}

seams::SessionProfile Inner::local_info() const {
  std::lock_guard lock(display_name_mutex);
  seams::SessionProfile p;
  p.platform = platform;
  p.display_name = display_name;
  p.software = software;
  p.max_clipboard = settings->max_clipboard_size();
  p.transfers_supported = transfers_supported;
  p.resume_supported = resume_supported;
  return p;
}

std::string Inner::current_display_name() const {
  std::lock_guard lock(display_name_mutex);
  return display_name;
}

void Inner::wake_dialer(const std::string& peer) const {
  std::lock_guard lock(dialers_mutex);
  if (auto it = dialers.find(peer); it != dialers.end() && it->second.wake) it->second.wake->notify_one();
}

void Inner::wake_all_dialers() const {
  std::lock_guard lock(dialers_mutex);
  for (const auto& [id, d] : dialers)
    if (d.wake) d.wake->notify_one();
}

// Wakes dialers whose on_relay flag is set: just the one for supplied_by if given, otherwise every
// such dialer.
void Inner::wake_relay_dialers(const std::optional<std::string>& supplied_by) const {
  std::lock_guard lock(dialers_mutex);
  for (const auto& [id, d] : dialers) {
    if (supplied_by && id != *supplied_by) continue;
    if (d.wake && d.on_relay && d.on_relay->load()) d.wake->notify_one();
  }
}

void Inner::spawn(std::string name, weftline_async::TaskHandle<void> task) {
  std::lock_guard lock(tasks_mutex);
  // Finished tasks are pruned only here, so task_names can still list them until the next spawn.
  std::erase_if(tasks, [](const EngineTask& t) { return !t.handle.valid() || t.handle.is_finished(); });
  tasks.push_back(EngineTask{std::move(name), std::move(task)});
}

std::vector<std::string> Inner::task_names() const {
  std::lock_guard lock(tasks_mutex);
  std::vector<std::string> names;
  for (const auto& t : tasks) names.push_back(t.name);
  return names;
}

// Returns a copy of the shared pointer, so a caller can await on the service without holding
// discovery_mutex and the service outlives a replacement in the meantime.
std::shared_ptr<seams::Discovery> Inner::discovery_handle() const {
  std::lock_guard lock(discovery_mutex);
  return discovery;
}

pipc::PeerInfo Inner::peer_info(const db::dbq::PeerRow& row) const { return engine::peer_info(row, sessions); }

namespace {

// The job owns its peer id because it is handed to the pool and should not refer to the caller's
// string.
struct PeerJob {
  std::string peer;
  db::StateResult<std::optional<db::dbq::PeerRow>> operator()(db::StateDb& db) const { return db::dbq::peer(db, peer); }
};
struct DiscoveryPeersJob {
  db::StateResult<std::vector<db::dbq::DiscoveryPair>> operator()(db::StateDb& db) const {
    return db::dbq::discovery_peers(db);
  }
};

}  // namespace

asio::awaitable<void> Inner::publish_peer(std::shared_ptr<Inner> self, std::string peer_id) {
  // Held from the row read to the publish. Without it, two publications of one peer could overlap
  // and the older row could reach clients last.
  auto order = co_await self->publish_lock.lock();
  auto job = db::dbq::run_job(self->pool, self->db, PeerJob{peer_id});
  auto row = co_await std::move(job);
  // A failed read or a missing peer publishes nothing and leaves the published map as it was.
  if (!row || !*row) co_return;
  auto info = self->peer_info(**row);
  std::optional<pipc::PeerInfo> previous;
  {
    std::lock_guard lock(self->published_mutex);
    // The first publication inserts and leaves previous empty, so the predicate skips nobody.
    // Later ones swap in the new info and keep the old for comparison. The block ends before
    // publishing, so published_mutex is not held while the event bus takes its own lock.
    auto [it, inserted] = self->published.try_emplace(peer_id, info);
    if (!inserted) previous = std::exchange(it->second, info);
  }
  auto skip = events::peer_skip_predicate(std::move(previous), info);
  self->events->publish_filtered(pipc::IpcEvent{pipc::events::Peer{std::move(info)}}, 0, skip);
}

// The coroutine's own shared pointer keeps the engine state alive. The handle is discarded, so
// this task does not appear in task_names and its end cannot be awaited.
void Inner::spawn_publish_peer(const std::shared_ptr<Inner>& self, std::string peer_id) {
  (void)weftline_async::spawn(self->runtime, publish_peer(self, std::move(peer_id)));
}

asio::awaitable<void> Inner::refresh_discovery(std::shared_ptr<Inner> self) {
  // One refresh at a time from its read to its queued command: otherwise an older read could
  // reach the service last and a newly paired peer would go unrecognised.
  auto order = co_await self->refresh_lock.lock();
  auto job = db::dbq::run_job(self->pool, self->db, DiscoveryPeersJob{});
  auto table = co_await std::move(job);
  // A failed read leaves the service with the peers it already has, instead of replacing them with
  // an empty table.
  if (!table) co_return;
  auto discovery = self->discovery_handle();
  if (!discovery) co_return;
  co_await discovery->set_peers(std::move(*table));
}

}  // namespace weftline_core::engine
