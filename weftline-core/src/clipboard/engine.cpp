#include "weftline_core/clipboard/engine.hpp"

#include <algorithm>

#include <boost/asio/post.hpp>

namespace weftline_core::clipboard {

std::string_view name(DropReason reason) noexcept {
  switch (reason) {
    case DropReason::Policy:
      return "Policy";
    case DropReason::Duplicate:
      return "Duplicate";
    case DropReason::Stale:
      return "Stale";
    case DropReason::Drift:
      return "Drift";
    case DropReason::TooLarge:
      return "TooLarge";
    case DropReason::HashMismatch:
      return "HashMismatch";
    case DropReason::Storage:
      return "Storage";
  }
  return "";
}

std::pair<ClipboardEngine, weftline_async::Receiver<ClipboardEvent>> ClipboardEngine::start_with(
    std::shared_ptr<ClipboardHub> hub, ClipboardCore core, std::shared_ptr<ClipboardSink> sink,
    std::shared_ptr<ClipboardBackend> backend, std::shared_ptr<ClipboardRuntime> runtime,
    boost::asio::any_io_executor pool, std::shared_ptr<weftline_async::Clock> clock,
    boost::asio::any_io_executor executor, ClipboardTiming timing) {
  auto [tx, rx] = weftline_async::unbounded_channel<ClipboardEvent>();
  if (!sink && backend) sink = std::make_shared<BackendSink>(backend, clock);
  auto inner = std::make_shared<Inner>(std::move(hub), std::move(core), std::move(tx));
  inner->sink = std::move(sink);
  inner->backend = std::move(backend);
  inner->runtime = std::move(runtime);
  inner->pool = std::move(pool);
  inner->clock = std::move(clock);
  inner->executor = std::move(executor);
  inner->timing = timing;
  return {ClipboardEngine(std::move(inner)), std::move(rx)};
}

void ClipboardEngine::set_sync(bool on) const {
  inner_->runtime->clipboard_sync.store(on);
  boost::asio::post(inner_->pool, [inner = inner_] { forget_applied(inner->lock); });
  if (!on) discard_kept();
  if (inner_->backend) inner_->backend->set_watching(on);
}

std::vector<ConnectedPeer> ClipboardEngine::connected() const {
  std::map<std::string, EffectiveLimits> by_peer;  // ordered by the peer id's bytes
  {
    std::lock_guard lock(inner_->connected_mutex);
    for (const auto& [id, entry] : inner_->connected) {
      auto [it, fresh] = by_peer.try_emplace(entry.peer_id, entry.limits);
      if (!fresh) {
        it->second.clipboard_limit = std::min(it->second.clipboard_limit, entry.limits.clipboard_limit);
        it->second.clipboard = it->second.clipboard && entry.limits.clipboard;
      }
    }
  }
  std::vector<ConnectedPeer> out;
  out.reserve(by_peer.size());
  for (auto& [peer, limits] : by_peer) out.push_back(ConnectedPeer{peer, limits});
  return out;
}

void ClipboardEngine::discard_kept() const {
  std::optional<KeptItem> gone;  // dropped (and wiped) outside the lock
  std::lock_guard lock(inner_->kept_mutex);
  gone.swap(inner_->kept);
}

void ClipboardEngine::dropped(std::string peer, DropReason reason) const {
  notice(ClipboardEvent(event::Dropped{reason, std::move(peer)}));
}

void ClipboardEngine::notice(ClipboardEvent event) const {
  if (inner_->stopping.load()) return;
  (void)inner_->events.try_send(std::move(event));
}

void ClipboardEngine::Inner::spawn(boost::asio::awaitable<void> body) {
  std::lock_guard guard(tasks_mutex);
  if (stopping.load()) return;
  std::erase_if(tasks, [](const weftline_async::TaskHandle<void>& t) { return t.is_finished(); });
  tasks.push_back(weftline_async::spawn(executor, std::move(body)));
}

boost::asio::awaitable<std::uint8_t> HubRoad::send(std::string peer_id, weftline_protocol::message::Message message) {
  return hub_.send(std::move(peer_id), std::move(message));
}

boost::asio::awaitable<std::uint8_t> HubRoad::send_on_session(std::uint64_t session_id, std::uint32_t stream,
                                                              weftline_protocol::message::Message message, bool close) {
  return hub_.send_on_session(session_id, stream, close ? 1 : 0, std::move(message));
}

void HubRoad::close_session(std::uint64_t session_id, std::uint32_t code) { hub_.close_session(session_id, code); }

bool ClipboardEngine::pending_equals(const Digest& digest) const {
  std::lock_guard lock(inner_->private_mutex);
  return inner_->private_write && inner_->private_write->digest == digest;
}

std::optional<LastReceived> ClipboardEngine::get() const {
  std::optional<LastReceived> out;
  inner_->lock.if_sound([&](ClipboardCore& core) {
    if (core.last_received) out = core.last_received->clone();
  });
  return out;
}

void ClipboardEngine::session_up(std::uint64_t session_id, std::string peer_id, EffectiveLimits limits) const {
  std::lock_guard lock(inner_->connected_mutex);
  inner_->connected.insert_or_assign(session_id, ConnectedPeer{std::move(peer_id), limits});
}

void ClipboardEngine::session_down(std::uint64_t session_id) const {
  std::lock_guard lock(inner_->connected_mutex);
  inner_->connected.erase(session_id);
}

}  // namespace weftline_core::clipboard
