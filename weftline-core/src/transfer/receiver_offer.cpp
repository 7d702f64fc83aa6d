// The receiver's offers: admission of a new offer, a repeated one, the start of a stream, the
// user's acceptance and the recheck of space for transfers paused for it.
#include "weftline_core/transfer/receiver.hpp"

#include "transfer/receiver_private.hpp"
#include "weftline_core/transfer/filename.hpp"
#include "weftline_core/transfer/fsops.hpp"
#include "weftline_crypto/random.hpp"

namespace weftline_core::transfer::receiver {

namespace {

// Turns an offered file into a stored row, and the row into a stream that takes data. on_open
// sends an unknown transfer to admit_new and a known one through supersede to reoffer; both reach
// begin_stream when data may flow at once. An offer that has to wait keeps only its row until
// accept or recheck_space queues a TransferReady, after which a repeated offer for the same id can
// start it. streams_ holds the Active per key and routes_ leads from a session and stream back to
// that key, so the two have to change together.
constexpr std::uint64_t kI64Limit = static_cast<std::uint64_t>(INT64_MAX);

}  // namespace

TResult<Out> Receiver::on_open(Instant now, std::string_view peer, std::uint64_t session, std::uint32_t stream,
                               const msg::TransferOpen& offer) {
  Out out;
  const SessionLimits lim = limits_of(session);
  // Checked before the database is touched, so a bad chunk size costs no query and leaves no row.
  if (offer.chunk_size < 4096 || offer.chunk_size > lim.max_chunk()) {
    out.cancel_on(session, stream, offer.transfer_id, kProtocol);
    return out;
  }
  TRY(policy, shared_.with_db([&](rows::Conn& c) { return rows::peer_policy(c, peer); }));
  if (!policy) return std::unexpected(TransferError::peer_not_trusted());
  // Rows store the sanitized name, so the comparison with a known row below has to use the
  // sanitized form as well.
  const std::string name = filename::sanitize(offer.file_name);
  TRY(row, load_row(peer, offer.transfer_id));
  if (!row) return admit_new(now, peer, session, stream, offer, name, *policy);
  // A transfer id stands for one exact file. If size, chunk size, name or hash differ from the
  // row, bytes already received could belong to other content, so the offer is cancelled and the
  // row stays as it is.
  if (row->file_size != offer.size || row->chunk_size != offer.chunk_size || row->file_name != name ||
      row->expected_hash != offer.hash) {
    out.cancel_on(session, stream, offer.transfer_id, kConflict);
    return out;
  }
  TRY(sup, supersede(Key{std::string(peer), offer.transfer_id}, session, stream));
  out.merge(std::move(sup));
  // Read afresh because the first copy dates from before supersede, which may have stopped a
  // running stream.
  TRY(again, load_row(peer, offer.transfer_id));
  if (!again) return out;
  TRY(answer, reoffer(now, std::move(*again), session, stream));
  out.merge(std::move(answer));
  return out;
}

// Runs the refusals first and writes the row last, so a refused offer leaves no row behind. With
// AcceptMode::Auto the row starts as Receiving and its stream opens at offset 0; otherwise it is
// stored as PendingAccept, acknowledged without an offset and announced by an Offered event.
TResult<Out> Receiver::admit_new(Instant now, std::string_view peer, std::uint64_t session, std::uint32_t stream,
                                 const msg::TransferOpen& offer, const std::string& name,
                                 const rows::IncomingPolicy& policy) {
  Out out;
  const auto refuse = [&](std::uint32_t code) {
    out.cancel_on(session, stream, offer.transfer_id, code);
    return std::move(out);
  };
  // An offer with this flag is valid only for a transfer that already has a row; here none was
  // found.
  if (offer.flag) return refuse(kNotFound);
  // Limits that one file breaks by itself give kDenied, while kQuota below depends on what else
  // the peer has open. An unset optional limit is skipped.
  if (policy.accept_mode == rows::AcceptMode::Deny || offer.size > kI64Limit ||
      (policy.max_file_size && offer.size > *policy.max_file_size) ||
      (policy.max_incomplete_bytes && offer.size > *policy.max_incomplete_bytes)) {
    return refuse(kDenied);
  }
  TRY(usage, shared_.with_db([&](rows::Conn& c) -> TResult<std::pair<std::uint64_t, std::uint64_t>> {
        TRY(count, rows::incoming_active_count(c, peer));
        TRY(reserved, rows::incoming_reserved_bytes(c, peer));
        return std::pair{count, reserved};
      }));
  // With 700 bytes reserved and a limit of 1000, an offer of 300 gives 1000 and passes, while 400
  // gives 1100 and is refused. The saturating sum keeps a huge size from wrapping round to a small
  // one.
  if (usage.first >= policy.max_pending_transfers ||
      (policy.max_incomplete_bytes && sat_add(usage.second, offer.size) > *policy.max_incomplete_bytes)) {
    return refuse(kQuota);
  }
  // Full storage is tolerated if some completed row exists, because make_room can give that one up
  // later. Nothing is deleted at this point.
  if (shared_.fs->limited_storage() && shared_.fs->storage_full()) {
    TRY(any, shared_.with_db([](rows::Conn& c) { return rows::incoming_has_completed(c); }));
    if (!any) return refuse(kQuota);
  }
  if (!shared_.fs->create_dir_all(rules_.incoming_dir)) return refuse(kStorage);
  if (!space_for(rules_.incoming_dir, offer.size)) return refuse(kNoSpace);
  const bool automatic = policy.accept_mode == rows::AcceptMode::Auto;
  const SessionLimits lim = limits_of(session);
  // Only an automatic offer takes a stream slot now. Testing it before the insert avoids a
  // Receiving row that has no stream.
  if (automatic && streams_on(session) >= lim.max_streams) {
    out.refuse_limits(session, stream);
    return out;
  }

  const std::int64_t now_ms = shared_.now_ms();
  auto pruned = shared_.with_db([&](rows::Conn& c) { return rows::incoming_make_room_for_terminal(c, peer, lim_.terminal_room); });
  // The revision also moves on an error, where the number of removed rows is not known.
  if (!pruned || *pruned > 0) shared_.bump_revision();
  if (!pruned) return std::unexpected(pruned.error());
  auto part = weftline_crypto::random_bytes<16>();
  if (!part) return std::unexpected(TransferError::rng());

  Incoming row;
  row.peer_id = std::string(peer);
  row.transfer_id = offer.transfer_id;
  row.file_name = name;
  row.file_size = offer.size;
  row.expected_hash = offer.hash;
  row.chunk_size = offer.chunk_size;
  row.mime_type = offer.media_type;
  row.part_id = *part;
  // Without automatic acceptance the folder stays unset until accept records the chosen one.
  if (automatic) row.destination_dir = rules_.incoming_dir;
  row.state = automatic ? InState::Receiving : InState::PendingAccept;
  row.created_at = row.updated_at = row.last_activity_at = now_ms;
  row.expires_at = model::expiry_after(now_ms);
  TRY_VOID(shared_.with_db([&](rows::Conn& c) { return rows::incoming_insert(c, row); }));
  if (automatic) return begin_stream(now, std::move(row), 0, session, stream, lim.window);
  out.ack(session, stream, offer.transfer_id, std::nullopt);
  out.events.emplace_back(model::event::Offered{row.peer_id, name, offer.transfer_id, offer.size});
  return out;
}

// Takes a transfer away from the stream that carried it before and tells that stream kSuperseded.
// Nothing happens if there is no stream, no route, or the offer came again on the same route.
TResult<Out> Receiver::supersede(const Key& key, std::uint64_t session, std::uint32_t stream) {
  Out out;
  auto it = streams_.find(key);
  if (it == streams_.end() || !it->second.route || *it->second.route == StreamRoute{session, stream}) return out;
  // Copied, because both branches below drop the stored route and the reply still needs it.
  const StreamRoute old = *it->second.route;
  // While data is still coming the whole stream is stopped. Once data_done is set a promotion is
  // under way, so the Active stays for finish_promotion and only its route is taken off.
  if (!it->second.data_done) {
    TRY_VOID(stop_stream(key));
  } else {
    routes_.erase(old);
    it->second.route.reset();
    it->second.owner_session.reset();
  }
  out.reply(old.session, old.stream, true, msg::ErrorReport{kSuperseded, false, std::nullopt});
  return out;
}

// Answers an offer for a known row according to its state. Only Receiving and Paused go past the
// switch, and there a pause by the user outranks the space check, which in turn comes before the
// stream limit.
TResult<Out> Receiver::reoffer(Instant now, Incoming row, std::uint64_t session, std::uint32_t stream) {
  Out out;
  const Key key{row.peer_id, row.transfer_id};
  switch (row.state) {
    case InState::PendingAccept: out.ack(session, stream, row.transfer_id, std::nullopt); return out;
    case InState::Verifying: {
      // Acknowledging the full size tells the sender that no byte is left to send; the result
      // follows on the new route.
      out.ack(session, stream, row.transfer_id, row.file_size);
      if (auto it = streams_.find(key); it != streams_.end()) {
        // The old route goes first, so that a single stream leads to this key and finish_promotion
        // answers on the newest one.
        if (it->second.route) routes_.erase(*it->second.route);
        it->second.route = StreamRoute{session, stream};
        it->second.owner_session = session;
        routes_[StreamRoute{session, stream}] = key;
      }
      return out;
    }
    case InState::Completed: out.reply(session, stream, true, msg::TransferDone{row.transfer_id}); return out;
    case InState::Cancelled:
    case InState::Failed: out.cancel_on(session, stream, row.transfer_id, row.reason_code.value_or(kStorage)); return out;
    case InState::Receiving:
    case InState::Paused: break;
  }
  if (row.sender_paused) {
    row.sender_paused = false;
    TRY_VOID(save_row(row));
  }
  if (row.receiver_pause == PauseReason::User) {
    out.reply(session, stream, true, msg::TransferPause{row.transfer_id});
    return out;
  }
  const SessionLimits lim = limits_of(session);
  const std::uint64_t offset = lim.resume ? resume_offset(row) : 0;
  // Only the missing part needs room: a file of 1000 bytes resumed at 600 asks for 400.
  if (!space_for(destination_of(row), sat_sub(row.file_size, offset))) {
    // A repeated offer during an existing pause changes nothing for the user, so Changed is sent
    // only when the pause is new.
    const bool had = row.receiver_pause.has_value();
    row.receiver_pause = PauseReason::Space;
    row.state = InState::Paused;
    row.updated_at = shared_.now_ms();
    TRY_VOID(save_row(row));
    out.reply(session, stream, true, msg::TransferPause{row.transfer_id});
    if (!had) out.events.emplace_back(model::event::Changed{row.peer_id, row.transfer_id});
    return out;
  }
  if (row.receiver_pause == PauseReason::Space) {
    row.receiver_pause.reset();
    TRY_VOID(save_row(row));
  }
  if (streams_on(session) >= lim.max_streams) {
    out.refuse_limits(session, stream);
    return out;
  }
  return begin_stream(now, std::move(row), offset, session, stream, lim.window);
}

// Opens the staging file at the resume point, saves the row, then registers the Active and
// acknowledges the offset. The hint is only a wish: the length of the file on disk decides. If
// there is no recorded staging file or it can't be opened, the offset is 0 and the Active starts
// without a file.
TResult<Out> Receiver::begin_stream(Instant now, Incoming row, std::uint64_t hint, std::uint64_t session,
                                    std::uint32_t stream, std::uint64_t window) {
  const Key key{row.peer_id, row.transfer_id};
  remove_active(key);
  const path dest = destination_of(row);
  const path part = row.part_path.value_or(dest / filename::staging_name(row.part_id, fsops::TempKind::Partial));
  std::uint64_t offset = 0;
  std::unique_ptr<fs::FsFile> file;
  if (row.part_path) {
    if (auto opened = shared_.fs->open_existing(*row.part_path)) {
      file = std::move(opened->file);
      auto len = file->len();
      if (!len) return std::unexpected(TransferError::io(len.error()));
      // With a hint of 600, a file of 800 bytes is cut to 600, but one of 500 lacks bytes that
      // were counted on, so it is emptied and the transfer starts over. The cut is synced before
      // the row records the offset.
      offset = hint <= *len ? hint : 0;
      if (auto r = file->set_len(offset); !r) return std::unexpected(TransferError::io(r.error()));
      if (auto r = file->sync(); !r) return std::unexpected(TransferError::io(r.error()));
    }
  }
  const std::int64_t now_ms = shared_.now_ms();
  row.destination_dir = dest;
  row.received_offset = offset;
  row.state = InState::Receiving;
  row.sender_paused = false;
  row.updated_at = row.last_activity_at = now_ms;
  row.expires_at = model::expiry_after(now_ms);
  TRY_VOID(save_row(row));

  Active a;
  a.route = StreamRoute{session, stream};
  a.owner_session = session;
  a.part_path = part;
  // Bytes from an earlier stream never passed through a hasher here, so a resumed transfer gets a
  // time for rehashing instead. The comparison keeps the addition from running past the largest
  // Instant.
  if (offset > 0 && now <= Instant::max() - lim_.rehash_delay) a.rehash_due = now + lim_.rehash_delay;
  if (offset == 0) a.hasher.emplace();
  a.file = std::move(file);
  a.file_size = row.file_size;
  a.next_offset = a.durable_offset = offset;
  a.window = window;
  a.serial = next_serial_++;
  a.chunk_size = row.chunk_size;
  a.part_recorded = row.part_path.has_value();
  streams_[key] = std::move(a);
  routes_[StreamRoute{session, stream}] = key;
  Out out;
  out.ack(session, stream, row.transfer_id, offset);
  return out;
}

// Moves a pending offer to Paused, not Receiving, because no stream exists yet. TransferReady asks
// the peer to offer again, and that offer reaches begin_stream through reoffer. A row in another
// state is refused, so accepting twice fails the second time.
TResult<Out> Receiver::accept(std::string_view peer, const TransferIdBytes& tid, std::optional<path> destination) {
  TRY(row, load_row(peer, tid));
  if (!row) return std::unexpected(TransferError::not_found());
  if (row->state != InState::PendingAccept) return std::unexpected(TransferError::not_allowed("not pending"));
  const path dest = destination.value_or(rules_.incoming_dir);
  if (auto r = shared_.fs->create_dir_all(dest); !r) return std::unexpected(TransferError::io(r.error()));
  const std::int64_t now_ms = shared_.now_ms();
  row->destination_dir = dest;
  row->state = InState::Paused;
  row->updated_at = row->last_activity_at = now_ms;
  row->expires_at = model::expiry_after(now_ms);
  TRY_VOID(save_row(*row));
  Out out;
  out.control(peer, msg::TransferReady{tid});
  return out;
}

// Retries what waited for space: empty files whose promotion found the storage full, and transfers
// paused with PauseReason::Space. Rows with an entry in streams_ are passed over, as they are
// already being worked on.
TResult<Out> Receiver::recheck_space() {
  constexpr std::array states{InState::Paused, InState::Verifying};
  TRY(list, shared_.with_db([&](rows::Conn& c) { return rows::incoming_in_states(c, states); }));
  Out out;
  for (auto& row : list) {
    const Key key{row.peer_id, row.transfer_id};
    if (row.state == InState::Verifying && row.file_size == 0 && shared_.fs->limited_storage() &&
        !streams_.contains(key)) {
      if (shared_.fs->storage_full()) {
        TRY(made, make_room());
        if (!made) continue;
      }
      TRY(job, start_promotion(row, 0));
      keep_finished(row);
      out.promotions.push_back(std::move(job));
    } else if (row.state == InState::Paused && row.receiver_pause == PauseReason::Space && !streams_.contains(key)) {
      const std::uint64_t offset = resume_offset(row);
      // Without room the pause stays for the next recheck. Even with room no space is reserved,
      // and reoffer checks again when the offer arrives.
      if (!space_for(destination_of(row), sat_sub(row.file_size, offset))) continue;
      row.receiver_pause.reset();
      row.updated_at = shared_.now_ms();
      TRY_VOID(save_row(row));
      out.control(row.peer_id, msg::TransferReady{row.transfer_id});
    }
  }
  return out;
}

// Registers an Active for a file whose data is complete but which has no stream. The entry makes
// retention and recheck_space leave the row alone while its promotion job is out.
void Receiver::keep_finished(const Incoming& row) {
  Active a;
  a.part_path = row.part_path.value_or(path{});
  a.file_size = a.next_offset = a.durable_offset = row.file_size;
  a.data_done = true;
  a.part_recorded = true;
  a.serial = next_serial_++;
  a.chunk_size = row.chunk_size;
  remove_active(Key{row.peer_id, row.transfer_id});
  streams_[Key{row.peer_id, row.transfer_id}] = std::move(a);
}

TResult<bool> Receiver::make_room() {
  TRY(oldest, shared_.with_db([](rows::Conn& c) { return rows::incoming_oldest_completed(c); }));
  if (!oldest) return false;
  // Saved as expired before the deletion starts, so that after a crash in between recover discards
  // the row and finishes the work.
  oldest->expires_at = shared_.now_ms();
  TRY_VOID(save_row(*oldest));
  TRY(counts, load_final_name_counts());
  TRY_VOID(discard_row(*oldest, counts));
  // discard_row can succeed and yet keep the row when its file could not be deleted, so the
  // storage itself is asked.
  return !shared_.fs->storage_full();
}

}  // namespace weftline_core::transfer::receiver
