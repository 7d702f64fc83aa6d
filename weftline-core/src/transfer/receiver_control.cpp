// The receiver's control: the local user's pause, resume and cancel, the sender's pause and
// cancel, sessions coming and going, the resync list and the periodic checkpoint poll.
#include "weftline_core/transfer/receiver.hpp"

#include "transfer/receiver_private.hpp"
#include "weftline_protocol/error.hpp"

namespace weftline_core::transfer::receiver {

// A failed checkpoint does not hold up the stop: its error is dropped, the row keeps the last
// offset recorded, and the bytes after that have to be sent again. Only a Receiving row becomes
// Paused here; a missing row or one in another state is left alone and still counts as success.
TResult<void> Receiver::stop_stream(const Key& key) {
  (void)checkpoint_now(key);
  // Has to come after the checkpoint, which finds the stream through streams_. The row is loaded
  // later still, so that saving it does not put back an offset from before the checkpoint.
  remove_active(key);
  TRY(row, load_row(key.first, key.second));
  if (!row || row->state != InState::Receiving) return {};
  row->state = InState::Paused;
  row->updated_at = shared_.now_ms();
  return save_row(*row);
}

// A transfer that is already Paused is accepted too, so a pause for lack of space turns into the
// user's own and a sender's pause gains a second reason. Any other state is refused.
TResult<Out> Receiver::user_pause(std::string_view peer, const TransferIdBytes& tid) {
  const Key key{std::string(peer), tid};
  TRY(row, load_row(peer, tid));
  if (!row) return std::unexpected(TransferError::not_found());
  if (row->state != InState::Receiving && row->state != InState::Paused) {
    return std::unexpected(TransferError::not_allowed("not receiving"));
  }
  // Copied before stop_stream drops the stream's entry, since the choice below between a reply on
  // the stream and a control message depends on it.
  std::optional<StreamRoute> route;
  if (const Active* a = active(peer, tid)) route = a->route;
  TRY_VOID(stop_stream(key));
  // stop_stream may have moved the offset and the state, so the pause goes onto a fresh copy of
  // the row.
  TRY(again, load_row(peer, tid));
  if (!again) return std::unexpected(TransferError::not_found());
  again->receiver_pause = PauseReason::User;
  again->state = InState::Paused;
  again->updated_at = shared_.now_ms();
  TRY_VOID(save_row(*again));
  Out out;
  if (route) {
    out.reply(route->session, route->stream, true, msg::TransferPause{tid});
  } else {
    out.control(peer, msg::TransferPause{tid});
  }
  return out;
}

// Lifts the receiver's own pause and nothing else: a transfer paused by the sender alone has no
// receiver_pause and is refused. On success the row stays Paused without a reason, which also lets
// ready_for_resync list it.
TResult<Out> Receiver::user_resume(std::string_view peer, const TransferIdBytes& tid) {
  TRY(row, load_row(peer, tid));
  if (!row) return std::unexpected(TransferError::not_found());
  if (row->state != InState::Paused || !row->receiver_pause) {
    return std::unexpected(TransferError::not_allowed("not paused by the receiver"));
  }
  // Only the missing part needs room: a file of 1,000 bytes that resumes at 400 asks for 600.
  const std::uint64_t needed = sat_sub(row->file_size, resume_offset(*row));
  Out out;
  if (space_for(destination_of(*row), needed)) {
    row->receiver_pause.reset();
    row->updated_at = shared_.now_ms();
    TRY_VOID(save_row(*row));
    out.control(peer, msg::TransferReady{tid});
    return out;
  }
  // Without room the call still succeeds, but the reason becomes Space, even where it was User,
  // and no TransferReady goes out. The user can try again later.
  row->receiver_pause = PauseReason::Space;
  row->updated_at = shared_.now_ms();
  TRY_VOID(save_row(*row));
  out.events.emplace_back(model::event::Changed{std::string(peer), tid});
  return out;
}

// While the file is being verified the cancel is only noted, on the stream and in the row, and the
// state stays Verifying. In the other unfinished states the transfer ends at once. The sender is
// told in both cases.
TResult<Out> Receiver::user_cancel(std::string_view peer, const TransferIdBytes& tid) {
  const Key key{std::string(peer), tid};
  TRY(row, load_row(peer, tid));
  if (!row) return std::unexpected(TransferError::not_found());
  if (model::is_terminal(row->state)) return std::unexpected(TransferError::not_allowed("already finished"));
  std::optional<StreamRoute> route;
  auto it = streams_.find(key);
  if (it != streams_.end()) route = it->second.route;
  if (row->state == InState::Verifying) {
    if (it != streams_.end()) it->second.pending_cancel = kCancelled;
    row->reason_code = kCancelled;
    TRY_VOID(save_row(*row));
  } else {
    TRY_VOID(end_transfer(key, InState::Cancelled, kCancelled));
  }
  Out out;
  if (route) {
    out.cancel_on(route->session, route->stream, tid, kCancelled);
  } else {
    out.control(peer, msg::TransferCancel{tid, kCancelled, std::nullopt});
  }
  return out;
}

TResult<Out> Receiver::on_pause(std::string_view peer, std::optional<StreamRoute> on, const TransferIdBytes& msg_tid) {
  Key key{std::string(peer), msg_tid};
  // The key registered for the stream wins over the id in the message; that id counts only when no
  // stream is given or the stream has no route.
  if (on) {
    if (auto r = routes_.find(*on); r != routes_.end()) key = r->second;
  }
  TRY(row, load_row(key.first, key.second));
  if (!row) return Out{};
  if (row->state == InState::Verifying) {
    // Verification goes on; the flag is saved without a change of state. In the branch below
    // receiver_pause is left as it was, so both sides can hold a pause at the same time.
    row->sender_paused = true;
    TRY_VOID(save_row(*row));
  } else if (row->state == InState::Receiving || row->state == InState::Paused) {
    TRY_VOID(stop_stream(key));
    TRY(again, load_row(key.first, key.second));
    Incoming r = again ? std::move(*again) : std::move(*row);
    r.sender_paused = true;
    r.state = InState::Paused;
    r.updated_at = shared_.now_ms();
    TRY_VOID(save_row(r));
  }
  return Out{};
}

TResult<Out> Receiver::on_cancel(std::string_view peer, std::optional<StreamRoute> on, const msg::TransferCancel& cancel) {
  Key key{std::string(peer), cancel.transfer_id};
  if (on) {
    if (auto r = routes_.find(*on); r != routes_.end()) key = r->second;
  }
  TRY(row, load_row(key.first, key.second));
  Out out;
  // A reason that is not final changes nothing here, just like a cancel for an unknown or finished
  // transfer.
  if (!row || !weftline_protocol::error::cancel_code_is_final(cancel.reason) || model::is_terminal(row->state)) {
    return out;
  }
  if (row->state == InState::Verifying) {
    if (auto it = streams_.find(key); it != streams_.end()) it->second.pending_cancel = cancel.reason;
    return out;
  }
  TRY_VOID(end_transfer(key, InState::Cancelled, cancel.reason));
  out.events.emplace_back(model::event::Cancelled{key.first, key.second, cancel.reason});
  return out;
}

// Reports the durable offset, not next_offset, so bytes written but not yet checkpointed are left
// out. The state goes out as its enum value plus one: value 0 is sent as 1.
TResult<Status> Receiver::status(std::string_view peer, const TransferIdBytes& tid) {
  TRY(row, load_row(peer, tid));
  if (!row) return Status{};
  const Active* a = active(peer, tid);
  return Status{static_cast<std::uint8_t>(static_cast<std::uint8_t>(row->state) + 1),
                a ? a->durable_offset : row->received_offset};
}

void Receiver::on_session_up(std::uint64_t session, SessionLimits limits) { limits_[session] = limits; }

TResult<Out> Receiver::on_session_down(std::uint64_t session) {
  limits_.erase(session);
  // Keys are gathered first because stop_stream takes entries out of streams_, which must not
  // happen while the loop walks it.
  std::vector<Key> keys;
  for (const auto& [key, a] : streams_) {
    if (a.owner_session == session) keys.push_back(key);
  }
  for (const auto& key : keys) {
    auto it = streams_.find(key);
    if (it == streams_.end()) continue;
    // With all data in, the stream no longer needs its session: the entry stays, cut loose from
    // route and owner, instead of being paused. Dropping the route keeps later messages from
    // finding it.
    if (it->second.data_done) {
      if (it->second.route) routes_.erase(*it->second.route);
      it->second.route.reset();
      it->second.owner_session.reset();
    } else {
      TRY_VOID(stop_stream(key));
    }
  }
  return Out{};
}

TResult<std::vector<TransferIdBytes>> Receiver::ready_for_resync(std::string_view peer,
                                                                 const std::set<TransferIdBytes>& leave_out) {
  TRY(list, shared_.with_db([&](rows::Conn& c) { return rows::incoming_for_peer(c, peer); }));
  std::vector<TransferIdBytes> out;
  for (const auto& row : list) {
    // A receiver's pause keeps a transfer off the list until user_resume clears it; sender_paused
    // is not looked at.
    if (row.state == InState::Paused && !row.receiver_pause && !leave_out.contains(row.transfer_id)) {
      out.push_back(row.transfer_id);
    }
  }
  return out;
}

TResult<Out> Receiver::poll(Instant now) {
  for (auto& [key, a] : streams_) start_rehash_when_due(a, now);
  std::vector<std::pair<Key, StreamRoute>> due;
  for (const auto& [key, a] : streams_) {
    // Without a route there is nowhere to send the ack, so such a stream waits.
    if (!a.unsynced_since || a.data_done || a.durable_offset >= a.next_offset || !a.route) continue;
    const Instant since = *a.unsynced_since;
    // With data unsynced since 100 and a wait of 5, the checkpoint is due from 105. If the sum
    // would pass the largest Instant, the start time itself is used, which makes the checkpoint
    // due at once rather than overflowing.
    const Instant at = since > Instant::max() - lim_.unsynced_wait ? since : since + lim_.unsynced_wait;
    if (now >= at) due.emplace_back(key, *a.route);
  }
  Out out;
  for (const auto& [key, route] : due) {
    TRY(o, request_checkpoint(key, route.session, route.stream));
    out.merge(std::move(o));
  }
  return out;
}

}  // namespace weftline_core::transfer::receiver
