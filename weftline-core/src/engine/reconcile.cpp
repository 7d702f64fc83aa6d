#include "weftline_core/engine/reconcile.hpp"

#include "weftline_async/join_set.hpp"
#include "weftline_async/select.hpp"
#include "weftline_protocol/secret.hpp"

#include <algorithm>
#include <cstring>

#include "detail/text_util.hpp"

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

OutgoingView outgoing_view(EngineKind kind, std::shared_ptr<transfer::fs::Fs> host_fs) {
  if (!host_fs) return {kind, {}};
  return {kind, [fs = std::move(host_fs)](const std::filesystem::path& source) {
            return fs->source_name(source).has_value();
          }};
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

// The states whose count moves with no row change to announce it.
bool data_moves(TransferState s) noexcept { return s == TransferState::Sending || s == TransferState::Receiving; }

struct HashKeys {
  std::uint64_t a = 0;
  std::uint64_t b = 0;
};

const HashKeys& process_hash_keys() {
  static const HashKeys keys = [] {
    std::array<std::uint8_t, 16> bytes{};
    (void)weftline_protocol::secret::fill_random(bytes);
    HashKeys k;
    std::memcpy(&k.a, bytes.data(), 8);
    std::memcpy(&k.b, bytes.data() + 8, 8);
    return k;
  }();
  return keys;
}

__extension__ using U128 = unsigned __int128;

// Both halves of the 128-bit product, folded.
std::uint64_t fold(std::uint64_t x, std::uint64_t y) noexcept {
  const auto p = static_cast<U128>(x) * y;
  return static_cast<std::uint64_t>(p) ^ static_cast<std::uint64_t>(p >> 64);
}

// Eight bytes at a time under the process's keys; the peer id's length and the direction go
// into the start value, so a zero-padded last word stays apart from a longer id.
std::size_t keyed_hash(std::string_view peer, const std::array<std::uint8_t, 16>& transfer,
                       std::uint64_t direction) noexcept {
  const auto& k = process_hash_keys();
  std::uint64_t h = fold(k.a ^ peer.size(), k.b ^ direction);
  const auto step = [&](std::uint64_t word) { h = fold(word ^ k.a, h ^ k.b); };
  std::size_t at = 0;
  for (; at + 8 <= peer.size(); at += 8) {
    std::uint64_t w = 0;
    std::memcpy(&w, peer.data() + at, 8);
    step(w);
  }
  if (at < peer.size()) {
    std::uint64_t w = 0;
    std::memcpy(&w, peer.data() + at, peer.size() - at);
    step(w);
  }
  std::uint64_t lo = 0;
  std::uint64_t hi = 0;
  std::memcpy(&lo, transfer.data(), 8);
  std::memcpy(&hi, transfer.data() + 8, 8);
  step(lo);
  step(hi);
  return static_cast<std::size_t>(h);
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

KeyRef key_ref(const TransferInfo& info) noexcept {
  return KeyRef{info.peer_id.text, &info.transfer_id.bytes,
                info.direction == weftline_protocol::ipc::Direction::Incoming ? 1u : 2u};
}

std::size_t KeyHash::operator()(const Key& k) const noexcept { return keyed_hash(k.peer, k.transfer, k.direction); }
std::size_t KeyHash::operator()(const KeyRef& k) const noexcept {
  return keyed_hash(k.peer, *k.transfer, k.direction);
}

namespace {

using SeenMap = std::unordered_map<Key, Seen, KeyHash, KeyEq>;

// The entry of every listed transfer (null for one not seen yet), each marked with the
// listing's number. Gives how many of them are not final, each counted once.
std::size_t look_up(SeenMap& seen, const std::vector<TransferInfo>& listing, std::uint64_t number,
                    std::vector<Seen*>& entries) {
  entries.clear();
  entries.reserve(listing.size());
  std::size_t live = 0;
  for (const auto& info : listing) {
    auto it = seen.find(key_ref(info));
    if (it == seen.end()) {
      entries.push_back(nullptr);
      continue;
    }
    Seen& s = it->second;
    if (s.listed_in != number && !is_final(s.state)) ++live;
    s.listed_in = number;
    entries.push_back(&s);
  }
  return live;
}

// What a pass leaves the task to wait for.
enum class Next : std::uint8_t {
  Period,     // a later pass could find something that nothing announces
  RowChange,  // only what a wake-up or a row change announces
  WakeUp,     // nobody subscribed: only a wake-up (a new subscription's pass) matters
};

// One pass, with the pass lock held. `Period` when a later pass could find something that no
// wake-up announces: a transfer whose data moves (its count), any transfer that is not final
// when the listings announce no row changes (its state too may change unannounced: the
// transfer engine reports no event for most state changes), and a failed listing hides what
// changed. A transfer waiting for an absent peer, queued, offered or paused, changes only with
// its row, so it keeps nobody awake.
boost::asio::awaitable<Next> pass_locked(TransferReconcile& st) {
  if (!st.bus->wants(4) && !st.bus->wants(5) && !st.bus->wants(6)) {
    st.seen.reset();
    st.live = 0;
    co_return Next::WakeUp;
  }
  const std::uint64_t count = st.listings->final_count();
  const bool silent = !st.seen.has_value();
  bool full = silent || count != st.mark;
  std::vector<Seen*> entries;
  TransferListings::Listing listing = std::vector<TransferInfo>{};
  if (full) {
    auto listing_all = st.listings->all_transfer_infos();
    listing = co_await std::move(listing_all);
  } else {
    auto listing_active = st.listings->active_transfer_infos();
    listing = co_await std::move(listing_active);
    // Every transfer that is not final is listed, unless one vanished: then list them all.
    if (listing && look_up(*st.seen, *listing, ++st.listing_number, entries) < st.live) {
      full = true;
      auto listing_all = st.listings->all_transfer_infos();
      listing = co_await std::move(listing_all);
    }
  }
  if (!listing) co_return Next::Period;
  if (!st.seen) st.seen.emplace();
  auto& seen = *st.seen;
  const std::uint64_t number = full ? ++st.listing_number : st.listing_number;
  if (full) look_up(seen, *listing, number, entries);
  const auto now = st.clock->now();
  bool moving = false;
  for (std::size_t i = 0; i < listing->size(); ++i) {
    const auto& info = (*listing)[i];
    moving = moving || data_moves(info.state);
    Seen* entry = entries[i];
    if (!entry) {
      // Not seen before, unless the listing named it twice.
      auto [it, inserted] = seen.try_emplace(key_of(info));
      entry = &it->second;
      if (inserted) {
        if (!silent) publish_status(*st.bus, info);
        entry->progress_at = now;
        entry->offset = entry->published_offset = info.offset;
        entry->listed_in = number;
        copy_compared(*entry, info);
        if (!is_final(info.state)) ++st.live;
        continue;
      }
    }
    auto& s = *entry;
    if (s.state != info.state || s.sender_paused != info.sender_paused || s.receiver_paused != info.receiver_paused ||
        s.pause_reason != info.receiver_pause_reason || s.reason != info.reason) {
      const bool was_live = !is_final(s.state);
      publish_status(*st.bus, info);
      copy_compared(s, info);
      const bool live = !is_final(s.state);
      if (was_live && !live) --st.live;
      if (!was_live && live) ++st.live;
    }
    if (info.offset != s.offset) {
      const auto elapsed = now > s.progress_at ? now - s.progress_at : weftline_async::Clock::duration::zero();
      if (!is_final(info.state) && elapsed >= st.periods.progress) {
        weftline_protocol::ipc::events::TransferProgress p;
        p.transfer_id = info.transfer_id;
        p.peer_id = info.peer_id;
        p.direction = info.direction;
        p.transferred = info.offset;
        p.durable = info.offset;
        p.rate = rate_of(info.offset > s.published_offset ? info.offset - s.published_offset : 0, elapsed);
        st.bus->publish_filtered(weftline_protocol::ipc::IpcEvent{std::move(p)}, 0, {});
        s.progress_at = now;
        s.published_offset = info.offset;
      }
      s.offset = info.offset;
    }
  }
  if (full) {
    std::erase_if(seen, [&](const auto& kv) {
      if (kv.second.listed_in == number) return false;
      if (!is_final(kv.second.state)) --st.live;
      return true;
    });
    st.mark = count;
  }
  if (st.listings->row_changes()) co_return moving ? Next::Period : Next::RowChange;
  co_return st.live > 0 ? Next::Period : Next::WakeUp;
}

// The task's pass: what it waits for next.
boost::asio::awaitable<Next> task_pass(const std::shared_ptr<TransferReconcile>& st) {
  auto locking = st->pass_lock.lock();
  auto guard = co_await std::move(locking);
  auto passing = pass_locked(*st);
  const Next next = co_await std::move(passing);
  st->resting = next != Next::Period;
  co_return next;
}

}  // namespace

boost::asio::awaitable<void> reconcile_pass(std::shared_ptr<TransferReconcile> st) {
  auto locking = st->pass_lock.lock();
  auto guard = co_await std::move(locking);
  auto passing = pass_locked(*st);
  const Next next = co_await std::move(passing);
  // A pass of a new subscription may find transfers on the way, or waiting ones whose rows
  // the task must now watch, while the task rests: its own pass then finds how to wait.
  if (next != Next::WakeUp && st->resting) {
    st->resting = false;
    st->wake.notify_one();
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
  const auto tick = st->periods.tick;
  // A row change during the period leaves one stored notification: at most one pass more when
  // the task comes to rest.
  const auto changes = st->listings->row_changes();
  auto next = st->clock->now();  // the first tick falls at once
  Next waits = Next::Period;
  for (;;) {
    if (waits == Next::RowChange && changes) {
      // What a pass reports cannot change unless something wakes the task (a transfer event, an
      // API request, a subscription's pass that finds transfers on the way) or a row changes: a
      // timer would only wake an idle engine for nothing.
      auto r = co_await weftline_async::select(weftline_async::on_notify(st->wake), weftline_async::on_notify(*changes),
                                               weftline_async::on_notify(*stop));
      if (r.index() == 2) co_return;
    } else if (waits != Next::Period) {
      auto r = co_await weftline_async::select(weftline_async::on_notify(st->wake), weftline_async::on_notify(*stop));
      if (r.index() == 1) co_return;
    } else {
      // A tick missed while a pass ran long comes at once, and the next one a period after it:
      // missed ticks are not made up.
      const bool overdue = st->clock->now() > next;
      auto r = co_await weftline_async::select(weftline_async::on_deadline(*st->clock, next),
                                               weftline_async::on_notify(st->wake), weftline_async::on_notify(*stop));
      if (r.index() == 2) co_return;
      if (r.index() == 0) next = overdue ? st->clock->now() + tick : next + tick;
    }
    auto passing = task_pass(st);
    const Next then = co_await std::move(passing);
    // Back on the period, from this pass.
    if (waits != Next::Period && then == Next::Period) next = st->clock->now() + tick;
    waits = then;
  }
}

}  // namespace weftline_core::engine::reconcile
