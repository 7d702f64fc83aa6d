// The sender's upkeep: sessions coming and going, the resync plan of a new session, recovery at
// engine start, retention and the periodic poll of unanswered offers and back-offs.
#include "weftline_core/transfer/sender.hpp"

#include <algorithm>
#include <tuple>

#include "transfer/sender_private.hpp"

namespace weftline_core::transfer::sender {

// Keeps sessions, rows and entries in memory in step as connections change and time passes. A lost
// session pauses its transfers on the wire; resync_plan offers paused work again on a new one, and
// on_resynced must follow it, since it hands out what the plan left in pending_ before it pumps
// the queue. recover settles the rows left by an earlier run. poll deals with unanswered offers
// and ended back-offs, and retention expires and prunes rows.
void Sender::on_session_up(std::string_view peer, std::uint64_t session, SessionLimits limits) {
  auto& list = sessions_[std::string(peer)];
  std::erase_if(list, [&](const auto& e) { return e.first == session; });
  list.emplace_back(session, limits);
}

TResult<void> Sender::on_session_down(std::string_view peer, std::uint64_t session,
                                      const std::vector<TransferIdBytes>& tids) {
  if (auto it = sessions_.find(peer); it != sessions_.end()) {
    std::erase_if(it->second, [&](const auto& e) { return e.first == session; });
    if (it->second.empty()) sessions_.erase(it);
  }
  // These errors wait for a stream of the lost session to be recorded, so they go with it.
  std::erase_if(early_errors_, [session](const auto& e) { return e.first.session == session; });
  for (const auto& tid : tids) {
    drop_active(tid);
    TRY(r, row(tid));
    if (!r) continue;
    // A transfer that was cancelled or finished in the meantime keeps its state.
    if (on_the_wire(r->state)) {
      r->state = OutState::Paused;
      TRY_VOID(save(*r));
    }
    // Left in offered, the transfer would count as unanswered and a probing queue would allow no
    // further offer.
    if (auto q = queues_.find(r->peer_id); q != queues_.end()) q->second.offered.erase(tid);
  }
  return {};
}

TResult<ResyncPlan> Sender::resync_plan(Instant now, std::string_view peer, const std::set<TransferIdBytes>& known) {
  last_now_ = now;
  const std::int64_t now_ms = shared_.now_ms();
  reset_backoff(peer);
  const auto lim = session_limits_of(peer);
  const std::uint64_t slots = lim ? lim->max_streams : 4;
  std::uint64_t busy = 0;
  for (const auto& [tid, a] : active_) busy += a.peer == peer ? 1 : 0;
  std::uint64_t free = sat_sub(slots, busy);
  // Keeps the subtraction from overflowing below INT64_MIN when the window is larger than the
  // clock value allows.
  const std::int64_t since = now_ms < INT64_MIN + lim_.resync_cancel_ms ? INT64_MIN : now_ms - lim_.resync_cancel_ms;
  TRY(list, shared_.with_db([&](rows::Conn& c) { return rows::outgoing_resync_for_peer(c, peer, since); }));
  ResyncPlan plan;
  Out produced;
  for (auto& r : list) {
    if (r.state == OutState::Cancelled) {
      // A recent cancel is repeated, so a peer that was away when it was made still hears of it.
      if (now_ms - r.updated_at <= lim_.resync_cancel_ms) {
        plan.cancels.push_back(msg::TransferCancel{r.transfer_id, r.reason_code.value_or(kCancelled), std::nullopt});
      }
      continue;
    }
    if (r.sender_paused || known.contains(r.transfer_id) || active_.contains(r.transfer_id) || free == 0) continue;
    replaced_.erase(r.transfer_id);
    // Cancels join the plan at once; events and added files collect in `produced` and wait in
    // pending_ for on_resynced.
    TRY(ok, revalidate(r, produced, &plan.cancels));
    if (!ok || !r.file_hash) continue;
    r.state = OutState::Offered;
    TRY_VOID(save(r));
    Active a;
    a.peer = r.peer_id;
    a.offered_at = now;
    a.seq = offer_seq_++;
    active_[r.transfer_id] = std::move(a);
    plan.offers.push_back(
        msg::TransferOpen{r.transfer_id, r.file_name, r.file_size, *r.file_hash, r.chunk_size, true, std::nullopt});
    --free;
  }
  pending_.merge(std::move(produced));
  return plan;
}

TResult<Out> Sender::on_resynced(Instant now, std::string_view peer) {
  last_now_ = now;
  Out out = std::move(pending_);
  // A moved-from Out may still hold contents, so it is replaced; the same results must not be
  // handed out twice.
  pending_ = Out{};
  TRY_VOID(pump(now, peer, false, out));
  return out;
}

TResult<Out> Sender::recover() {
  TRY(list, shared_.with_db([](rows::Conn& c) { return rows::outgoing_all(c); }));
  Out out;
  for (auto& r : list) {
    // With volatile sources even a hashing row is paused, and no hash job is started for it.
    if (volatile_sources_) {
      if (is_open(r.state) && r.state != OutState::Paused) {
        r.state = OutState::Paused;
        TRY_VOID(save(r));
      }
      continue;
    }
    if (r.state == OutState::Hashing) {
      // The job carries no progress, so hashing begins again at the first byte.
      out.hashes.push_back(HashJob{r.source_path, source_root_, shared_.fs, r.transfer_id});
    } else if (on_the_wire(r.state)) {
      r.state = OutState::Paused;
      TRY_VOID(save(r));
    }
  }
  return out;
}

TResult<void> Sender::retention() {
  const std::int64_t now_ms = shared_.now_ms();
  TRY(list, shared_.with_db([](rows::Conn& c) { return rows::outgoing_all(c); }));
  for (auto& r : list) {
    if (active_.contains(r.transfer_id) || r.expires_at > now_ms) continue;
    // Expiry takes two stages. An open row becomes Failed, and save gives it a new expiry; a row
    // that is already terminal is deleted.
    if (is_open(r.state)) {
      r.state = OutState::Failed;
      r.reason_code = kExpired;
      TRY_VOID(save(r));
    } else {
      TRY_VOID(delete_row(r.transfer_id));
    }
  }
  // The pass above changed states and deleted rows, so they are read again. The groups below point
  // into this list, which must stay unchanged until pruning is done.
  TRY(again, shared_.with_db([](rows::Conn& c) { return rows::outgoing_all(c); }));
  std::map<std::string, std::vector<const Outgoing*>> completed;
  std::map<std::string, std::vector<const Outgoing*>> failed;
  for (const auto& r : again) {
    if (r.state == OutState::Completed) completed[r.peer_id].push_back(&r);
    if (r.state == OutState::Cancelled || r.state == OutState::Failed) failed[r.peer_id].push_back(&r);
  }
  auto prune = [&](std::map<std::string, std::vector<const Outgoing*>>& groups, std::uint64_t keep) -> TResult<void> {
    for (auto& [peer, g] : groups) {
      if (g.size() <= keep) continue;
      std::sort(g.begin(), g.end(), [](const Outgoing* a, const Outgoing* b) {
        return std::tie(a->updated_at, a->transfer_id) < std::tie(b->updated_at, b->transfer_id);
      });
      // The oldest are in front: 12 rows with a keep of 10 lose the first two. Smaller groups were
      // skipped, so the subtraction cannot wrap.
      for (std::size_t i = 0; i < g.size() - keep; ++i) TRY_VOID(delete_row(g[i]->transfer_id));
    }
    return {};
  };
  TRY_VOID(prune(completed, lim_.keep_completed));
  TRY_VOID(prune(failed, lim_.keep_failed));
  return {};
}

TResult<Out> Sender::poll(Instant now) {
  last_now_ = now;
  Out out;
  // Collected first, because pump changes active_ through offer, which must not happen during the
  // loop over it.
  std::vector<std::tuple<TransferIdBytes, std::string, std::uint64_t>> stale;
  for (const auto& [tid, a] : active_) {
    if (!a.binding && now - a.offered_at >= lim_.offer_timeout) stale.emplace_back(tid, a.peer, a.seq);
  }
  for (const auto& [tid, peer, seq] : stale) {
    TRY_VOID(open_failed(tid, seq, false));
    TRY_VOID(pump(now, peer, false, out));
  }
  forget_early_errors();
  std::vector<std::string> due;
  for (auto& [peer, q] : queues_) {
    if (q.not_before && *q.not_before <= now) due.push_back(peer);
  }
  for (const auto& peer : due) {
    // idle looks at whether a time is set, not at whether it has passed, so it is cleared here.
    // The back-off length stays, and the next escalation doubles it.
    queues_[peer].not_before.reset();
    TRY_VOID(pump(now, peer, false, out));
  }
  return out;
}

bool Sender::idle() const {
  return active_.empty() && early_errors_.empty() &&
         std::none_of(queues_.begin(), queues_.end(), [](const auto& q) { return q.second.not_before.has_value(); });
}

}  // namespace weftline_core::transfer::sender
