// The per-peer offer queue: paused rows first, then queued ones within the free streams, each
// source checked again; the streams offers are bound to, and the queue's probing and back-off.
#include "weftline_core/transfer/sender.hpp"

#include <algorithm>

#include "transfer/sender_private.hpp"

namespace weftline_core::transfer::sender {

// Turns stored outgoing rows into offers for one peer and keeps the records in memory that go with
// them. Paused rows are offered first, as resumes, then queued ones; each passes through
// revalidate before offer saves it as Offered and enters it in active_. Streams are tied to those
// entries afterwards, so that by_stream_ and an entry's binding name each other. The queue's
// offered set, failure count and back-off decide how many queued rows may go out.
TResult<void> Sender::pump(Instant now, std::string_view peer, bool include_receiver_paused, Out& out) {
  const auto lim = session_limits_of(peer);
  if (!lim) return {};
  std::uint64_t busy = 0;
  for (const auto& [tid, a] : active_) busy += a.peer == peer ? 1 : 0;
  std::uint64_t free = sat_sub(lim->max_streams, busy);
  if (free > 0) {
    TRY(paused, shared_.with_db([&](rows::Conn& c) { return rows::outgoing_paused_for_peer(c, peer); }));
    for (auto& r : paused) {
      if (free == 0) break;
      if (r.sender_paused || (r.receiver_paused && !include_receiver_paused) || active_.contains(r.transfer_id) ||
          source_unavailable(r)) {
        continue;
      }
      replaced_.erase(r.transfer_id);
      TRY(ok, revalidate(r, out, nullptr));
      if (!ok) continue;
      TRY_VOID(offer(std::move(r), true, now, out));
      --free;
    }
  }
  PeerQueue& q = queues_[std::string(peer)];
  // The wait holds back queued rows only; the resumes above have gone out already.
  if (q.not_before && now < *q.not_before) return {};
  // A probing queue has one offer out at a time: the allowance is 1 while offered is empty and 0
  // after that. Otherwise the free streams are the bound, so 8 streams with 3 busy and 1 resumed
  // above leave 4.
  std::uint64_t allowed = q.probing ? (q.offered.empty() ? 1 : 0) : free;
  std::uint64_t n = std::min(free, allowed);
  const auto chunk = static_cast<std::uint32_t>(std::min<std::uint64_t>(lim->max_chunk(), lim_.chunk_size));
  while (n > 0) {
    // A row with an unavailable source is skipped and stays queued. A limited query could return
    // only such rows and hide the sendable ones behind them, so with volatile sources the whole
    // queue is read.
    const std::int64_t limit = volatile_sources_ ? INT64_MAX : static_cast<std::int64_t>(std::min<std::uint64_t>(n, INT64_MAX));
    TRY(queued, shared_.with_db([&](rows::Conn& c) { return rows::outgoing_queued_for_peer(c, peer, limit); }));
    bool dropped = false;
    for (auto& r : queued) {
      if (free == 0 || allowed == 0) break;
      if (source_unavailable(r)) continue;
      TRY(ok, revalidate(r, out, nullptr));
      if (!ok) {
        dropped = true;
        continue;
      }
      r.chunk_size = chunk;
      // The row is moved into offer, so its id is copied out first.
      const TransferIdBytes tid = r.transfer_id;
      TRY_VOID(offer(std::move(r), false, now, out));
      // The failure count at the time of the offer lets take_offered tell whether the queue has
      // escalated since.
      q.offered[tid] = q.failures;
      --free;
      --allowed;
    }
    // A dropped row was saved as Cancelled and used no slot, so the queue is read again to fill
    // its place. Without a drop there is nothing to refill.
    if (!dropped) break;
    n = std::min(free, allowed);
  }
  return {};
}

// True only while the source opens with the row's length and modification time. Otherwise the row
// is cancelled, and the cancel goes to `cancels` if given, else to the peer through `out`. When
// the length could still be read, add_file is called for the same path. An unavailable source
// gives false and leaves the row as it was.
TResult<bool> Sender::revalidate(Outgoing r, Out& out, std::vector<msg::TransferCancel>* cancels) {
  if (source_unavailable(r)) return false;
  auto opened = shared_.fs->open_source(source_root_, r.source_path);
  bool readable = false;
  if (opened) {
    auto len = opened->file->len();
    readable = len.has_value();
    if (len && *len == r.file_size && fs::mtime_ns(opened->file->modified()) == r.source_mtime_ns) return true;
  }
  r.state = OutState::Cancelled;
  r.reason_code = kSourceChanged;
  TRY_VOID(save(r));
  msg::TransferCancel cancel{r.transfer_id, kSourceChanged, std::nullopt};
  if (cancels) {
    cancels->push_back(cancel);
  } else {
    out.control(r.peer_id, std::move(cancel));
  }
  out.events.emplace_back(model::event::Cancelled{r.peer_id, r.transfer_id, kSourceChanged});
  replaced_.erase(r.transfer_id);
  if (readable) {
    TRY(added, add_file(r.peer_id, r.source_path));
    out.merge(std::move(added.second));
  }
  return false;
}

// The row is saved before the entry and the OfferOpen are made, so a failed save announces
// nothing. A row without a hash is left alone.
TResult<void> Sender::offer(Outgoing r, bool resume, Instant now, Out& out) {
  if (!r.file_hash) return {};
  TRY_VOID(shared_.crash_at(model::CrashPoint::BeforeOpen));
  r.state = OutState::Offered;
  if (!resume) r.acked_offset = 0;
  TRY_VOID(save(r));
  // An older entry may still hold a stream; overwriting it would leave that stream in by_stream_
  // pointing at this transfer.
  drop_active(r.transfer_id);
  Active a;
  a.peer = r.peer_id;
  a.offered_at = now;
  a.seq = offer_seq_++;
  const std::uint64_t seq = a.seq;
  active_[r.transfer_id] = std::move(a);
  out.offers.push_back(OfferOpen{
      r.peer_id,
      msg::TransferOpen{r.transfer_id, r.file_name, r.file_size, *r.file_hash, r.chunk_size, resume, std::nullopt},
      seq});
  return {};
}

// ---------------------------------------------------------------- streams and back-off

void Sender::bind_stream(StreamRoute stream, const TransferIdBytes& tid) {
  auto mapped = by_stream_.find(stream);
  if (mapped != by_stream_.end()) {
    if (mapped->second == tid) return;
    // A stream still bound to its own transfer is never taken by another one.
    auto other = active_.find(mapped->second);
    if (other != active_.end() && other->second.binding == stream) return;
  }
  auto it = active_.find(tid);
  // An entry keeps the first stream it was bound to until drop_active removes it.
  if (it == active_.end() || it->second.binding) return;
  it->second.binding = stream;
  by_stream_[stream] = tid;
}

TResult<void> Sender::record_stream(StreamRoute stream, const TransferIdBytes& tid, std::uint64_t seq) {
  // An offer that ended before its stream was recorded (a not-found cancel that offered the file
  // again at once) is not the one waiting now: its stream must not take the new offer's place.
  if (auto it = active_.find(tid); it != active_.end() && it->second.seq == seq) bind_stream(stream, tid);
  // An error may arrive before its stream is recorded. It is taken out here, so it is handled once
  // and only after the binding above.
  auto early = early_errors_.extract(stream);
  forget_early_errors();
  if (early.empty()) return {};
  const EarlyError& e = early.mapped();
  return stream_failed(e.at, e.peer, stream, e.code);
}

void Sender::bind_stream(StreamRoute stream, const TransferIdBytes& tid, std::string_view peer) {
  // Another peer's frame naming this transfer must not claim a stream for it.
  if (auto it = active_.find(tid); it != active_.end() && it->second.peer == peer) bind_stream(stream, tid);
}

// The stream's mapping goes only if it still names this transfer.
void Sender::drop_active(const TransferIdBytes& tid) {
  auto it = active_.find(tid);
  if (it == active_.end()) return;
  if (it->second.binding) {
    auto m = by_stream_.find(*it->second.binding);
    if (m != by_stream_.end() && m->second == tid) by_stream_.erase(m);
  }
  active_.erase(it);
}

// Older means that the failure count rose after the offer: two offers made at count 0, the first
// fails and raises it to 1, and the second is then Older. The entry is removed either way, so
// asking again gives Missing.
Sender::Taken Sender::take_offered(std::string_view peer, const TransferIdBytes& tid) {
  auto q = queues_.find(peer);
  if (q == queues_.end()) return Taken::Missing;
  auto it = q->second.offered.find(tid);
  if (it == q->second.offered.end()) return Taken::Missing;
  const bool current = it->second == q->second.failures;
  q->second.offered.erase(it);
  return current ? Taken::Current : Taken::Older;
}

// While a wait is running, a further call only sets probing, so failures that come together count
// once. With a first wait of 1 s and a limit of 5 s, escalating calls after each wait give 1, 2,
// 4, 5 and 5 s. Without `escalate` the present length is used again.
void Sender::back_off(std::string_view peer, Instant now, bool escalate) {
  PeerQueue& q = queues_[std::string(peer)];
  q.probing = true;
  if (q.not_before && now < *q.not_before) return;
  const std::chrono::nanoseconds first = lim_.first_backoff;
  const std::chrono::nanoseconds most = lim_.max_backoff;
  if (escalate) {
    ++q.failures;
    q.backoff = q.backoff ? std::min(*q.backoff * 2, most) : first;
  } else if (!q.backoff) {
    q.backoff = first;
  }
  q.not_before = now + *q.backoff;
}

// Probing and the failure count stay, so a queue that was probing still sends one offer at a time.
void Sender::reset_backoff(std::string_view peer) {
  PeerQueue& q = queues_[std::string(peer)];
  q.backoff.reset();
  q.not_before.reset();
}

}  // namespace weftline_core::transfer::sender
