// The sender's control: the receiver's answers (acknowledgements, done, ready, pause, cancel,
// stream errors), an offer that could not be opened, status, and the local user's pause, resume
// and cancel.
#include "weftline_core/transfer/sender.hpp"

#include <algorithm>

#include "transfer/sender_private.hpp"

namespace weftline_core::transfer::sender {

namespace {

// Turns the receiver's answers, stream failures and the local user's requests into changes of the
// transfer's stored row, and returns the resulting messages and events in an Out. The usual order
// in a handler is to load the row and check its peer, release the in-memory entry and the offer,
// save the new state, then call pump for that peer. active_ holds the transfers in flight,
// by_stream_ maps a stream to its transfer, and queues_ keeps each peer's offers and backoff. The
// first offset that on_ack accepts is what opens a transfer for data.
constexpr std::array<std::uint8_t, 10> kStatusCodes{8, 12, 9, 1, 10, 3, 11, 5, 6, 7};

}  // namespace

// Without an offset the answer means the offer awaits a decision; with one, it either starts the
// data at that offset or moves the window forward. Branches that drop the active entry return at
// once, because `it` and `a` must not be used afterwards.
TResult<Out> Sender::on_ack(Instant now, std::string_view peer, StreamRoute stream, const TransferIdBytes& tid,
                            std::optional<std::uint64_t> offset) {
  last_now_ = now;
  Out out;
  bind_stream(stream, tid, peer);
  // An answer counts only if the stream now belongs to this transfer, so one on a stream held by
  // another transfer is ignored.
  if (auto m = by_stream_.find(stream); m == by_stream_.end() || m->second != tid) return out;
  TRY(found, row(tid));
  if (!found || found->peer_id != peer) return out;
  Outgoing r = std::move(*found);
  auto it = active_.find(tid);
  const bool first_answer = it != active_.end() && !it->second.answered;
  if (first_answer) TRY_VOID(shared_.crash_at(model::CrashPoint::AfterOpenSent));
  // Only an answer to the current offer proves that the peer responds again, so only then are the
  // probe and the backoff cleared.
  if (take_offered(peer, tid) == Taken::Current) {
    PeerQueue& q = queues_[std::string(peer)];
    q.probing = false;
    q.not_before.reset();
    q.backoff.reset();
  }
  // The transfer leaves active_ while the receiver decides, and on_ready later moves it on from
  // PendingAccept.
  if (!offset) {
    drop_active(tid);
    r.state = OutState::PendingAccept;
    TRY_VOID(save(r));
    TRY_VOID(pump(now, peer, false, out));
    return out;
  }
  const auto lim = session_limits_of(peer);
  if (!lim) return out;
  const std::uint64_t o = *offset;
  // At least 1, so that the alignment test below cannot divide by zero.
  const std::uint64_t cs = std::max<std::uint32_t>(r.chunk_size, 1);
  if (o > r.file_size) {
    if (it != active_.end()) out.closes.push_back(model::SessionClose{stream.session, kProtocol});
    return out;
  }
  // With a file of 2500 bytes and chunks of 1000, the offsets 0, 1000, 2000 and 2500 are aligned
  // and 1500 is not.
  const bool aligned = o == r.file_size || o % cs == 0;
  // A missing source pauses the transfer instead of cancelling it, since attach_source can give
  // the row a source again.
  if (r.file_size > 0 && aligned && first_answer && source_unavailable(r)) {
    drop_active(tid);
    r.state = OutState::Paused;
    TRY_VOID(save(r));
    out.reply(stream.session, stream.stream, true, msg::TransferPause{tid});
    TRY_VOID(pump(now, peer, false, out));
    return out;
  }
  if (it == active_.end()) return out;
  Active& a = it->second;
  // The first answer may name any aligned offset, which is how a transfer resumes. Later ones must
  // lie between what was already acknowledged and what was sent: with acked 1000 and sent 3000,
  // both 0 and 4000 close the session.
  if (!aligned || (a.answered && (o < a.acked || o > a.sent))) {
    out.closes.push_back(model::SessionClose{stream.session, kProtocol});
    return out;
  }
  if (!a.answered) {
    std::shared_ptr<fs::FsFile> handle;
    // The check also fills the handle that begin_data reads from. An empty file skips it and keeps
    // a null handle, as there is nothing to read.
    if (r.file_size > 0 && !source_matches(r, &handle)) {
      drop_active(tid);
      r.state = OutState::Cancelled;
      r.reason_code = kSourceChanged;
      TRY_VOID(save(r));
      out.cancel_on(stream.session, stream.stream, tid, kSourceChanged);
      out.events.emplace_back(model::event::Cancelled{r.peer_id, tid, kSourceChanged});
      if (shared_.fs->open_source(source_root_, r.source_path)) {
        // The changed file goes out as a new transfer with its own id and hash. If adding it
        // fails, the cancellation still stands.
        if (auto added = add_file(peer, r.source_path)) out.merge(std::move(added->second));
      }
      reset_backoff(peer);
      TRY_VOID(pump(now, peer, false, out));
      return out;
    }
    // From here ready_to_send lists the transfer, and reading starts at the receiver's offset, not
    // at the beginning of the file.
    a.answered = true;
    a.sent = o;
    a.window = lim->window;
    a.source = std::move(handle);
  }
  a.acked = o;
  r.acked_offset = o;
  bool newly_complete = false;
  // Progress within a running transfer is the receiver's to keep: after a power failure the
  // receiver answers the resumed offer with its own durable offset, so this commit need not wait
  // for the disk. Every change of state still does.
  const bool progress_only = !first_answer && r.state == OutState::Sending && o != r.file_size;
  if (o == r.file_size) {
    r.state = OutState::AwaitingVerify;
    // A repeated acknowledgement of the full size finds complete already set, so TransferDone is
    // not sent twice. An empty file gets here with its first answer, at offset 0.
    newly_complete = !a.complete;
    a.complete = true;
  } else {
    r.state = OutState::Sending;
  }
  TRY_VOID(save(r, progress_only ? Durable::No : Durable::Yes));
  // The message follows the save, so the receiver is not told the data is done before
  // AwaitingVerify is stored.
  if (newly_complete) {
    TRY_VOID(shared_.crash_at(model::CrashPoint::BeforeFin));
    out.reply(stream.session, stream.stream, false, msg::TransferDone{tid});
  }
  if (first_answer) {
    reset_backoff(peer);
    TRY_VOID(pump(now, peer, false, out));
  }
  return out;
}

// Completed and Failed rows are left alone, so a repeated message raises no second Delivered
// event.
TResult<Out> Sender::on_fin(Instant now, std::string_view peer, const TransferIdBytes& tid) {
  last_now_ = now;
  Out out;
  TRY(r, row(tid));
  if (!r || r->peer_id != peer || r->state == OutState::Completed || r->state == OutState::Failed) return out;
  drop_active(tid);
  take_offered(peer, tid);
  r->state = OutState::Completed;
  r->reason_code.reset();
  r->acked_offset = r->file_size;
  TRY_VOID(save(*r));
  out.events.emplace_back(model::event::Delivered{r->peer_id, tid});
  reset_backoff(peer);
  TRY_VOID(pump(now, peer, false, out));
  return out;
}

// Clears the receiver's pause and lets the transfer be offered again; a transfer already active or
// completed needs nothing.
TResult<Out> Sender::on_ready(Instant now, std::string_view peer, const TransferIdBytes& tid) {
  last_now_ = now;
  Out out;
  TRY(r, row(tid));
  if (!r || r->peer_id != peer) return out;
  // The receiver still waits for a transfer that ended here, so it is told the stored reason, or
  // kCancelled if the row has none.
  if (r->state == OutState::Cancelled || r->state == OutState::Failed) {
    out.control(peer, msg::TransferCancel{tid, r->reason_code.value_or(kCancelled), std::nullopt});
    return out;
  }
  if (r->state == OutState::Completed || active_.contains(tid)) return out;
  r->receiver_paused = false;
  if (r->state == OutState::PendingAccept) r->state = OutState::Paused;
  TRY_VOID(save(*r));
  reset_backoff(peer);
  TRY_VOID(pump(now, peer, false, out));
  return out;
}

// Sets receiver_paused, which is separate from sender_paused: on_ready clears this one and
// user_resume the other, so neither side lifts the other's pause.
TResult<Out> Sender::on_pause(Instant now, std::string_view peer, std::optional<StreamRoute> stream,
                              const TransferIdBytes& tid) {
  last_now_ = now;
  Out out;
  if (stream) bind_stream(*stream, tid, peer);
  TRY(r, row(tid));
  if (!r || r->peer_id != peer || model::is_terminal(r->state)) return out;
  drop_active(tid);
  take_offered(peer, tid);
  r->receiver_paused = true;
  r->state = OutState::Paused;
  TRY_VOID(save(*r));
  TRY_VOID(pump(now, peer, false, out));
  return out;
}

// The code decides between trying again (kNotFound, kQuota) and ending the transfer for good.
TResult<Out> Sender::on_cancel(Instant now, std::string_view peer, std::optional<StreamRoute> stream,
                               const TransferIdBytes& tid, std::uint32_t code) {
  last_now_ = now;
  Out out;
  if (stream) bind_stream(*stream, tid, peer);
  TRY(r, row(tid));
  if (!r || r->peer_id != peer || model::is_terminal(r->state)) return out;
  drop_active(tid);
  const Taken taken = take_offered(peer, tid);
  // The receiver does not know the transfer, so progress goes back to 0 and the row is queued from
  // the start.
  if (code == kNotFound) {
    r->state = OutState::Queued;
    r->acked_offset = 0;
    TRY_VOID(save(*r));
    reset_backoff(peer);
    TRY_VOID(pump(now, peer, false, out));
    return out;
  }
  // The acknowledged offset is kept, and the peer is backed off without a pump so that the same
  // refusal is not provoked at once.
  if (code == kQuota) {
    r->state = OutState::Queued;
    TRY_VOID(save(*r));
    back_off(peer, now, taken != Taken::Older);
    return out;
  }
  // The two retry codes have returned by now; of the rest, these four end as Cancelled and any
  // other as Failed.
  const bool cancelled = code == 204 || code == 205 || code == 300 || code == 303;
  r->state = cancelled ? OutState::Cancelled : OutState::Failed;
  r->reason_code = code;
  TRY_VOID(save(*r));
  if (cancelled) {
    out.events.emplace_back(model::event::Cancelled{r->peer_id, tid, code});
  } else {
    out.events.emplace_back(model::event::Failed{r->peer_id, tid, code, true});
  }
  reset_backoff(peer);
  TRY_VOID(pump(now, peer, false, out));
  return out;
}

// An error can arrive before its stream is recorded, so one for an unknown stream is kept rather
// than lost.
TResult<Out> Sender::on_stream_error(Instant now, std::string_view peer, StreamRoute stream, std::uint32_t code) {
  last_now_ = now;
  if (by_stream_.contains(stream)) {
    TRY_VOID(stream_failed(now, peer, stream, code));
  } else {
    keep_early_error(now, peer, stream, code);
  }
  return Out{};
}

TResult<void> Sender::stream_failed(Instant now, std::string_view peer, StreamRoute stream, std::uint32_t code) {
  auto m = by_stream_.find(stream);
  if (m == by_stream_.end()) return {};
  // Copied, because erasing the map entry below would leave a reference dangling.
  const TransferIdBytes tid = m->second;
  // Only this stream is given up and the transfer goes on. The binding is cleared only if it still
  // names this stream, as a newer one may have taken its place.
  if (code == kSuperseded) {
    by_stream_.erase(m);
    if (auto it = active_.find(tid); it != active_.end() && it->second.binding == stream) it->second.binding.reset();
    return {};
  }
  // Must be read before take_offered removes the offer. An offer still listed was never answered
  // and returns to Queued; an answered transfer becomes Paused.
  bool still_offered = false;
  if (auto q = queues_.find(peer); q != queues_.end()) still_offered = q->second.offered.contains(tid);
  drop_active(tid);
  const Taken taken = take_offered(peer, tid);
  TRY(r, row(tid));
  if (r && is_open(r->state)) {
    r->state = still_offered ? OutState::Queued : OutState::Paused;
    TRY_VOID(save(*r));
  }
  back_off(peer, now, taken != Taken::Older);
  return {};
}

void Sender::keep_early_error(Instant now, std::string_view peer, StreamRoute stream, std::uint32_t code) {
  // At most one kept error per offer waiting for its stream (the earliest gives way): a peer
  // naming streams that no open made keeps little, and only until those offers are recorded.
  const std::size_t waiting = offers_waiting(peer);
  // The loop below relies on this: with waiting at 0, its exit test could never hold and it would
  // erase the end iterator.
  if (waiting == 0) return;
  for (;;) {
    auto earliest = early_errors_.end();
    std::size_t kept = 0;
    for (auto it = early_errors_.begin(); it != early_errors_.end(); ++it) {
      if (it->second.peer != peer) continue;
      ++kept;
      if (earliest == early_errors_.end() || it->second.at < earliest->second.at) earliest = it;
    }
    // With two offers waiting and two errors kept, the earliest is erased, one remains, and the
    // new error makes two again.
    if (kept < waiting) break;
    early_errors_.erase(earliest);
  }
  early_errors_[stream] = EarlyError{std::string(peer), code, now};
}

std::size_t Sender::offers_waiting(std::string_view peer) const {
  return static_cast<std::size_t>(std::count_if(
      active_.begin(), active_.end(), [&](const auto& a) { return a.second.peer == peer && !a.second.binding; }));
}

// Run when an offer stops waiting; a peer with another unbound offer keeps its errors, since one
// may belong to that offer.
void Sender::forget_early_errors() {
  std::erase_if(early_errors_, [&](const auto& e) { return offers_waiting(e.second.peer) == 0; });
}

// Undoes an offer whose stream could not be opened, without backing off the peer.
TResult<void> Sender::open_failed(const TransferIdBytes& tid, std::uint64_t seq, bool ignore) {
  if (ignore) return {};
  // A different seq means a later attempt has replaced the one that failed, and that attempt must
  // not be dropped.
  if (auto it = active_.find(tid); it != active_.end() && it->second.seq != seq) return {};
  drop_active(tid);
  TRY(r, row(tid));
  if (!r) return {};
  auto q = queues_.find(r->peer_id);
  const bool listed = q != queues_.end() && q->second.offered.contains(tid);
  if (r->state == OutState::Offered) {
    // Only a listed offer without progress returns to the queue; a row with an acknowledged offset
    // becomes Paused and so keeps its place.
    r->state = r->acked_offset == 0 && listed ? OutState::Queued : OutState::Paused;
    TRY_VOID(save(*r));
  }
  if (q != queues_.end()) q->second.offered.erase(tid);
  forget_early_errors();
  return {};
}

// An unknown transfer and one of another peer get the same empty answer, so a peer learns nothing
// about transfers that are not its own.
TResult<Status> Sender::status(std::string_view peer, const TransferIdBytes& tid) {
  TRY(r, row(tid));
  if (!r || r->peer_id != peer) return Status{};
  // The table is indexed by the numeric value of OutState, so value 1 gives 12. Reordering or
  // adding states means changing the table too; at() throws beyond its end.
  return Status{kStatusCodes.at(static_cast<std::size_t>(r->state)), r->acked_offset};
}

// ---------------------------------------------------------------- the local user

TResult<Out> Sender::user_pause(Instant now, const TransferIdBytes& tid) {
  last_now_ = now;
  TRY(r, row(tid));
  if (!r) return std::unexpected(TransferError::not_found());
  if (model::is_terminal(r->state)) return std::unexpected(TransferError::not_allowed("already finished"));
  std::optional<StreamRoute> bound;
  // Taken before drop_active, after which the stream to answer on is no longer known.
  if (auto it = active_.find(tid); it != active_.end()) bound = it->second.binding;
  drop_active(tid);
  take_offered(r->peer_id, tid);
  r->sender_paused = true;
  // A state that is not on the wire stays as it is, and sender_paused alone marks the pause.
  if (on_the_wire(r->state)) r->state = OutState::Paused;
  TRY_VOID(save(*r));
  Out out;
  if (bound) {
    out.reply(bound->session, bound->stream, true, msg::TransferPause{tid});
  } else if (r->state == OutState::PendingAccept || r->state == OutState::Paused) {
    out.control(r->peer_id, msg::TransferPause{tid});
  }
  TRY_VOID(pump(now, r->peer_id, false, out));
  return out;
}

// Lifts only the local pause: receiver_paused stays as it is, and the state is left to pump.
TResult<Out> Sender::user_resume(Instant now, const TransferIdBytes& tid) {
  last_now_ = now;
  TRY(r, row(tid));
  if (!r) return std::unexpected(TransferError::not_found());
  if (!r->sender_paused) return std::unexpected(TransferError::not_allowed("not paused by the sender"));
  r->sender_paused = false;
  TRY_VOID(save(*r));
  if (r->state == OutState::Queued) reset_backoff(r->peer_id);
  Out out;
  TRY_VOID(pump(now, r->peer_id, true, out));
  return out;
}

// Unlike a pause, a cancel is announced in every open state, on the bound stream if there is one
// and otherwise over the control path.
TResult<Out> Sender::user_cancel(Instant now, const TransferIdBytes& tid) {
  last_now_ = now;
  TRY(r, row(tid));
  if (!r) return std::unexpected(TransferError::not_found());
  if (model::is_terminal(r->state)) return std::unexpected(TransferError::not_allowed("already finished"));
  std::optional<StreamRoute> bound;
  if (auto it = active_.find(tid); it != active_.end()) bound = it->second.binding;
  drop_active(tid);
  take_offered(r->peer_id, tid);
  r->state = OutState::Cancelled;
  r->reason_code = kCancelled;
  TRY_VOID(save(*r));
  Out out;
  if (bound) {
    out.cancel_on(bound->session, bound->stream, tid, kCancelled);
  } else {
    out.control(r->peer_id, msg::TransferCancel{tid, kCancelled, std::nullopt});
  }
  reset_backoff(r->peer_id);
  TRY_VOID(pump(now, r->peer_id, false, out));
  return out;
}

}  // namespace weftline_core::transfer::sender
