/*
 * Runs the receiving side of file transfers. A database row per transfer is the lasting state,
 * while streams_ and routes_ hold what is live, keyed by peer and transfer id and by session and
 * stream. An offer passes through on_open to admit_new or reoffer and on to begin_stream; a chunk
 * goes through begin_data, ChunkWrite::run and end_data to a checkpoint, which acknowledges it;
 * on_fin starts a promotion and finish_promotion settles the row. Steps return an Out with
 * messages, events and jobs for the caller, who brings job results back. recover reconciles rows
 * and disk.
 */
#include "weftline_core/transfer/receiver.hpp"

#include "detail/text_util.hpp"
#include "weftline_core/transfer/filename.hpp"
#include "weftline_core/transfer/fsops.hpp"
#include "weftline_crypto/random.hpp"
#include "weftline_log/log.hpp"
#include "weftline_protocol/error.hpp"

namespace weftline_core::transfer::receiver {
namespace {

namespace msg = weftline_protocol::message;
using model::InState;
using model::PauseReason;
using model::StreamRoute;
using promote::PromoteOutcome;

constexpr std::uint32_t kProtocol = 2;
constexpr std::uint32_t kNotFound = 200;
constexpr std::uint32_t kConflict = 201;
constexpr std::uint32_t kOffsetInvalid = 202;
constexpr std::uint32_t kHashMismatch = 203;
constexpr std::uint32_t kCancelled = 205;
constexpr std::uint32_t kExpired = 206;
constexpr std::uint32_t kSuperseded = 207;
constexpr std::uint32_t kNoSpace = 300;
constexpr std::uint32_t kQuota = 301;
constexpr std::uint32_t kStorage = 302;
constexpr std::uint32_t kDenied = 303;
// Below this a chunk is hashed in line: waking the side thread would cost more than it saves.
constexpr std::size_t kHashBesideMin = 65'536;
constexpr std::uint64_t kI64Limit = static_cast<std::uint64_t>(INT64_MAX);

// Offsets and sizes partly come from the peer, so sums and differences stop at the ends of the
// range instead of wrapping. An unsigned sum has wrapped exactly when it is smaller than a;
// sat_sub(3, 5) is 0.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Expands to three statements that declare var in the surrounding scope, so it cannot be the lone
// body of an if. On error it returns from the enclosing function, and an Out built up so far is
// dropped.
#define TRY(var, expr)                                   \
  auto var##_r = (expr);                                 \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)
#define TRY_VOID(expr) \
  if (auto r_ = (expr); !r_) return std::unexpected(r_.error())

}  // namespace

// Leaves finish_checkpoint three cases to tell apart: an error that is neither a crash nor I/O
// becomes an I/O error with the same message.
CheckpointOutcome CheckpointOutcome::of(const TResult<void>& r) {
  if (r) return {};
  if (const auto* p = r.error().crash_point()) return CheckpointOutcome{CheckpointResult::Crash, {}, *p};
  if (const auto* io = r.error().io_error()) return CheckpointOutcome{CheckpointResult::Io, *io, {}};
  return CheckpointOutcome{CheckpointResult::Io, IoError::other(r.error().message()), {}};
}

Receiver::Receiver(Shared shared, Rules rules, std::shared_ptr<fs::FreeSpace> free_space, Limits limits)
    : shared_(std::move(shared)), rules_(std::move(rules)), free_space_(std::move(free_space)), lim_(limits) {}

// The pointer leads into streams_, so it must not be used after a call that can remove the entry,
// such as stop_stream or end_transfer.
const Active* Receiver::active(std::string_view peer, const TransferIdBytes& tid) const {
  auto it = streams_.find(Key{std::string(peer), tid});
  return it == streams_.end() ? nullptr : &it->second;
}

TResult<std::optional<Incoming>> Receiver::load_row(std::string_view peer, const TransferIdBytes& tid) {
  return shared_.with_db([&](rows::Conn& c) { return rows::incoming_get(c, peer, tid); });
}

// A terminal row raises the revision whether or not the save succeeded; a row still in progress
// leaves it alone.
TResult<void> Receiver::save_row(const Incoming& row) {
  auto r = shared_.with_db([&](rows::Conn& c) { return rows::incoming_save(c, row); });
  if (model::is_terminal(row.state)) shared_.bump_revision();
  return r;
}

// A session that has not reported its limits, or has gone down, gets the defaults.
SessionLimits Receiver::limits_of(std::uint64_t session) const {
  auto it = limits_.find(session);
  return it == limits_.end() ? SessionLimits{} : it->second;
}

// Counts routes, so a transfer under verification whose stream is still attached takes up a place
// too.
std::uint64_t Receiver::streams_on(std::uint64_t session) const {
  std::uint64_t n = 0;
  for (const auto& [route, key] : routes_) n += route.session == session ? 1 : 0;
  return n;
}

path Receiver::destination_of(const Incoming& row) const { return row.destination_dir.value_or(rules_.incoming_dir); }

// Finds the offset that file and row both vouch for: the least of file length, recorded offset and
// file size, rounded down to a whole chunk. With chunks of 4,096, a part file of 10,000 bytes, a
// recorded offset of 9,000 and a file size of 20,000 the result is 8,192. At the full file size
// nothing is rounded, as the last chunk may be short. An unreadable or non-regular part file gives
// 0.
std::uint64_t Receiver::resume_offset(const Incoming& row) {
  if (row.file_size == 0 || !row.part_path) return 0;
  auto meta = shared_.fs->symlink_metadata(*row.part_path);
  if (!meta || !meta->is_file) return 0;
  std::uint64_t off = std::min({meta->len, row.received_offset, row.file_size});
  if (off < row.file_size) {
    const std::uint64_t cs = std::max<std::uint64_t>(row.chunk_size, 1);
    off -= off % cs;
  }
  return off;
}

// A volume whose free space cannot be read counts as full. The saturating sum keeps a huge size
// from wrapping round to a small demand.
bool Receiver::space_for(const path& dir, std::uint64_t needed) {
  auto avail = free_space_->available(dir);
  return avail && *avail >= sat_add(needed, rules_.free_space_margin);
}

// Keeps the two maps in step: the route is erased while the entry that names it still exists. A
// chunk being written holds its own share of the file, so removing the entry does not close the
// file under it.
void Receiver::remove_active(const Key& key) {
  auto it = streams_.find(key);
  if (it == streams_.end()) return;
  if (it->second.route) routes_.erase(*it->second.route);
  streams_.erase(it);
}

// ---------------------------------------------------------------- offers

TResult<Out> Receiver::on_open(Instant now, std::string_view peer, std::uint64_t session, std::uint32_t stream,
                               const msg::TransferOpen& offer) {
  Out out;
  const SessionLimits lim = limits_of(session);
  if (offer.chunk_size < 4096 || offer.chunk_size > lim.max_chunk()) {
    out.cancel_on(session, stream, offer.transfer_id, kProtocol);
    return out;
  }
  TRY(policy, shared_.with_db([&](rows::Conn& c) { return rows::peer_policy(c, peer); }));
  // No policy means that the peer is unknown here; this is returned as an error to the caller and
  // not answered on the stream.
  if (!policy) return std::unexpected(TransferError::peer_not_trusted());
  // The sanitised name is the one stored and the one compared below, so a repeated offer with the
  // same raw name matches its row.
  const std::string name = filename::sanitize(offer.file_name);
  TRY(row, load_row(peer, offer.transfer_id));
  if (!row) return admit_new(now, peer, session, stream, offer, name, *policy);
  // A known id must describe the same file, or bytes of one file would be added to the part of
  // another. The conflict is answered on the new stream, and the existing row stays as it is.
  if (row->file_size != offer.size || row->chunk_size != offer.chunk_size || row->file_name != name ||
      row->expected_hash != offer.hash) {
    out.cancel_on(session, stream, offer.transfer_id, kConflict);
    return out;
  }
  TRY(sup, supersede(Key{std::string(peer), offer.transfer_id}, session, stream));
  out.merge(std::move(sup));
  // supersede may have recorded a later offset and paused the transfer, which makes the row loaded
  // above stale.
  TRY(again, load_row(peer, offer.transfer_id));
  if (!again) return out;
  TRY(answer, reoffer(now, std::move(*again), session, stream));
  out.merge(std::move(answer));
  return out;
}

// Nothing about the offer is stored until the insert near the end, so an offer refused now is
// judged afresh when it comes again.
TResult<Out> Receiver::admit_new(Instant now, std::string_view peer, std::uint64_t session, std::uint32_t stream,
                                 const msg::TransferOpen& offer, const std::string& name,
                                 const rows::IncomingPolicy& policy) {
  Out out;
  // Moves the outer Out away, so it may be used only as the last step, in a return.
  const auto refuse = [&](std::uint32_t code) {
    out.cancel_on(session, stream, offer.transfer_id, code);
    return std::move(out);
  };
  // This method runs only when no row exists, so an offer with the flag set is good for known
  // transfers alone.
  if (offer.flag) return refuse(kNotFound);
  // max_incomplete_bytes is tested here against the offer alone, which could not fit even with
  // nothing else pending, and below together with the bytes already reserved. With a limit of
  // 1,000 and 700 reserved, an offer of 1,200 gets kDenied and one of 400 gets kQuota.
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
  if (usage.first >= policy.max_pending_transfers ||
      (policy.max_incomplete_bytes && sat_add(usage.second, offer.size) > *policy.max_incomplete_bytes)) {
    return refuse(kQuota);
  }
  // On limited storage that is full, the offer is still admitted if a completed transfer exists,
  // because make_room can give that one up later.
  if (shared_.fs->limited_storage() && shared_.fs->storage_full()) {
    TRY(any, shared_.with_db([](rows::Conn& c) { return rows::incoming_has_completed(c); }));
    if (!any) return refuse(kQuota);
  }
  if (!shared_.fs->create_dir_all(rules_.incoming_dir)) return refuse(kStorage);
  if (!space_for(rules_.incoming_dir, offer.size)) return refuse(kNoSpace);
  const bool automatic = policy.accept_mode == rows::AcceptMode::Auto;
  const SessionLimits lim = limits_of(session);
  // The stream limit matters just for automatic acceptance, which keeps the stream open for data;
  // a pending offer is answered and its stream finished.
  if (automatic && streams_on(session) >= lim.max_streams) {
    out.refuse_limits(session, stream);
    return out;
  }

  const std::int64_t now_ms = shared_.now_ms();
  auto pruned = shared_.with_db([&](rows::Conn& c) { return rows::incoming_make_room_for_terminal(c, peer, lim_.terminal_room); });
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
  // A pending offer has no directory yet; accept() sets it.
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

// Detaches a transfer from its older stream when it is offered on another. While data is still
// coming in, the stream is stopped, which checkpoints and pauses it; once the data is complete
// only the route is cut, so that the promotion goes on. A repeat on the same stream changes
// nothing.
TResult<Out> Receiver::supersede(const Key& key, std::uint64_t session, std::uint32_t stream) {
  Out out;
  auto it = streams_.find(key);
  if (it == streams_.end() || !it->second.route || *it->second.route == StreamRoute{session, stream}) return out;
  // A copy, because stop_stream removes the entry that holds the original.
  const StreamRoute old = *it->second.route;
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

// Answers an offer for a transfer that already has a row. Only Receiving and Paused go on past the
// switch, and they reach begin_stream after three hurdles: a pause by the user, free space, and
// the session's stream limit.
TResult<Out> Receiver::reoffer(Instant now, Incoming row, std::uint64_t session, std::uint32_t stream) {
  Out out;
  const Key key{row.peer_id, row.transfer_id};
  switch (row.state) {
    case InState::PendingAccept: out.ack(session, stream, row.transfer_id, std::nullopt); return out;
    // The bytes are all here, so the full size is acknowledged and the new stream takes over the
    // route, along which finish_promotion sends the result.
    case InState::Verifying: {
      out.ack(session, stream, row.transfer_id, row.file_size);
      if (auto it = streams_.find(key); it != streams_.end()) {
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
  // The sender's new offer puts an end to its own pause.
  if (row.sender_paused) {
    row.sender_paused = false;
    TRY_VOID(save_row(row));
  }
  if (row.receiver_pause == PauseReason::User) {
    out.reply(session, stream, true, msg::TransferPause{row.transfer_id});
    return out;
  }
  const SessionLimits lim = limits_of(session);
  // A session without resume gets 0, and begin_stream then cuts an existing part file down to
  // nothing.
  const std::uint64_t offset = lim.resume ? resume_offset(row) : 0;
  if (!space_for(destination_of(row), sat_sub(row.file_size, offset))) {
    // A user pause has been dealt with above, so a pause found here is already one for space. The
    // event goes out only on the first turn into it, not on each further offer while the disk is
    // full.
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

// hint is where the caller would like to resume, but the part file decides: if it cannot be opened
// or is shorter than hint, the transfer starts at 0. The row is saved before the stream is
// registered, so a failed save leaves no live entry behind.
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
      offset = hint <= *len ? hint : 0;
      // Cuts off what lies beyond the agreed offset: with a hint of 8,192 and a file of 10,000
      // bytes, the last 1,808 go and are received again.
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
  // A resumed transfer has no running hash over its earlier bytes, so a separate hash over the
  // file is scheduled; a start at 0 gets the running hash instead. Comparing before adding keeps
  // now + rehash_delay from overflowing.
  if (offset > 0 && now <= Instant::max() - lim_.rehash_delay) a.rehash_due = now + lim_.rehash_delay;
  if (offset == 0) a.hasher.emplace();
  a.file = std::move(file);
  a.file_size = row.file_size;
  a.next_offset = a.durable_offset = offset;
  a.window = window;
  // With a fresh serial per registration, end_data and find_matching can tell results of an
  // earlier run of the same transfer from those of this one.
  a.serial = next_serial_++;
  a.chunk_size = row.chunk_size;
  // While this is false the next checkpoint also syncs the directory and stores the part path in
  // the row.
  a.part_recorded = row.part_path.has_value();
  streams_[key] = std::move(a);
  routes_[StreamRoute{session, stream}] = key;
  Out out;
  out.ack(session, stream, row.transfer_id, offset);
  return out;
}

// Accepting starts no data, as the offer's stream was finished with its answer. The row becomes
// Paused without a receiver pause, and TransferReady invites the sender to offer again, which
// reoffer then lets through.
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

// Gives two kinds of waiting rows another try: empty transfers whose final file could not be
// created on full storage, and transfers paused for space. Rows with a live entry are passed over,
// since their work is already under way.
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
      // The entry marks the promotion as running, so the next recheck does not start a second one
      // for this row.
      keep_finished(row);
      out.promotions.push_back(std::move(job));
    } else if (row.state == InState::Paused && row.receiver_pause == PauseReason::Space && !streams_.contains(key)) {
      const std::uint64_t offset = resume_offset(row);
      if (!space_for(destination_of(row), sat_sub(row.file_size, offset))) continue;
      // Only the reason is cleared. The row stays Paused until the sender answers the invitation
      // with a new offer.
      row.receiver_pause.reset();
      row.updated_at = shared_.now_ms();
      TRY_VOID(save_row(row));
      out.control(row.peer_id, msg::TransferReady{row.transfer_id});
    }
  }
  return out;
}

// Registers an entry for a promotion that has no stream. data_done keeps data and checkpoints away
// from it, and a cancel has a place to leave its pending_cancel.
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

// Gives up the oldest completed transfer, one per call, and reports whether the storage then has
// room. The row is saved as expired first, so if the file cannot be deleted, or the process stops
// midway, retention or recover takes it up again.
TResult<bool> Receiver::make_room() {
  TRY(oldest, shared_.with_db([](rows::Conn& c) { return rows::incoming_oldest_completed(c); }));
  if (!oldest) return false;
  oldest->expires_at = shared_.now_ms();
  TRY_VOID(save_row(*oldest));
  TRY(counts, load_final_name_counts());
  TRY_VOID(discard_row(*oldest, counts));
  return !shared_.fs->storage_full();
}

// ---------------------------------------------------------------- data

void Receiver::start_rehash_when_due(Active& a, Instant now) {
  // Clearing rehash_due makes this happen once per stream. The hash starts with the bytes on hand
  // now, and end_data moves it forward as more are written.
  if (a.data_done || a.rehash || !a.rehash_due || *a.rehash_due > now) return;
  a.rehash_due.reset();
  if (a.file) a.rehash = rehash::ResumeHash::start(*a.file, a.file_size, a.next_offset);
}

// Runs the three phases in a row. begin_data and end_data are the ones that touch the Receiver;
// run() works on what the ChunkWrite carries. A step without a write already holds the complete
// answer.
TResult<Out> Receiver::on_data(Instant now, std::uint64_t session, std::uint32_t stream, msg::TransferData data) {
  TRY(step, begin_data(session, stream, std::move(data)));
  if (!step.write) return std::move(step.out);
  step.write->run();
  return end_data(now, std::move(*step.write));
}

// Checks a chunk and lends its write a share of the file and the running hash. Data for an unknown
// stream, or after the end of the data, gives an empty step and no error.
TResult<DataStep> Receiver::begin_data(std::uint64_t session, std::uint32_t stream, msg::TransferData data) {
  DataStep step;
  Out& out = step.out;
  auto r = routes_.find(StreamRoute{session, stream});
  if (r == routes_.end()) return step;
  const Key key = r->second;
  auto it = streams_.find(key);
  if (it == streams_.end() || it->second.data_done) return step;
  Active& a = it->second;
  const std::uint64_t n = data.data.size();
  const std::uint64_t o = data.offset;
  // An empty or oversized chunk closes the whole session as a protocol error, whereas a misplaced
  // one ends just this transfer.
  if (n == 0 || n > a.chunk_size) {
    out.closes.push_back(model::SessionClose{session, kProtocol});
    return step;
  }
  const std::uint64_t cs = std::max<std::uint32_t>(a.chunk_size, 1);
  const std::uint64_t end = sat_add(o, n);
  const bool gap = o > a.next_offset;
  // A chunk must start on a chunk boundary, stay within the file, leave no gap, and be full unless
  // it is the last. With 10,000 bytes in chunks of 4,096 the starts are 0, 4,096 and 8,192, the
  // last with 1,808 bytes; 1,000 bytes at 4,096 are refused, because they end at 5,096 and not at
  // the end of the file.
  if (o % cs != 0 || end > a.file_size || (n < a.chunk_size && end != a.file_size) || gap) {
    TRY_VOID(end_transfer(key, InState::Cancelled, kOffsetInvalid));
    out.cancel_on(session, stream, key.second, kOffsetInvalid);
    return step;
  }
  // A chunk that was already received is dropped silently. As gaps were refused above, a chunk
  // that gets past this line starts exactly at next_offset.
  if (o < a.next_offset) return step;
  // A stream's chunks arrive one after another; a second write while one is out would hash
  // without the running hash.
  if (a.writing) return std::unexpected(TransferError::io_other("a chunk's write is already under way"));
  if (auto opened = open_part(a); !opened) {
    TRY(failed, write_failed(key, session, stream, opened.error()));
    out = std::move(failed);
    return step;
  }
  ChunkWrite w;
  w.key = key;
  w.serial = a.serial;
  w.session = session;
  w.stream = stream;
  w.offset = o;
  w.data = std::move(data);
  w.file = a.file;
  w.hasher = std::move(a.hasher);
  a.hasher.reset();
  // The receiver has one side worker, made at the first need and lent to one write at a time.
  // Large chunks of other transfers are hashed in line meanwhile.
  if (w.hasher && n >= kHashBesideMin && !beside_lent_) {
    if (!beside_) beside_ = std::make_shared<BesideWorker>();
    w.beside = beside_;
    beside_lent_ = true;
  }
  a.writing = true;
  step.write = std::move(w);
  return step;
}

// Reports through written and returns nothing, since what a failure means for the transfer is
// decided in end_data with the live state in view.
void ChunkWrite::run() {
  const std::span<const std::uint8_t> bytes = data.data;
  if (beside && hasher) {
    // The running hash takes the chunk only once the write succeeded, so a failed write
    // leaves the hash where the file stands.
    std::optional<weftline_crypto::hash::Blake3Hasher> next = hasher;
    beside->start([h = &*next, bytes] { h->update(bytes); });
    written = file->write_at(offset, bytes);
    // The worker's task uses next, which lives in this call, so the wait has to come before the
    // return whatever the write did.
    beside->wait();
    if (written) hasher = std::move(next);
    return;
  }
  written = file->write_at(offset, bytes);
  if (written && hasher) hasher->update(bytes);
}

TResult<Out> Receiver::end_data(Instant now, ChunkWrite w) {
  // The worker is given back before the check for a stale write. Otherwise a transfer that ended
  // meanwhile would leave beside_lent_ set and keep later chunks from using the worker.
  if (w.beside) {
    w.beside.reset();
    beside_lent_ = false;
  }
  auto it = streams_.find(w.key);
  // The stream ended or began anew while the chunk was written: its outcome is nobody's.
  if (it == streams_.end() || it->second.serial != w.serial || !it->second.writing) return Out{};
  Active& a = it->second;
  a.writing = false;
  a.hasher = std::move(w.hasher);
  if (!w.written) return write_failed(w.key, w.session, w.stream, TransferError::io(w.written.error()));
  const std::uint64_t n = w.data.data.size();
  TRY_VOID(shared_.crash_at(model::CrashPoint::MidChunk));
  a.next_offset = sat_add(w.offset, n);
  if (a.rehash) a.rehash->advance(a.next_offset);
  start_rehash_when_due(a, now);
  a.unsynced_bytes = sat_add(a.unsynced_bytes, n);
  if (!a.unsynced_since) a.unsynced_since = now;
  // Three reasons for a checkpoint: many unsynced bytes, a window almost used up, or the end of
  // the file. With a window of 1,048,576 and chunks of 65,536 the second applies from 983,040
  // unrecorded bytes, one chunk before the window is full. A window no larger than a chunk makes
  // the threshold 0, so each chunk asks for a checkpoint.
  if (a.unsynced_bytes > lim_.checkpoint_bytes ||
      sat_sub(a.next_offset, a.durable_offset) >= sat_sub(a.window, a.chunk_size) || a.next_offset == a.file_size) {
    return request_checkpoint(w.key, w.session, w.stream);
  }
  return Out{};
}

// Creates the staging file at the first chunk, so a transfer that receives no data leaves none. A
// leftover under the same name is removed and the creation repeated, so that the file starts
// empty. When limited storage is full, the oldest completed transfer is given up for one more
// attempt.
TResult<void> Receiver::open_part(Active& a) {
  if (a.file) return {};
  auto created = shared_.fs->create_new(a.part_path);
  if (!created && created.error().code == std::errc::file_exists) {
    if (auto rm = shared_.fs->remove_file(a.part_path); !rm) return std::unexpected(TransferError::io(rm.error()));
    created = shared_.fs->create_new(a.part_path);
  }
  if (!created && fsops::is_out_of_space(created.error()) && shared_.fs->limited_storage()) {
    TRY(made, make_room());
    if (made) created = shared_.fs->create_new(a.part_path);
  }
  if (!created) return std::unexpected(TransferError::io(created.error()));
  a.file = std::move(created->file);
  return {};
}

// Sorts failures three ways: errors other than I/O go up to the caller, lack of space pauses the
// transfer so that it can resume, and the remaining I/O errors end it as failed.
TResult<Out> Receiver::write_failed(const Key& key, std::uint64_t session, std::uint32_t stream,
                                    const TransferError& e) {
  const auto* io = e.io_error();
  if (e.kind() != TransferError::Kind::Io || io == nullptr) return std::unexpected(e);
  if (fsops::is_out_of_space(*io)) return pause_for_space(key, session, stream);
  TRY_VOID(end_transfer(key, InState::Failed, kStorage));
  Out out;
  out.cancel_on(session, stream, key.second, kStorage);
  out.events.emplace_back(model::event::Failed{key.first, key.second, kStorage});
  return out;
}

// Puts the sync into a job on a cloned handle, so that the receiver need not wait for the disk,
// and does the checkpoint on the spot if cloning fails. One job per transfer at a time: requests
// made meanwhile are dropped, and finish_checkpoint checks whether another has become due.
TResult<Out> Receiver::request_checkpoint(const Key& key, std::uint64_t session, std::uint32_t stream) {
  Out out;
  auto it = streams_.find(key);
  if (it == streams_.end()) return out;
  Active& a = it->second;
  if (a.data_done || !a.file || a.checkpoint_in_flight || (a.next_offset == a.durable_offset && a.part_recorded)) {
    return out;
  }
  if (auto clone = a.file->try_clone()) {
    a.checkpoint_in_flight = true;
    a.checkpoint_offset = a.next_offset;
    CheckpointJob job;
    job.peer_id = key.first;
    job.transfer_id = key.second;
    job.session = session;
    job.stream = stream;
    job.serial = a.serial;
    // Fixed at this point. Bytes written while the job runs may be synced along with the rest, but
    // are not claimed by it.
    job.offset = a.next_offset;
    job.file = std::shared_ptr<fs::FsFile>(std::move(*clone));
    if (!a.part_recorded) job.directory = fsops::parent_of(a.part_path);
    job.shared = shared_;
    out.checkpoints.push_back(std::move(job));
    return out;
  }
  // Read beforehand, because checkpoint_now sets part_recorded and the Stored event belongs to the
  // first checkpoint.
  const bool first = !a.part_recorded;
  TRY_VOID(checkpoint_now(key));
  TRY_VOID(shared_.crash_at(model::CrashPoint::AfterAckPersistence));
  out.ack(session, stream, key.second, streams_.at(key).durable_offset);
  if (first) out.events.emplace_back(model::event::Stored{key.first, key.second});
  return out;
}

// Returns the entry only while it is still the same run, stream and checkpoint for which the job
// was made. If the transfer was cancelled, restarted or moved to another stream in the meantime,
// the result is null and the caller drops the job's outcome.
Active* Receiver::find_matching(const CheckpointJob& job) {
  auto it = streams_.find(Key{job.peer_id, job.transfer_id});
  if (it == streams_.end()) return nullptr;
  Active& a = it->second;
  if (a.serial != job.serial || a.data_done || a.route != StreamRoute{job.session, job.stream} ||
      !a.checkpoint_in_flight || a.checkpoint_offset != job.offset) {
    return nullptr;
  }
  return &a;
}

// Takes the result of a job whose sync has ended. The sender hears of an offset only after the row
// has been updated with it, so an acknowledgement does not run ahead of the record. An I/O failure
// ends the transfer.
TResult<Out> Receiver::finish_checkpoint(const CheckpointJob& job, const CheckpointOutcome& result) {
  if (result.result == CheckpointResult::Crash) return std::unexpected(TransferError::injected_crash(result.point));
  Active* a = find_matching(job);
  if (a == nullptr) return Out{};
  if (result.result == CheckpointResult::Io) return abort_stream(job.session, job.stream, job.transfer_id);
  const std::int64_t now_ms = shared_.now_ms();
  const std::optional<path> part = a->part_recorded ? std::nullopt : std::optional<path>(a->part_path);
  const auto record = [&](rows::Conn& c) {
    return rows::incoming_checkpoint(c, job.peer_id, job.transfer_id, job.offset, now_ms, model::expiry_after(now_ms),
                                     part);
  };
  // Once the staging file's name is on record, a checkpoint only moves the offset forward, over
  // bytes already synced: should a power failure take the commit back, the transfer resumes
  // from the offset before and receives those bytes again. Such a commit need not wait for the
  // disk, which under heavy write-back held the receiver lock for tens to hundreds of ms. The first,
  // which records where the staging file is, does wait.
  auto changed = part ? shared_.with_db(record) : shared_.with_db_unsynced(record);
  // An update that failed or changed nothing ends the transfer, because acknowledging an offset
  // that the row does not hold would mislead a later resume.
  if (!changed || !*changed) return abort_stream(job.session, job.stream, job.transfer_id);
  a->durable_offset = job.offset;
  a->part_recorded = true;
  a->checkpoint_in_flight = false;
  // Bytes written while the job ran are still open: next_offset 900,000 and a job offset of
  // 700,000 leave 200,000. Requests for them were dropped as a job was in flight, so due decides
  // here whether the next one follows at once.
  a->unsynced_bytes = sat_sub(a->next_offset, a->durable_offset);
  bool due = false;
  if (a->next_offset > a->durable_offset) {
    due = a->unsynced_bytes > lim_.checkpoint_bytes || a->unsynced_bytes >= sat_sub(a->window, a->chunk_size) ||
          a->next_offset == a->file_size;
  } else {
    a->unsynced_since.reset();
  }
  TRY_VOID(shared_.crash_at(model::CrashPoint::AfterAckPersistence));
  Out out;
  out.ack(job.session, job.stream, job.transfer_id, job.offset);
  if (part) out.events.emplace_back(model::event::Stored{job.peer_id, job.transfer_id});
  if (due) {
    TRY(more, request_checkpoint(Key{job.peer_id, job.transfer_id}, job.session, job.stream));
    out.merge(std::move(more));
  }
  return out;
}

// A job that no longer matches the live entry is ignored; otherwise the transfer ends as failed.
Out Receiver::abort_checkpoint(const CheckpointJob& job) {
  if (find_matching(job) == nullptr) return Out{};
  return abort_stream(job.session, job.stream, job.transfer_id);
}

// Does the steps of a job and its finish in one call: sync the file, sync the directory the first
// time, update the row, and only then move durable_offset. It sends no acknowledgement. Callers
// that are about to pause ignore a failure, since an older recorded offset only means that some
// bytes are received again.
TResult<void> Receiver::checkpoint_now(const Key& key) {
  auto it = streams_.find(key);
  if (it == streams_.end()) return {};
  Active& a = it->second;
  if (a.data_done || !a.file || (a.next_offset == a.durable_offset && a.part_recorded)) return {};
  if (auto s = a.file->sync(); !s) return std::unexpected(TransferError::io(s.error()));
  if (!a.part_recorded) {
    if (auto s = shared_.fs->sync_dir(fsops::parent_of(a.part_path)); !s) {
      return std::unexpected(TransferError::io(s.error()));
    }
  }
  TRY_VOID(shared_.crash_at(model::CrashPoint::BeforeAckPersistence));
  const std::int64_t now_ms = shared_.now_ms();
  const std::optional<path> part = a.part_recorded ? std::nullopt : std::optional<path>(a.part_path);
  TRY(changed, shared_.with_db([&](rows::Conn& c) {
        return rows::incoming_checkpoint(c, key.first, key.second, a.next_offset, now_ms, model::expiry_after(now_ms),
                                         part);
      }));
  if (!changed) return std::unexpected(TransferError::not_allowed("not receiving"));
  a.durable_offset = a.next_offset;
  a.part_recorded = true;
  a.unsynced_bytes = 0;
  a.unsynced_since.reset();
  return {};
}

// The transfer found through the route takes precedence over tid. If the stream is already gone,
// tid still allows the cancel to be sent; with neither there is nothing to answer. The Failed
// event is added only if the row could be updated.
Out Receiver::abort_stream(std::uint64_t session, std::uint32_t stream, std::optional<TransferIdBytes> tid) {
  Out out;
  auto r = routes_.find(StreamRoute{session, stream});
  if (r != routes_.end()) {
    const Key key = r->second;
    tid = key.second;
    if (end_transfer(key, InState::Failed, kStorage)) {
      out.events.emplace_back(model::event::Failed{key.first, key.second, kStorage});
    }
  } else if (!tid) {
    return out;
  }
  out.cancel_on(session, stream, *tid, kStorage);
  return out;
}

// The checkpoint has to come before remove_active, which drops the file and the offsets it needs.
// The row is loaded after both, so that saving it does not put back an older offset.
TResult<Out> Receiver::pause_for_space(const Key& key, std::uint64_t session, std::uint32_t stream) {
  (void)checkpoint_now(key);
  remove_active(key);
  TRY(row, load_row(key.first, key.second));
  if (row) {
    row->receiver_pause = PauseReason::Space;
    row->state = InState::Paused;
    row->updated_at = shared_.now_ms();
    TRY_VOID(save_row(*row));
  }
  Out out;
  out.reply(session, stream, true, msg::TransferPause{key.second});
  out.events.emplace_back(model::event::Changed{key.first, key.second});
  return out;
}

// Ends a transfer in the given state: live entry first, then the staging files, then the row. Both
// staging names are removed besides the recorded path, because neither a part file before its
// first checkpoint nor a cross-volume copy is on record. A missing row is no error. A staging file
// that cannot be removed is left for the sweep in recover.
TResult<void> Receiver::end_transfer(const Key& key, InState state, std::uint32_t code) {
  remove_active(key);
  TRY(row, load_row(key.first, key.second));
  if (!row) return {};
  if (row->part_path) (void)shared_.fs->remove_file(*row->part_path);
  if (row->destination_dir) {
    (void)shared_.fs->remove_file(*row->destination_dir / filename::staging_name(row->part_id, fsops::TempKind::Partial));
    (void)shared_.fs->remove_file(*row->destination_dir / filename::staging_name(row->part_id, fsops::TempKind::Copy));
  }
  const std::int64_t now_ms = shared_.now_ms();
  row->state = state;
  row->reason_code = code;
  row->part_path.reset();
  row->updated_at = row->last_activity_at = now_ms;
  row->expires_at = model::expiry_after(now_ms);
  return save_row(*row);
}

TResult<Out> Receiver::on_fin(std::uint64_t session, std::uint32_t stream, const TransferIdBytes& tid) {
  Out out;
  auto r = routes_.find(StreamRoute{session, stream});
  if (r == routes_.end() || r->second.second != tid) return out;
  const Key key = r->second;
  auto it = streams_.find(key);
  if (it == streams_.end() || it->second.data_done) return out;
  Active& a = it->second;
  // The end is accepted once the whole file is written and recorded. A sender that waits for the
  // last acknowledgement meets this, as end_data asks for a checkpoint when next_offset reaches
  // the file size. An empty file has both offsets at 0 and passes at once.
  if (!(a.next_offset == a.file_size && a.durable_offset == a.next_offset)) {
    TRY_VOID(end_transfer(key, InState::Cancelled, kOffsetInvalid));
    out.cancel_on(session, stream, tid, kOffsetInvalid);
    return out;
  }
  // From here on the entry serves only to hold the route and a possible pending_cancel until
  // finish_promotion.
  a.data_done = true;
  a.file.reset();
  std::optional<model::Digest> digest;
  // A transfer received from 0 in one run has its digest ready here. A resumed one passes on its
  // separate hash, or nothing if that was not started, and the promotion then reads the file
  // itself.
  if (a.hasher) digest = a.hasher->finalize();
  a.hasher.reset();
  a.rehash_due.reset();
  std::shared_ptr<rehash::ResumeHash> rh;
  if (a.rehash) {
    a.rehash->advance(a.file_size);
    rh = std::move(a.rehash);
  }
  TRY(row, load_row(key.first, key.second));
  if (!row) return out;
  TRY(job, start_promotion(std::move(*row), 0));
  TRY_VOID(shared_.crash_at(model::CrashPoint::PromotionStart));
  job.verified = digest;
  job.resume_hash = std::move(rh);
  out.promotions.push_back(std::move(job));
  return out;
}

// Saves Verifying and the intended final path before a rename is tried; from these recover can
// tell after a crash how far the promotion had come. The job is returned, and queueing it is up to
// the caller.
TResult<promote::PromotionJob> Receiver::start_promotion(Incoming row, std::uint32_t index) {
  promote::PromotionJob job;
  job.peer_id = row.peer_id;
  job.transfer_id = row.transfer_id;
  job.dir = destination_of(row);
  job.name = row.file_name;
  if (row.file_size > 0) job.part_path = row.part_path;
  job.crash = shared_.crash;
  job.fs = shared_.fs;
  job.part_id = row.part_id;
  job.size = row.file_size;
  job.expected = row.expected_hash;
  job.collision_index = index;
  job.strategy = shared_.rename_strategy;
  row.state = InState::Verifying;
  row.final_path = job.final_path();
  row.updated_at = shared_.now_ms();
  TRY_VOID(save_row(row));
  return job;
}

// Settles the row by the outcome of a job. It may be called several times for one transfer, since
// a taken name, or space freed on limited storage, puts the job back into out.promotions for
// another run.
TResult<Out> Receiver::finish_promotion(promote::PromotionJob job, PromoteOutcome outcome) {
  using K = PromoteOutcome::Kind;
  if (outcome.kind == K::InjectedCrash) return std::unexpected(TransferError::injected_crash(outcome.point));
  const Key key{job.peer_id, job.transfer_id};
  std::optional<StreamRoute> route;
  std::optional<std::uint32_t> pending;
  // Copied out here because several paths below remove the entry before they answer on its route.
  if (auto it = streams_.find(key); it != streams_.end()) {
    route = it->second.route;
    pending = it->second.pending_cancel;
  }
  TRY(row, load_row(key.first, key.second));
  Out out;
  // The transfer was cancelled or left Verifying while the job ran. A file that was promoted in
  // the meantime is removed again, and a pending cancel is now carried out with its own code.
  if (!row || row->state != InState::Verifying || pending) {
    job.resume_hash.reset();
    if (outcome.kind == K::Promoted) (void)shared_.fs->remove_file(outcome.final_path);
    if (row && row->state == InState::Verifying && pending) {
      TRY_VOID(end_transfer(key, InState::Cancelled, *pending));
      out.events.emplace_back(model::event::Cancelled{key.first, key.second, *pending});
    } else {
      remove_active(key);
    }
    return out;
  }
  auto fail_storage = [&]() -> TResult<Out> {
    job.resume_hash.reset();
    TRY_VOID(end_transfer(key, InState::Failed, kStorage));
    if (route) out.cancel_on(route->session, route->stream, key.second, kStorage);
    out.events.emplace_back(model::event::Failed{key.first, key.second, kStorage});
    return std::move(out);
  };
  switch (outcome.kind) {
    case K::Promoted: {
      TRY_VOID(shared_.crash_at(model::CrashPoint::PromotionBeforeCommit));
      const std::int64_t now_ms = shared_.now_ms();
      row->state = InState::Completed;
      row->final_path = outcome.final_path;
      row->part_path.reset();
      row->received_offset = row->file_size;
      row->receiver_pause.reset();
      row->updated_at = row->last_activity_at = now_ms;
      row->expires_at = model::expiry_after(now_ms);
      // Completion is on record before TransferDone is put in the Out, so a failed save does not
      // tell the sender that the file has arrived.
      TRY_VOID(save_row(*row));
      remove_active(key);
      if (route) out.reply(route->session, route->stream, true, msg::TransferDone{key.second});
      out.events.emplace_back(model::event::Received{key.first, outcome.final_path, key.second});
      return out;
    }
    case K::Exists: {
      // A taken name moves the job to the next index until max_collision_index is passed. Holding
      // at UINT32_MAX keeps the sum from wrapping to 0. The new path is saved before the job goes
      // out again, so that recover looks under the right name.
      const std::uint32_t next = job.collision_index == UINT32_MAX ? UINT32_MAX : job.collision_index + 1;
      if (next > lim_.max_collision_index) return fail_storage();
      job.collision_index = next;
      row->final_path = job.final_path();
      row->updated_at = shared_.now_ms();
      TRY_VOID(save_row(*row));
      out.promotions.push_back(std::move(job));
      return out;
    }
    case K::HashMismatch: {
      job.resume_hash.reset();
      TRY_VOID(end_transfer(key, InState::Failed, kHashMismatch));
      if (route) out.cancel_on(route->session, route->stream, key.second, kHashMismatch);
      out.events.emplace_back(model::event::Failed{key.first, key.second, kHashMismatch});
      return out;
    }
    case K::Io: {
      // For an empty file on full limited storage a completed transfer is given up and the job
      // repeated. If that frees nothing, only the entry goes and the row stays Verifying, which is
      // the combination recheck_space looks for.
      if (shared_.fs->limited_storage() && row->file_size == 0 && fsops::is_out_of_space(outcome.io)) {
        TRY(made, make_room());
        if (made) {
          out.promotions.push_back(std::move(job));
        } else {
          remove_active(key);
        }
        return out;
      }
      return fail_storage();
    }
    case K::InjectedCrash: break;
  }
  return out;
}

// A transfer with a pending cancel no longer counts, although its row still says Verifying. A
// database error gives false as well.
bool Receiver::awaits_verification(std::string_view peer, const TransferIdBytes& tid) {
  if (const Active* a = active(peer, tid); a && a->pending_cancel) return false;
  auto row = load_row(peer, tid);
  return row && *row && (*row)->state == InState::Verifying;
}

// ---------------------------------------------------------------- control

TResult<void> Receiver::stop_stream(const Key& key) {
  (void)checkpoint_now(key);
  remove_active(key);
  TRY(row, load_row(key.first, key.second));
  // Only a row that is still Receiving becomes Paused. No reason is set here: callers add one for
  // a pause by either side, and a lost session leaves none, which lets ready_for_resync find the
  // transfer.
  if (!row || row->state != InState::Receiving) return {};
  row->state = InState::Paused;
  row->updated_at = shared_.now_ms();
  return save_row(*row);
}

TResult<std::optional<Incoming>> Receiver::get(std::string_view peer, const TransferIdBytes& tid) {
  return load_row(peer, tid);
}
TResult<std::vector<Incoming>> Receiver::page(const rows::PageQuery& q) {
  return shared_.with_db([&](rows::Conn& c) { return rows::incoming_page(c, q); });
}
TResult<std::vector<Incoming>> Receiver::list_active() {
  return shared_.with_db([](rows::Conn& c) { return rows::incoming_active(c); });
}
TResult<std::uint64_t> Receiver::count_active() {
  return shared_.with_db([](rows::Conn& c) { return rows::incoming_active_total(c); });
}

TResult<Out> Receiver::user_pause(std::string_view peer, const TransferIdBytes& tid) {
  const Key key{std::string(peer), tid};
  TRY(row, load_row(peer, tid));
  if (!row) return std::unexpected(TransferError::not_found());
  if (row->state != InState::Receiving && row->state != InState::Paused) {
    return std::unexpected(TransferError::not_allowed("not receiving"));
  }
  std::optional<StreamRoute> route;
  // Read before stop_stream removes the entry, so that the pause can still be sent on the stream
  // it concerns.
  if (const Active* a = active(peer, tid)) route = a->route;
  TRY_VOID(stop_stream(key));
  // stop_stream may have recorded a later offset; saving the first copy of the row would undo it.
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

// Lifts the receiver's pause and invites the sender, while the row stays Paused until a new offer
// arrives. With too little room the pause turns into one for space, which recheck_space can lift
// without the user.
TResult<Out> Receiver::user_resume(std::string_view peer, const TransferIdBytes& tid) {
  TRY(row, load_row(peer, tid));
  if (!row) return std::unexpected(TransferError::not_found());
  if (row->state != InState::Paused || !row->receiver_pause) {
    return std::unexpected(TransferError::not_allowed("not paused by the receiver"));
  }
  const std::uint64_t needed = sat_sub(row->file_size, resume_offset(*row));
  Out out;
  if (space_for(destination_of(*row), needed)) {
    row->receiver_pause.reset();
    row->updated_at = shared_.now_ms();
    TRY_VOID(save_row(*row));
    out.control(peer, msg::TransferReady{tid});
    return out;
  }
  row->receiver_pause = PauseReason::Space;
  row->updated_at = shared_.now_ms();
  TRY_VOID(save_row(*row));
  out.events.emplace_back(model::event::Changed{std::string(peer), tid});
  return out;
}

TResult<Out> Receiver::user_cancel(std::string_view peer, const TransferIdBytes& tid) {
  const Key key{std::string(peer), tid};
  TRY(row, load_row(peer, tid));
  if (!row) return std::unexpected(TransferError::not_found());
  if (model::is_terminal(row->state)) return std::unexpected(TransferError::not_allowed("already finished"));
  std::optional<StreamRoute> route;
  auto it = streams_.find(key);
  if (it != streams_.end()) route = it->second.route;
  // The promotion may be renaming the file at this moment, so the transfer is not ended here. The
  // wish is kept in the live entry for finish_promotion and as reason_code in the row, from which
  // recover carries it out after a restart.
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
  // On a known stream the message applies to that stream's transfer, whatever id it names; the id
  // counts when there is no such stream.
  if (on) {
    if (auto r = routes_.find(*on); r != routes_.end()) key = r->second;
  }
  TRY(row, load_row(key.first, key.second));
  if (!row) return Out{};
  // No more data is needed in this state, so the pause is merely noted and the promotion goes on.
  if (row->state == InState::Verifying) {
    row->sender_paused = true;
    TRY_VOID(save_row(*row));
  } else if (row->state == InState::Receiving || row->state == InState::Paused) {
    TRY_VOID(stop_stream(key));
    // The reload picks up the offset that stop_stream has just recorded. The first copy is used
    // only if the row has gone.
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
  // A code that is not final leaves the row untouched, so the transfer can be offered again later.
  if (!row || !weftline_protocol::error::cancel_code_is_final(cancel.reason) || model::is_terminal(row->state)) {
    return out;
  }
  if (row->state == InState::Verifying) {
    // The running promotion is left to finish; finish_promotion then ends the transfer with this
    // code and reports the event.
    if (auto it = streams_.find(key); it != streams_.end()) it->second.pending_cancel = cancel.reason;
    return out;
  }
  TRY_VOID(end_transfer(key, InState::Cancelled, cancel.reason));
  out.events.emplace_back(model::event::Cancelled{key.first, key.second, cancel.reason});
  return out;
}

TResult<Status> Receiver::status(std::string_view peer, const TransferIdBytes& tid) {
  TRY(row, load_row(peer, tid));
  if (!row) return Status{};
  const Active* a = active(peer, tid);
  // The state is reported as its number plus one, so Receiving, second in the text table, gives 2.
  // For a live transfer the durable offset is reported and not the bytes merely written.
  return Status{static_cast<std::uint8_t>(static_cast<std::uint8_t>(row->state) + 1),
                a ? a->durable_offset : row->received_offset};
}

void Receiver::on_session_up(std::uint64_t session, SessionLimits limits) { limits_[session] = limits; }

TResult<Out> Receiver::on_session_down(std::uint64_t session) {
  limits_.erase(session);
  // Collected first, because stop_stream erases from streams_ and would upset a loop running over
  // it.
  std::vector<Key> keys;
  for (const auto& [key, a] : streams_) {
    if (a.owner_session == session) keys.push_back(key);
  }
  for (const auto& key : keys) {
    auto it = streams_.find(key);
    if (it == streams_.end()) continue;
    // A transfer with all its data just loses its route, and the promotion finishes without the
    // sender. One still receiving is checkpointed and paused.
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
    // Paused without a receiver pause means that this side has nothing against going on: offers
    // accepted but not begun, lost sessions, and pauses made by the sender.
    if (row.state == InState::Paused && !row.receiver_pause && !leave_out.contains(row.transfer_id)) {
      out.push_back(row.transfer_id);
    }
  }
  return out;
}

TResult<Out> Receiver::poll(Instant now) {
  // Starts overdue hashes here too, so a resumed transfer whose data has stalled does not have to
  // wait for its next chunk.
  for (auto& [key, a] : streams_) start_rehash_when_due(a, now);
  std::vector<std::pair<Key, StreamRoute>> due;
  for (const auto& [key, a] : streams_) {
    // Covers slow transfers: bytes that have stayed unsynced for unsynced_wait get a checkpoint
    // even if neither the byte limit nor the window asks for one. A transfer without a stream is
    // left out, as there is nobody to acknowledge to.
    if (!a.unsynced_since || a.data_done || a.durable_offset >= a.next_offset || !a.route) continue;
    const Instant since = *a.unsynced_since;
    // If adding the wait would overflow, the moment the bytes came in is taken, which makes them
    // due at once.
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

// ---------------------------------------------------------------- recovery and retention

std::optional<std::string> Receiver::final_name_in_incoming(const Incoming& row) {
  if (!row.final_path) return std::nullopt;
  const path parent = row.final_path->parent_path();
  // Only files directly in the incoming directory yield a name, since that is where received files
  // are counted and deleted. The path is compared first and the file's identity second, so another
  // way of reaching the same directory counts too.
  if (!rows::same_path(parent, rules_.incoming_dir) && !shared_.fs->same_file(parent, rules_.incoming_dir)) {
    return std::nullopt;
  }
  const path name = row.final_path->filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name.native();
}

// Counts how many verifying or completed rows claim each name, so that discard_row can leave a
// file alone while another row refers to it.
NameCounts Receiver::count_final_names(const std::vector<Incoming>& list) {
  NameCounts counts;
  for (const auto& row : list) {
    if (row.state != InState::Verifying && row.state != InState::Completed) continue;
    if (auto name = final_name_in_incoming(row)) {
      auto& n = counts[*name];
      if (n != UINT64_MAX) ++n;
    }
  }
  return counts;
}

// Loads just the paths and wraps each in a bare row for count_final_names. The state is set to
// Completed merely to pass the filter there.
TResult<NameCounts> Receiver::load_final_name_counts() {
  constexpr std::array states{InState::Completed, InState::Verifying};
  TRY(paths, shared_.with_db([&](rows::Conn& c) { return rows::incoming_final_paths(c, states); }));
  std::vector<Incoming> list;
  for (auto& p : paths) {
    Incoming r;
    r.state = InState::Completed;
    r.final_path = std::move(p);
    list.push_back(std::move(r));
  }
  return count_final_names(list);
}

// Removes the received file, if this receiver owns such files, and then the row. In this order a
// crash in between leaves a row whose file is gone, which the next attempt accepts; the other
// order would leave a file that no row knows.
TResult<void> Receiver::discard_row(const Incoming& row, NameCounts& counts) {
  const auto name = final_name_in_incoming(row);
  if (owns_received_files && row.state == InState::Completed) {
    // With two completed rows for "a.txt" the count is 2: discarding the first leaves the file and
    // lowers the count to 1, and discarding the second deletes it.
    const bool shared_name = name && counts.contains(*name) && counts[*name] > 1;
    if (!shared_name && name && row.final_path) {
      auto meta = shared_.fs->symlink_metadata(*row.final_path);
      IoError failure;
      bool failed = false;
      if (!meta) {
        failed = meta.error().code != std::errc::no_such_file_or_directory;
        failure = meta.error();
      } else if (!meta->is_dir) {
        if (auto rm = shared_.fs->remove_file(*row.final_path); !rm) {
          failed = rm.error().code != std::errc::no_such_file_or_directory;
          failure = rm.error();
        }
      }
      // Returns success although the row stays, so that a pass over many rows is not cut short by
      // one file. A file that was already missing does not count as a failure.
      if (failed) {
        weftline_log::warn("weftline_core::transfer::receiver", "a received file could not be deleted; its row stays",
                           {{"kind", std::string(detail::io_kind_name(failure.code.value()))}});
        return {};
      }
    }
    if (!shared_name) TRY_VOID(shared_.crash_at(model::CrashPoint::RetentionAfterFileDelete));
  }
  auto deleted = shared_.with_db([&](rows::Conn& c) { return rows::incoming_delete(c, row.peer_id, row.transfer_id); });
  shared_.bump_revision();
  if (!deleted) return deleted;
  if (name) {
    if (auto it = counts.find(*name); it != counts.end() && it->second > 0) --it->second;
  }
  return {};
}

// Decides whether the file under the final name is the empty one that an interrupted rename left
// there. It must be a regular, empty file, not recorded for another transfer, and no older than
// the row's last update less the slack. An empty transfer is excluded, because there an empty file
// is the real result.
bool Receiver::is_own_placeholder(const Incoming& row, const path& p) {
  auto owned = shared_.with_db(
      [&](rows::Conn& c) { return rows::incoming_final_path_owned_by_other(c, row.peer_id, row.transfer_id, p); });
  if (owned && *owned) return false;
  if (row.file_size == 0) return false;
  auto meta = shared_.fs->symlink_metadata(p);
  if (!meta || !meta->is_file || meta->len != 0 || !meta->modified) return false;
  // The slack allows for file times slightly behind the row's clock: with updated_at 50,000 and a
  // slack of 2,000, times from 48,000 on qualify. Near zero the bound stops at 0.
  const std::int64_t bound = row.updated_at < lim_.placeholder_slack_ms ? 0 : row.updated_at - lim_.placeholder_slack_ms;
  const std::int64_t mtime_ms = fs::mtime_ns(meta->modified) / 1'000'000;
  return mtime_ms >= bound;
}

// Syncs the final directory before saving Completed, because the crash may have come between the
// rename and that sync.
TResult<void> Receiver::complete_recovered(Incoming row, bool remove_part) {
  if (remove_part && row.part_path) (void)shared_.fs->remove_file(*row.part_path);
  if (row.final_path) {
    if (auto s = shared_.fs->sync_dir(fsops::parent_of(*row.final_path)); !s) {
      return std::unexpected(TransferError::io(s.error()));
    }
  }
  const std::int64_t now_ms = shared_.now_ms();
  row.state = InState::Completed;
  row.part_path.reset();
  row.received_offset = row.file_size;
  row.updated_at = now_ms;
  row.expires_at = model::expiry_after(now_ms);
  return save_row(row);
}

// Touches no files, unlike end_transfer. The row is terminal afterwards, so the sweep at the end
// of recover treats its staging files as leftovers.
TResult<void> Receiver::fail_recovered(Incoming row, Out& out) {
  const std::int64_t now_ms = shared_.now_ms();
  row.state = InState::Failed;
  row.reason_code = kStorage;
  row.part_path.reset();
  row.updated_at = now_ms;
  row.expires_at = model::expiry_after(now_ms);
  TRY_VOID(save_row(row));
  out.events.emplace_back(model::event::Failed{row.peer_id, row.transfer_id, kStorage});
  return {};
}

// The job carries neither a digest nor a resume hash, so unless a precomputed result is handed in,
// the promotion reads the whole part file again.
TResult<void> Receiver::restart_promotion(Incoming row, std::uint32_t index, Out& out) {
  const Incoming copy = row;
  TRY(job, start_promotion(std::move(row), index));
  keep_finished(copy);
  out.promotions.push_back(std::move(job));
  return {};
}

namespace {
bool hash_matches(const fs::IoResult<fs::HashedFile>& h, const Incoming& row) {
  return h && h->len == row.file_size && h->digest == row.expected_hash;
}
}  // namespace

// Expects no live streams: each Receiving row is turned into Paused without a look at streams_.
// The first pass settles the rows by state and disk contents, and the second, on rows loaded
// afresh, removes files that no row accounts for.
TResult<Out> Receiver::recover() {
  const std::int64_t now_ms = shared_.now_ms();
  TRY(all, shared_.with_db([](rows::Conn& c) { return rows::incoming_all(c); }));
  NameCounts counts = count_final_names(all);
  Out out;
  auto& fsys = *shared_.fs;
  for (auto& row : all) {
    switch (row.state) {
      case InState::PendingAccept: break;
      case InState::Receiving:
      case InState::Paused: {
        // Brings file and row to the same offset. If the file holds 10,000 bytes and 8,192 are
        // vouched for, the rest is cut off; a missing file gives 0, and its path is dropped from
        // the row.
        const std::uint64_t prefix = resume_offset(row);
        if (row.file_size > 0 && row.part_path) {
          if (auto f = fsys.open_existing(*row.part_path)) {
            auto len = f->file->len();
            if (!len) return std::unexpected(TransferError::io(len.error()));
            (void)f->file->modified();
            if (*len > prefix) {
              if (auto r = f->file->set_len(prefix); !r) return std::unexpected(TransferError::io(r.error()));
              if (auto r = f->file->sync(); !r) return std::unexpected(TransferError::io(r.error()));
            }
          }
        }
        row.received_offset = prefix;
        if (row.part_path && !fsys.exists(*row.part_path)) row.part_path.reset();
        row.state = InState::Paused;
        row.updated_at = now_ms;
        TRY_VOID(save_row(row));
        break;
      }
      case InState::Verifying: {
        // What is on disk tells how far the promotion had come: the part alone means not renamed
        // yet, both mean stopped midway or a name taken by another file, and the final file alone
        // means renamed but not recorded.
        const bool part = row.part_path && fsys.exists(*row.part_path);
        const bool final = row.final_path && fsys.exists(*row.final_path);
        // A reason code in this state is a cancel requested during the promotion. The final file
        // is removed only if it is the part file itself or the row's own placeholder; another file
        // under that name stays.
        if (row.reason_code) {
          if (row.part_path && row.final_path &&
              (fsys.same_file(*row.part_path, *row.final_path) || is_own_placeholder(row, *row.final_path))) {
            (void)fsys.remove_file(*row.final_path);
          }
          const std::uint32_t code = *row.reason_code;
          TRY_VOID(end_transfer(Key{row.peer_id, row.transfer_id}, InState::Cancelled, code));
          out.events.emplace_back(model::event::Cancelled{row.peer_id, row.transfer_id, code});
        } else if (row.final_path && row.file_size > 0) {
          if (part && !final) {
            TRY_VOID(restart_promotion(row, 0, out));
          } else if (part && final) {
            if (is_own_placeholder(row, *row.final_path)) {
              (void)fsys.remove_file(*row.final_path);
              // With the placeholder out of the way the original name is free again, so the job
              // starts at index 0.
              TRY_VOID(restart_promotion(row, 0, out));
            } else if (fsys.same_file(*row.part_path, *row.final_path) ||
                       hash_matches(fs::hash_path(fsys, *row.final_path), row)) {
              // Either both names lead to one file, as after a link whose old name was not yet
              // removed, or the final file has the right contents. Only the part file is left to
              // clear away.
              TRY_VOID(complete_recovered(row, true));
            } else {
              // The name is held by a different file, so the promotion starts with the next
              // candidate.
              TRY_VOID(restart_promotion(row, 1, out));
            }
          } else if (final) {
            if (hash_matches(fs::hash_path(fsys, *row.final_path), row)) {
              TRY_VOID(complete_recovered(row, false));
            } else {
              TRY_VOID(fail_recovered(row, out));
            }
          } else {
            TRY_VOID(fail_recovered(row, out));
          }
        } else if (row.final_path) {
          // The file size is 0 here, so there is no part file to go by. A final file with the
          // right hash counts as done, a different one sends the job to index 1, and a missing one
          // is created by a new job.
          if (final) {
            if (hash_matches(fs::hash_path(fsys, *row.final_path), row)) {
              TRY_VOID(complete_recovered(row, false));
            } else {
              TRY_VOID(restart_promotion(row, 1, out));
            }
          } else {
            TRY_VOID(restart_promotion(row, 0, out));
          }
        } else if (row.file_size == 0 || part) {
          TRY_VOID(restart_promotion(row, 0, out));
        } else {
          TRY_VOID(fail_recovered(row, out));
        }
        break;
      }
      case InState::Completed:
      case InState::Cancelled:
      case InState::Failed:
        if (row.expires_at <= now_ms) TRY_VOID(discard_row(row, counts));
        break;
    }
  }

  // Loaded again because the pass above changed states and paths. Part ids of unfinished rows mark
  // the staging files to keep; others in the directories known from the rows are removed.
  TRY(again, shared_.with_db([](rows::Conn& c) { return rows::incoming_all(c); }));
  std::vector<path> dirs{rules_.incoming_dir};
  std::set<model::PartIdBytes> live;
  for (const auto& row : again) {
    if (row.destination_dir) dirs.push_back(*row.destination_dir);
    if (row.part_path) dirs.push_back(fsops::parent_of(*row.part_path));
    if (!model::is_terminal(row.state)) live.insert(row.part_id);
  }
  std::set<std::string> seen;
  for (const auto& dir : dirs) {
    // Normalising makes "in" and "./in" one entry, so a directory is not read again for a mere
    // difference in spelling.
    if (!seen.insert(dir.lexically_normal().native()).second) continue;
    auto entries = fsys.read_dir(dir);
    if (!entries) continue;
    for (const auto& e : *entries) {
      const std::string name = e.filename().native();
      auto parsed = fsops::parse_temp_name(name);
      if (parsed && !live.contains(parsed->part_id)) (void)fsys.remove_file(e);
    }
  }

  if (owns_received_files) {
    // Files in the incoming directory that no row names are deleted when this receiver owns them.
    // One completed file outside that directory calls off the whole sweep. Subdirectories are
    // kept, and staging files were dealt with above.
    bool all_inside = true;
    std::set<std::string> names;
    for (const auto& row : again) {
      if (row.state == InState::Completed && row.final_path && !final_name_in_incoming(row)) all_inside = false;
      if (auto n = final_name_in_incoming(row)) names.insert(*n);
    }
    if (all_inside) {
      if (auto entries = fsys.read_dir(rules_.incoming_dir)) {
        for (const auto& e : *entries) {
          const std::string name = e.filename().native();
          if (names.contains(name) || fsops::parse_temp_name(name)) continue;
          auto meta = fsys.symlink_metadata(e);
          if (meta && !meta->is_dir) (void)fsys.remove_file(e);
        }
      }
    }
  }
  return out;
}

// Works in two rounds: by age, then by number per peer. Transfers with a live entry are passed
// over in the first, so a running stream is not ended for its age.
TResult<void> Receiver::retention() {
  const std::int64_t now_ms = shared_.now_ms();
  TRY(counts, load_final_name_counts());
  TRY(due, shared_.with_db([&](rows::Conn& c) { return rows::incoming_due(c, now_ms); }));
  for (const auto& row : due) {
    const Key key{row.peer_id, row.transfer_id};
    if (streams_.contains(key)) continue;
    switch (row.state) {
      // A pending offer has a time limit of its own, counted from its creation. Comparing before
      // adding keeps the sum from overflowing for large values.
      case InState::PendingAccept: {
        const std::int64_t at =
            row.created_at > model::kI64Max - lim_.pending_offer_ms ? model::kI64Max : row.created_at + lim_.pending_offer_ms;
        if (now_ms >= at) TRY_VOID(end_transfer(key, InState::Cancelled, kExpired));
        break;
      }
      case InState::Receiving:
      case InState::Paused:
        if (now_ms >= row.expires_at) TRY_VOID(end_transfer(key, InState::Failed, kExpired));
        break;
      // Left to its promotion, to recheck_space or to recover, because ending it here could cut
      // into a rename.
      case InState::Verifying: break;
      default:
        if (now_ms >= row.expires_at) TRY_VOID(discard_row(row, counts));
        break;
    }
  }
  // Verifying rows are loaded for the name counts alone. They are not pruned, but a file they
  // claim must not be deleted along with an older row.
  constexpr std::array states{InState::Completed, InState::Cancelled, InState::Failed, InState::Verifying};
  TRY(finished, shared_.with_db([&](rows::Conn& c) { return rows::incoming_in_states(c, states); }));
  NameCounts fcounts = count_final_names(finished);
  // The groups hold pointers into finished, so that vector must stay unchanged until pruning is
  // over.
  std::map<std::string, std::vector<const Incoming*>> completed;
  std::map<std::string, std::vector<const Incoming*>> failed;
  for (const auto& row : finished) {
    if (row.state == InState::Completed) completed[row.peer_id].push_back(&row);
    if (row.state == InState::Cancelled || row.state == InState::Failed) failed[row.peer_id].push_back(&row);
  }
  // Sorts the oldest first, with the id to settle ties, and discards the excess: 12 rows with a
  // limit of 10 lose the two oldest. The early return also keeps size - limit from wrapping below
  // zero.
  auto prune = [&](std::vector<const Incoming*>& group, std::uint64_t limit) -> TResult<void> {
    if (group.size() <= limit) return {};
    std::sort(group.begin(), group.end(), [](const Incoming* a, const Incoming* b) {
      return std::tie(a->updated_at, a->transfer_id) < std::tie(b->updated_at, b->transfer_id);
    });
    for (std::size_t i = 0; i < group.size() - limit; ++i) TRY_VOID(discard_row(*group[i], fcounts));
    return {};
  };
  std::set<std::string> peers;
  for (const auto& [p, g] : completed) peers.insert(p);
  for (const auto& [p, g] : failed) peers.insert(p);
  // A peer found in just one of the maps gets an empty group from the other, on which prune
  // returns at once.
  for (const auto& p : peers) {
    TRY_VOID(prune(completed[p], lim_.keep_completed));
    TRY_VOID(prune(failed[p], lim_.keep_failed));
  }
  return {};
}

}  // namespace weftline_core::transfer::receiver
