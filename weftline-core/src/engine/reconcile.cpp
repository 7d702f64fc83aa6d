#include "weftline_core/engine/reconcile.hpp"

#include "weftline_async/join_set.hpp"
#include "weftline_async/select.hpp"
#include "weftline_protocol/secret.hpp"

#include <algorithm>

#include "text_util.hpp"

namespace weftline_core::engine::reconcile {

namespace ipc = weftline_protocol::ipc;
using transfer::model::InState;
using transfer::model::OutState;

namespace {

std::uint64_t non_negative(std::int64_t t) { return t < 0 ? 0 : static_cast<std::uint64_t>(t); }

// The fields both directions fill alike.
template <class Row>
TransferInfo common(const Row& row, ipc::Direction direction) {
  TransferInfo info;
  info.transfer_id = ipc::TransferId{row.transfer_id};
  info.direction = direction;
  info.peer_id = ipc::PeerId{detail::lossy_utf8(row.peer_id)};
  info.file_name = detail::lossy_utf8(row.file_name);
  info.file_size = row.file_size;
  info.reason = row.reason_code;
  info.created_at = non_negative(row.created_at);
  info.updated_at = non_negative(row.updated_at);
  info.expires_at = non_negative(row.expires_at);
  return info;
}

// The shown path of a received file outside the native kind: below the incoming folder, or
// only its last component.
std::string shown_path(const std::filesystem::path& final_path, const std::filesystem::path& incoming_dir) {
  const auto rel = final_path.lexically_relative(incoming_dir);
  if (!rel.empty() && *rel.begin() != ".." && !rel.is_absolute() && rel != ".") return detail::lossy_path(rel);
  return detail::lossy_path(final_path.filename());
}

}  // namespace

TransferState state_code(InState s) noexcept {
  switch (s) {
    case InState::PendingAccept: return TransferState::PendingAccept;
    case InState::Receiving: return TransferState::Receiving;
    case InState::Paused: return TransferState::Paused;
    case InState::Verifying: return TransferState::Verifying;
    case InState::Completed: return TransferState::Completed;
    case InState::Cancelled: return TransferState::Cancelled;
    case InState::Failed: return TransferState::Failed;
  }
  return TransferState::Unknown;
}

TransferState state_code(OutState s) noexcept {
  switch (s) {
    case OutState::Hashing: return TransferState::Hashing;
    case OutState::Queued: return TransferState::Queued;
    case OutState::Offered: return TransferState::Offered;
    case OutState::PendingAccept: return TransferState::PendingAccept;
    case OutState::Sending: return TransferState::Sending;
    case OutState::Paused: return TransferState::Paused;
    case OutState::AwaitingVerify: return TransferState::AwaitingVerify;
    case OutState::Completed: return TransferState::Completed;
    case OutState::Cancelled: return TransferState::Cancelled;
    case OutState::Failed: return TransferState::Failed;
  }
  return TransferState::Unknown;
}

TransferInfo incoming_info_of(const transfer::model::Incoming& row, const IncomingView& view) {
  TransferInfo info = common(row, ipc::Direction::Incoming);
  info.offset = row.received_offset;
  info.state = state_code(row.state);
  if (row.state == InState::Completed && row.final_path) {
    info.path = view.kind == EngineKind::Native ? detail::lossy_path(*row.final_path)
                                                : shown_path(*row.final_path, view.incoming_dir);
  }
  info.sender_paused = row.sender_paused;
  info.receiver_paused = row.receiver_pause.has_value();
  if (row.receiver_pause)
    info.receiver_pause_reason = *row.receiver_pause == transfer::model::PauseReason::User
                                     ? ipc::ReceiverPauseReason::User
                                     : ipc::ReceiverPauseReason::Space;
  return info;
}

TransferInfo outgoing_info_of(const transfer::model::Outgoing& row, const OutgoingView& view) {
  TransferInfo info = common(row, ipc::Direction::Outgoing);
  info.offset = row.acked_offset;
  info.state = state_code(row.state);
  info.path = detail::lossy_path(row.source_path);
  info.sender_paused = row.sender_paused;
  info.receiver_paused = row.receiver_paused;
  if (view.kind == EngineKind::Browser) {
    if (row.sender_paused) info.sender_pause_reason = ipc::SenderPauseReason::User;
    if (!transfer::model::is_terminal(row.state) && view.source_available && !view.source_available(row.source_path)) {
      info.sender_paused = true;
      info.sender_pause_reason = ipc::SenderPauseReason::SourceUnavailable;
    }
  }
  return info;
}

bool list_order(const TransferInfo& a, const TransferInfo& b) noexcept {
  if (a.created_at != b.created_at) return a.created_at < b.created_at;
  if (a.direction != b.direction) return a.direction == ipc::Direction::Incoming;
  return a.transfer_id.bytes < b.transfer_id.bytes;
}

std::vector<TransferInfo> infos(const std::vector<transfer::model::Incoming>& incoming,
                                const std::vector<transfer::model::Outgoing>& outgoing, const IncomingView& in_view,
                                const OutgoingView& out_view) {
  std::vector<TransferInfo> out;
  out.reserve(incoming.size() + outgoing.size());
  for (const auto& row : incoming) out.push_back(incoming_info_of(row, in_view));
  for (const auto& row : outgoing) out.push_back(outgoing_info_of(row, out_view));
  std::stable_sort(out.begin(), out.end(), list_order);
  return out;
}

// ---- transfer events --------------------------------------------------------------------------

namespace {

bool is_final(TransferState s) noexcept {
  return s == TransferState::Completed || s == TransferState::Cancelled || s == TransferState::Failed;
}

std::uint64_t process_hash_key() {
  static const std::uint64_t key = [] {
    std::array<std::uint8_t, 8> b{};
    (void)weftline_protocol::secret::fill_random(b);
    std::uint64_t k = 0;
    for (auto x : b) k = (k << 8) | x;
    return k;
  }();
  return key;
}

// Rate in bytes per second over `elapsed`, saturating.
std::uint64_t rate_of(std::uint64_t delta, weftline_async::Clock::duration elapsed) {
  const auto ms_signed = std::chrono::duration_cast<std::chrono::milliseconds>(elapsed).count();
  std::uint64_t divisor = ms_signed <= 0 ? 1 : static_cast<std::uint64_t>(ms_signed);
  std::uint64_t scaled = 0;
  if (__builtin_mul_overflow(delta, std::uint64_t{1000}, &scaled)) scaled = UINT64_MAX;
  return scaled / divisor;
}

void publish_status(events::EventBus& bus, const TransferInfo& info) {
  using weftline_protocol::ipc::IpcEvent;
  namespace ev = weftline_protocol::ipc::events;
  if (info.direction == weftline_protocol::ipc::Direction::Incoming && info.state == TransferState::PendingAccept) {
    bus.publish_filtered(IpcEvent{ev::TransferOffer{info}}, 0, {});
  } else {
    bus.publish_filtered(IpcEvent{ev::TransferChanged{info}}, 0, {});
  }
}

void copy_compared(Seen& s, const TransferInfo& info) {
  s.sender_paused = info.sender_paused;
  s.receiver_paused = info.receiver_paused;
  s.pause_reason = info.receiver_pause_reason;
  s.reason = info.reason;
  s.state = info.state;
}

}  // namespace

Key key_of(const TransferInfo& info) {
  return Key{info.peer_id.text, info.transfer_id.bytes,
             info.direction == weftline_protocol::ipc::Direction::Incoming ? 1u : 2u};
}

std::size_t KeyHash::operator()(const Key& k) const noexcept {
  std::uint64_t h = process_hash_key() ^ 0xcbf29ce484222325ULL;
  const auto mix = [&](std::uint8_t b) { h = (h ^ b) * 0x100000001b3ULL; };
  for (char c : k.peer) mix(static_cast<std::uint8_t>(c));
  for (auto b : k.transfer) mix(b);
  mix(static_cast<std::uint8_t>(k.direction));
  return static_cast<std::size_t>(h ^ (h >> 29));
}

boost::asio::awaitable<void> reconcile_pass(std::shared_ptr<TransferReconcile> st) {
  auto locking = st->pass_lock.lock();
  auto guard = co_await std::move(locking);
  if (!st->bus->wants(4) && !st->bus->wants(5) && !st->bus->wants(6)) {
    st->seen.reset();
    st->live.clear();
    co_return;
  }
  const std::uint64_t count = st->listings->final_count();
  const bool silent = !st->seen.has_value();
  bool full = silent || count != st->mark;
  TransferListings::Listing listing = std::vector<TransferInfo>{};
  if (full) {
    auto listing_all = st->listings->all_transfer_infos();
    listing = co_await std::move(listing_all);
  } else {
    auto listing_active = st->listings->active_transfer_infos();
    listing = co_await std::move(listing_active);
    if (listing) {
      std::unordered_map<Key, bool, KeyHash> listed;
      for (const auto& info : *listing) listed.emplace(key_of(info), true);
      const bool vanished =
          std::any_of(st->live.begin(), st->live.end(), [&](const Key& k) { return !listed.contains(k); });
      if (vanished) {
        full = true;
        auto listing_all = st->listings->all_transfer_infos();
        listing = co_await std::move(listing_all);
      }
    }
  }
  if (!listing) co_return;
  const auto now = st->clock->now();
  if (!st->seen) st->seen.emplace();
  auto& seen = *st->seen;
  std::unordered_map<Key, bool, KeyHash> listed;
  for (const auto& info : *listing) {
    auto key = key_of(info);
    if (full) listed.emplace(key, true);
    auto it = seen.find(key);
    if (it == seen.end()) {
      if (!silent) publish_status(*st->bus, info);
      Seen fresh;
      fresh.progress_at = now;
      fresh.offset = fresh.published_offset = info.offset;
      copy_compared(fresh, info);
      if (!is_final(info.state)) st->live.insert(key);
      seen.emplace(std::move(key), std::move(fresh));
      continue;
    }
    auto& s = it->second;
    if (s.state != info.state || s.sender_paused != info.sender_paused || s.receiver_paused != info.receiver_paused ||
        s.pause_reason != info.receiver_pause_reason || s.reason != info.reason) {
      publish_status(*st->bus, info);
      copy_compared(s, info);
      if (is_final(s.state)) {
        st->live.erase(key);
      } else {
        st->live.insert(key);
      }
    }
    if (info.offset != s.offset) {
      const auto elapsed = now > s.progress_at ? now - s.progress_at : weftline_async::Clock::duration::zero();
      if (!is_final(info.state) && elapsed >= st->periods.progress) {
        weftline_protocol::ipc::events::TransferProgress p;
        p.transfer_id = info.transfer_id;
        p.peer_id = info.peer_id;
        p.direction = info.direction;
        p.transferred = info.offset;
        p.durable = info.offset;
        p.rate = rate_of(info.offset > s.published_offset ? info.offset - s.published_offset : 0, elapsed);
        st->bus->publish_filtered(weftline_protocol::ipc::IpcEvent{std::move(p)}, 0, {});
        s.progress_at = now;
        s.published_offset = info.offset;
      }
      s.offset = info.offset;
    }
  }
  if (full) {
    std::erase_if(seen, [&](const auto& kv) { return !listed.contains(kv.first); });
    std::erase_if(st->live, [&](const Key& k) { return !listed.contains(k); });
    st->mark = count;
  }
}

boost::asio::awaitable<void> run(std::shared_ptr<TransferReconcile> st) {
  auto stop = std::make_shared<weftline_async::Notify>();
  auto forward = [](weftline_async::WatchReceiver<bool> rx,
                    std::shared_ptr<weftline_async::Notify> n) -> boost::asio::awaitable<void> {
    for (;;) {
      const bool more = co_await rx.changed();
      if (!more) break;
      n->notify_one();
    }
    n->notify_one();
    co_return;
  };
  weftline_async::JoinSet<void> watch;
  if (st->shutdown) watch.spawn(co_await boost::asio::this_coro::executor, forward(*st->shutdown, stop));
  auto next = st->clock->now();
  for (;;) {
    auto r = co_await weftline_async::select(weftline_async::on_deadline(*st->clock, next),
                                             weftline_async::on_notify(st->wake), weftline_async::on_notify(*stop));
    if (r.index() == 2) co_return;
    if (r.index() == 0) next = std::max(next + st->periods.tick, st->clock->now());
    co_await reconcile_pass(st);
  }
}

}  // namespace weftline_core::engine::reconcile
