// The clipboard flows: local changes going out to the peers, items kept for absent peers,
// items coming in from the hub, and private writes for pairings with their withdrawal.
#include <algorithm>

#include "clipboard/digest.hpp"
#include "weftline_async/blocking.hpp"
#include "weftline_core/clipboard/engine.hpp"

namespace weftline_core::clipboard {

namespace asio = boost::asio;
namespace msg = weftline_protocol::message;
using Inner = ClipboardEngine::Inner;

namespace {

bool listed(const PeerFilter& only, const std::string& peer) {
  return !only || std::find(only->begin(), only->end(), peer) != only->end();
}

// Every connected peer, and the targets among them (in the same order).
std::pair<std::vector<ConnectedPeer>, std::vector<ConnectedPeer>> targets_of(const ClipboardEngine& engine,
                                                                             const PeerFilter& only) {
  auto all = engine.connected();
  std::vector<ConnectedPeer> targets;
  for (const auto& p : all)
    if (listed(only, p.peer_id)) targets.push_back(p);
  return {std::move(all), std::move(targets)};
}

std::vector<std::string> ids_of(const std::vector<ConnectedPeer>& peers) {
  std::vector<std::string> ids;
  ids.reserve(peers.size());
  for (const auto& p : peers) ids.push_back(p.peer_id);
  return ids;
}

asio::awaitable<void> run_local_changes(ClipboardEngine engine, std::shared_ptr<ReportShared> shared) {
  auto& inner = *engine.inner();
  ClipboardReports reports(shared);
  for (;;) {
    auto woken = shared->observation_signal.notified();
    co_await std::move(woken);
    auto observation = reports.take_observation();
    if (!observation) continue;  // a newer report replaced an older one before it was taken
    if (!inner.runtime->clipboard_sync.load()) continue;
    if (auto size = observation->oversize()) {
      auto forget = weftline_async::spawn_blocking(inner.pool, [in = engine.inner()] { forget_applied(in->lock); });
      (void)co_await std::move(forget);
      auto eligible = engine.eligible_peers(std::nullopt);
      auto peers = co_await std::move(eligible);
      engine.notice(ClipboardEvent(event::Sent{notice_len(*size), {}, std::move(peers)}));
      continue;
    }
    SecretString text = std::move(*observation->text());
    observation.reset();
    if (engine.pending_equals(digest_of(text.view()))) continue;  // our own private write
    if (!inner.runtime->clipboard_sync.load()) continue;
    auto made = weftline_async::spawn_blocking(
        inner.pool, [in = engine.inner(), t = text.clone()]() mutable { return originate_local(in->lock, std::move(t)); });
    auto item = co_await std::move(made);
    if (!item || !*item || !**item) continue;  // an echo of an applied text, or a failure
    auto sent = engine.send_item(std::move(***item), std::nullopt, true);
    (void)co_await std::move(sent);
  }
}

asio::awaitable<void> run_status(ClipboardEngine engine, std::shared_ptr<ReportShared> shared) {
  ClipboardReports reports(shared);
  for (;;) {
    auto woken = shared->status_signal.notified();
    co_await std::move(woken);
    const auto status = reports.take_status();
    if (status == BackendStatus::None) continue;
    engine.notice(ClipboardEvent(event::BackendStatus{status == BackendStatus::Failed}));
  }
}

asio::awaitable<void> keep_timer(std::shared_ptr<Inner> inner, std::uint64_t seq) {
  auto sleep = inner->clock->sleep_for(inner->timing.keep_for);
  co_await std::move(sleep);
  std::optional<KeptItem> gone;
  std::lock_guard lock(inner->kept_mutex);
  if (inner->kept && inner->kept->seq == seq) gone.swap(inner->kept);
}

asio::awaitable<void> redeliver(ClipboardEngine engine, std::string peer, ClipboardItem item) {
  auto sent = engine.send_item(std::move(item), std::vector<std::string>{std::move(peer)}, false);
  (void)co_await std::move(sent);
}

asio::awaitable<void> notify_limit(std::shared_ptr<ClipboardHub> hub, std::uint64_t session_id) {
  auto sent = hub->send_on_session(session_id, 0, msg::Message(msg::ErrorReport{kLimitExceeded, false, std::nullopt}),
                                   false);
  (void)co_await std::move(sent);
}

asio::awaitable<void> clear_backend_if_holds(std::shared_ptr<Inner> inner, std::optional<PrivateWrite> record) {
  if (!record || !inner->backend) co_return;
  auto cleared = weftline_async::spawn_blocking(
      inner->pool, [backend = inner->backend, digest = record->digest] { clear_if_holds(*backend, digest); });
  (void)co_await std::move(cleared);
}

asio::awaitable<void> private_write_timer(std::shared_ptr<Inner> inner, std::uint64_t seq) {
  auto sleep = inner->clock->sleep_for(inner->timing.private_for);
  co_await std::move(sleep);
  std::optional<PrivateWrite> taken;
  {
    std::lock_guard lock(inner->private_mutex);
    if (inner->private_write && inner->private_write->seq == seq) taken.swap(inner->private_write);
  }
  auto cleared = clear_backend_if_holds(inner, std::move(taken));
  co_await std::move(cleared);
}

asio::awaitable<void> pairing_done_task(ClipboardEngine engine, PairingHandle handle) {
  auto withdrawn = engine.withdraw_private(handle);
  co_await std::move(withdrawn);
}

DropReason drop_reason(ReceiveOutcome outcome) {
  switch (outcome) {
    case ReceiveOutcome::Refused:
      return DropReason::Policy;
    case ReceiveOutcome::Duplicate:
      return DropReason::Duplicate;
    case ReceiveOutcome::Stale:
      return DropReason::Stale;
    case ReceiveOutcome::TooFarAhead:
      return DropReason::Drift;
    case ReceiveOutcome::TooLarge:
      return DropReason::TooLarge;
    case ReceiveOutcome::DigestMismatch:
      return DropReason::HashMismatch;
    case ReceiveOutcome::Accepted:
      break;
  }
  return DropReason::Policy;
}

}  // namespace

// ---- outgoing ----

std::vector<asio::awaitable<void>> ClipboardEngine::start_backend() const {
  std::vector<asio::awaitable<void>> tasks;
  if (!inner_->backend) return tasks;
  auto shared = std::make_shared<ReportShared>();
  tasks.push_back(run_local_changes(*this, shared));
  tasks.push_back(run_status(*this, shared));
  inner_->backend->start(ClipboardReports(shared), inner_->runtime->clipboard_sync.load());
  return tasks;
}

asio::awaitable<std::vector<std::string>> ClipboardEngine::eligible_peers(PeerFilter only) const {
  auto [all, targets] = targets_of(*this, only);
  auto ids = ids_of(targets);
  auto job = weftline_async::spawn_blocking(inner_->pool,
                                            [in = inner_, ids] { return send_flags(in->lock, ids); });
  auto flags = co_await std::move(job);
  std::vector<std::string> out;
  if (!flags || !*flags) co_return out;
  for (std::size_t i = 0; i < targets.size(); ++i)
    if ((**flags)[i] && targets[i].limits.clipboard) out.push_back(std::move(ids[i]));
  co_return out;
}

asio::awaitable<std::expected<FanOutReport, ClipboardError>> ClipboardEngine::fan_out(ClipboardItem item,
                                                                                     PeerFilter only,
                                                                                     bool keep_it) const {
  auto [all, targets] = targets_of(*this, only);
  if (keep_it) {
    auto served = ids_of(all);
    this->keep(item.clone(), only, std::set<std::string>(served.begin(), served.end()));
  }
  auto ids = ids_of(targets);
  auto job = weftline_async::spawn_blocking(inner_->pool,
                                            [in = inner_, ids] { return send_flags(in->lock, ids); });
  auto flags = co_await std::move(job);
  if (!flags) co_return std::unexpected(ClipboardLock::poisoned_error());
  if (!*flags) co_return std::unexpected(std::move(flags->error()));

  const std::uint64_t local_limit = inner_->runtime->max_clipboard_size.load();
  const std::uint64_t len = item.text.size();
  FanOutReport report;
  for (std::size_t i = 0; i < targets.size(); ++i) {
    auto& peer = ids[i];
    const auto& limits = targets[i].limits;
    if (!(**flags)[i] || !limits.clipboard) {
      report.skipped.push_back(std::move(peer));
      continue;
    }
    if (len > std::min(limits.clipboard_limit, local_limit)) {
      report.too_large.push_back(std::move(peer));
      continue;
    }
    msg::ClipboardItem wire{item.id, item.hlc, item.digest, item.text.clone()};
    auto sent = inner_->hub->send(peer, msg::Message(std::move(wire)));
    const std::uint8_t answer = co_await std::move(sent);
    if (answer == kHubSent) {
      report.sent.push_back(std::move(peer));
    } else if (answer == kHubBeyondWindow) {
      report.too_large.push_back(std::move(peer));
    } else {
      report.failed.push_back(std::move(peer));
    }
  }
  notice(ClipboardEvent(event::Sent{notice_len(len), report.sent, report.too_large}));
  co_return report;
}

asio::awaitable<std::expected<FanOutReport, ClipboardError>> ClipboardEngine::send_item(ClipboardItem item,
                                                                                       PeerFilter only,
                                                                                       bool keep_it) const {
  auto fanned = fan_out(std::move(item), std::move(only), keep_it);
  auto report = co_await std::move(fanned);
  if (report && report->sent.empty() && !report->too_large.empty()) co_return std::unexpected(ClipboardError::too_large());
  co_return report;
}

void ClipboardEngine::keep(ClipboardItem item, PeerFilter only, std::set<std::string> delivered) const {
  const auto& rt = *inner_->runtime;
  if (!rt.clipboard_sync.load() || !rt.deliver_latest_on_reconnect.load()) return;
  const std::uint64_t seq = inner_->kept_seq.fetch_add(1);
  KeptItem kept{std::move(item), std::move(only), inner_->clock->now(), std::move(delivered), seq};
  {
    std::optional<KeptItem> gone;  // the older item is wiped outside the lock
    std::lock_guard lock(inner_->kept_mutex);
    gone.swap(inner_->kept);
    inner_->kept.emplace(std::move(kept));
  }
  inner_->spawn(keep_timer(inner_, seq));
}

void ClipboardEngine::redeliver_later(std::string peer) const {
  std::optional<ClipboardItem> copy;
  {
    std::optional<KeptItem> gone;
    std::lock_guard lock(inner_->kept_mutex);
    const auto& rt = *inner_->runtime;
    if (!inner_->kept || !rt.deliver_latest_on_reconnect.load() || !rt.clipboard_sync.load()) return;
    auto& kept = *inner_->kept;
    const auto age = inner_->clock->now() - kept.kept_at;  // negative: counts as fresh
    if (std::chrono::duration_cast<std::chrono::seconds>(age) >=
        std::chrono::duration_cast<std::chrono::seconds>(inner_->timing.keep_for)) {
      gone.swap(inner_->kept);
      return;
    }
    if (kept.delivered.contains(peer) || !listed(kept.only, peer)) return;
    kept.delivered.insert(peer);
    copy.emplace(kept.item.clone());
  }
  inner_->spawn(redeliver(*this, std::move(peer), std::move(*copy)));
}

// ---- incoming ----

asio::awaitable<void> ClipboardEngine::on_hub_event(session::hub::AppEvent& ev) const {
  namespace he = session::hub::event;
  if (auto* up = std::get_if<he::SessionUp>(&ev)) {
    session_up(up->session, up->peer, up->info.limits);
    redeliver_later(up->peer);
    co_return;
  }
  if (auto* down = std::get_if<he::SessionDown>(&ev)) {
    session_down(down->session);
    co_return;
  }
  auto* in = std::get_if<he::Inbound>(&ev);
  if (in == nullptr) co_return;
  auto* wire = in->message.get<msg::ClipboardItem>();
  if (wire == nullptr) co_return;
  ClipboardItem item{std::move(wire->text), wire->id, wire->clock, wire->digest};
  if (in->note == weftline_protocol::stream::Received::Stale) co_return;
  std::optional<std::uint64_t> limit;
  {
    std::lock_guard lock(inner_->connected_mutex);
    if (auto it = inner_->connected.find(in->session); it != inner_->connected.end())
      limit = it->second.limits.clipboard_limit;
  }
  if (!limit) co_return;  // no session-up seen for it: dropped without a word
  const std::uint64_t session_id = in->session;
  const ItemId id = item.id;
  std::string from = in->peer;
  auto job = weftline_async::spawn_blocking(
      inner_->pool, [in_ = inner_, from, item = std::move(item), limit = *limit] {
        return receive_locked(in_->lock, *in_->runtime, in_->sink.get(), from, item, limit);
      });
  auto judged = co_await std::move(job);
  if (!judged || !*judged) {
    dropped(std::move(from), DropReason::Storage);
    co_return;
  }
  const auto& r = **judged;
  switch (r.outcome) {
    case ReceiveOutcome::Accepted:
      notice(ClipboardEvent(event::Received{r.applied, notice_len(r.len), id, r.last_received_at, std::move(from)}));
      break;
    case ReceiveOutcome::TooLarge:
      inner_->spawn(notify_limit(inner_->hub, session_id));
      dropped(std::move(from), DropReason::TooLarge);
      break;
    case ReceiveOutcome::DigestMismatch:
      inner_->hub->close_session(session_id, kProtocolViolation);
      dropped(std::move(from), DropReason::HashMismatch);
      break;
    default:
      dropped(std::move(from), drop_reason(r.outcome));
      break;
  }
}

// ---- private writes ----

asio::awaitable<bool> ClipboardEngine::write_private_for_pairing(SecretString text, PairingHandle handle) const {
  auto backend = inner_->backend;
  if (!backend) co_return false;
  const auto caps = backend->capabilities();
  if (!(caps.apply && caps.concealed && caps.own_writes_suppressed)) co_return false;
  auto withdrawn = withdraw_private(std::nullopt);
  co_await std::move(withdrawn);
  PrivateWrite record{digest_of(text.view()), handle, inner_->kept_seq.fetch_add(1)};
  {
    std::lock_guard lock(inner_->private_mutex);
    if (inner_->stopping.load()) co_return false;
    inner_->private_write = record;
  }
  auto job = weftline_async::spawn_blocking(
      inner_->pool, [backend, t = std::move(text)]() mutable { return write_private(*backend, std::move(t)); });
  auto written = co_await std::move(job);
  const bool ok = written && *written;
  if (!ok || inner_->stopping.load()) {
    std::lock_guard lock(inner_->private_mutex);
    if (inner_->private_write && inner_->private_write->seq == record.seq) inner_->private_write.reset();
  }
  if (!ok) co_return false;
  if (inner_->stopping.load()) {
    // The shutdown may have withdrawn before this write landed: the text must not outlive us.
    auto cleared = clear_backend_if_holds(inner_, record);
    co_await std::move(cleared);
  } else {
    inner_->spawn(private_write_timer(inner_, record.seq));
  }
  co_return true;
}

asio::awaitable<void> ClipboardEngine::withdraw_private(std::optional<PairingHandle> handle) const {
  std::optional<PrivateWrite> taken;
  {
    std::lock_guard lock(inner_->private_mutex);
    if (inner_->private_write && (!handle || inner_->private_write->handle == *handle))
      taken.swap(inner_->private_write);
  }
  auto cleared = clear_backend_if_holds(inner_, std::move(taken));
  co_await std::move(cleared);
}

void ClipboardEngine::pairing_done(PairingHandle handle) const { inner_->spawn(pairing_done_task(*this, handle)); }

asio::awaitable<void> ClipboardEngine::stop() const {
  {
    std::lock_guard lock(inner_->private_mutex);
    inner_->stopping.store(true);
  }
  auto withdrawn = withdraw_private(std::nullopt);
  co_await std::move(withdrawn);
  discard_kept();
  if (inner_->backend) {
    auto stopped = weftline_async::spawn_blocking(inner_->pool, [backend = inner_->backend] { clipboard::stop(*backend); });
    (void)co_await std::move(stopped);
  }
  std::vector<weftline_async::TaskHandle<void>> tasks;
  {
    std::lock_guard lock(inner_->tasks_mutex);
    tasks.swap(inner_->tasks);
  }
  for (auto& t : tasks) t.abort();
}

}  // namespace weftline_core::clipboard
