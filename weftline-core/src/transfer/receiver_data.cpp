// The receiver's data: chunks written off the lock with their running hash, checkpoints (file
// sync, then the row) and a stream stopped by a failed write or a full disk.
#include "weftline_core/transfer/receiver.hpp"

#include "transfer/receiver_private.hpp"
#include "weftline_core/transfer/fsops.hpp"
#include "weftline_protocol/chunk_pool.hpp"

namespace weftline_core::transfer::receiver {

namespace {

// Below this a chunk is hashed in line: waking the side thread would cost more than it saves.
constexpr std::size_t kHashBesideMin = 65'536;

}  // namespace

// The crash point is tested first, then a real I/O error. Any other error is wrapped as an I/O
// error with its message, so finish_checkpoint has just one failure path that aborts the stream.
CheckpointOutcome CheckpointOutcome::of(const TResult<void>& r) {
  if (r) return {};
  if (const auto* p = r.error().crash_point()) return CheckpointOutcome{CheckpointResult::Crash, {}, *p};
  if (const auto* io = r.error().io_error()) return CheckpointOutcome{CheckpointResult::Io, *io, {}};
  return CheckpointOutcome{CheckpointResult::Io, IoError::other(r.error().message()), {}};
}

// Runs at most once per due time, which is cleared before the start, and not while another rehash
// exists or once the data is complete. Called from poll and after each stored chunk.
void Receiver::start_rehash_when_due(Active& a, Instant now) {
  if (a.data_done || a.rehash || !a.rehash_due || *a.rehash_due > now) return;
  a.rehash_due.reset();
  if (a.file) a.rehash = rehash::ResumeHash::start(*a.file, a.file_size, a.next_offset);
}

// Runs the three steps in one go. Only begin_data and end_data touch the receiver's state; run
// works on what the ChunkWrite carries, so a caller may do that step without holding the receiver.
TResult<Out> Receiver::on_data(Instant now, std::uint64_t session, std::uint32_t stream, msg::TransferData data) {
  TRY(step, begin_data(session, stream, std::move(data)));
  if (!step.write) return std::move(step.out);
  step.write->run();
  return end_data(now, std::move(*step.write));
}

// Checks the chunk and moves what its write needs into a ChunkWrite. A step without a write is
// final, and its Out holds whatever has to be sent. Chunks for an unknown stream, or after the
// data is complete, are dropped silently.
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
  // An empty or oversized chunk breaks the protocol and closes the whole session, while a wrong
  // offset further down costs only this transfer.
  if (n == 0 || n > a.chunk_size) {
    out.closes.push_back(model::SessionClose{session, kProtocol});
    return step;
  }
  // The floor of one keeps the remainder below from dividing by zero.
  const std::uint64_t cs = std::max<std::uint32_t>(a.chunk_size, 1);
  // Saturates, so a huge offset cannot wrap round to a small end and pass the size check.
  const std::uint64_t end = sat_add(o, n);
  const bool gap = o > a.next_offset;
  // With chunks of 100 and a file of 250, the valid ones are 0, 100 and 200, the last with 50
  // bytes. Offset 150 is off the grid, 60 bytes at 100 are short without ending the file, and
  // offset 200 while 100 is still expected is a gap.
  if (o % cs != 0 || end > a.file_size || (n < a.chunk_size && end != a.file_size) || gap) {
    TRY_VOID(end_transfer(key, InState::Cancelled, kOffsetInvalid));
    out.cancel_on(session, stream, key.second, kOffsetInvalid);
    return step;
  }
  // A repeated chunk is ignored without a new ack. From here on the offset equals next_offset,
  // which the running hash relies on, since it takes bytes strictly in order.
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
  // Lets end_data tell this stream from a later one under the same key.
  w.serial = a.serial;
  w.session = session;
  w.stream = stream;
  w.offset = o;
  w.data = std::move(data);
  w.file = a.file;
  w.hasher = std::move(a.hasher);
  // A moved-from optional still counts as holding a value, so it is emptied explicitly; the stream
  // has no hash until end_data brings it back.
  a.hasher.reset();
  // There is one side worker, made on first need and lent to one write at a time. While it is out,
  // other streams hash in line. A chunk of exactly 65,536 bytes already qualifies.
  if (w.hasher && n >= kHashBesideMin && !beside_lent_) {
    if (!beside_) beside_ = std::make_shared<BesideWorker>();
    w.beside = beside_;
    beside_lent_ = true;
  }
  a.writing = true;
  step.write = std::move(w);
  return step;
}

// Leaves its result in written and hasher for end_data to take over. Without a hasher the bytes
// are only written.
void ChunkWrite::run() {
  const std::span<const std::uint8_t> bytes = data.data;
  if (beside && hasher) {
    // The running hash takes the chunk only once the write succeeded, so a failed write
    // leaves the hash where the file stands.
    std::optional<weftline_crypto::hash::Blake3Hasher> next = hasher;
    beside->start([h = &*next, bytes] { h->update(bytes); });
    written = file->write_at(offset, bytes);
    // Waits even after a failed write, because the worker's job points at the local copy of the
    // hash and at the chunk's bytes.
    beside->wait();
    if (written) hasher = std::move(next);
    return;
  }
  written = file->write_at(offset, bytes);
  if (written && hasher) hasher->update(bytes);
}

// Takes back what begin_data lent out and, if the write succeeded, counts the chunk and decides
// whether a checkpoint is due.
TResult<Out> Receiver::end_data(Instant now, ChunkWrite w) {
  // The chunk's buffer goes back to the pool however this ends; only its length is used here.
  struct GiveBack {
    std::vector<std::uint8_t>& buffer;
    ~GiveBack() { weftline_protocol::chunk_pool::give(std::move(buffer)); }
  } give_back{w.data.data};
  // Comes before the check for an ended stream; otherwise a stream that went away during its write
  // would keep the worker marked as lent, and later chunks would all be hashed in line.
  if (w.beside) {
    w.beside.reset();
    beside_lent_ = false;
  }
  auto it = streams_.find(w.key);
  // The stream ended or began anew while the chunk was written: its outcome is nobody's.
  if (it == streams_.end() || it->second.serial != w.serial || !it->second.writing) return Out{};
  Active& a = it->second;
  a.writing = false;
  // Returned before the result is looked at: after a failed write the hash still matches the bytes
  // before this chunk.
  a.hasher = std::move(w.hasher);
  if (!w.written) return write_failed(w.key, w.session, w.stream, TransferError::io(w.written.error()));
  const std::uint64_t n = w.data.data.size();
  TRY_VOID(shared_.crash_at(model::CrashPoint::MidChunk));
  a.next_offset = sat_add(w.offset, n);
  // An existing rehash learns of the new end first; one started on the next line is given the new
  // next_offset directly.
  if (a.rehash) a.rehash->advance(a.next_offset);
  start_rehash_when_due(a, now);
  a.unsynced_bytes = sat_add(a.unsynced_bytes, n);
  // Set by the first unsynced chunk only, so the wait in poll is not pushed back by every later
  // chunk.
  if (!a.unsynced_since) a.unsynced_since = now;
  // Three triggers: too many unsynced bytes, a nearly used window, or the end of the file. With a
  // window of 1,000 and chunks of 100, the second fires at 900 bytes past the durable offset. A
  // window no larger than one chunk makes every chunk ask for a checkpoint.
  if (a.unsynced_bytes > lim_.checkpoint_bytes ||
      sat_sub(a.next_offset, a.durable_offset) >= sat_sub(a.window, a.chunk_size) || a.next_offset == a.file_size) {
    return request_checkpoint(w.key, w.session, w.stream);
  }
  return Out{};
}

// Creates the staging file when the first chunk needs it. Whatever already lies at that path is
// deleted, so a stream that continues earlier data must hold its open file before it gets here.
TResult<void> Receiver::open_part(Active& a) {
  if (a.file) return {};
  auto created = shared_.fs->create_new(a.part_path);
  if (!created && created.error().code == std::errc::file_exists) {
    if (auto rm = shared_.fs->remove_file(a.part_path); !rm) return std::unexpected(TransferError::io(rm.error()));
    created = shared_.fs->create_new(a.part_path);
  }
  // Room is made only on limited storage and followed by a single retry. If that does not help,
  // the error goes to write_failed, which pauses the transfer when it means a full disk.
  if (!created && fsops::is_out_of_space(created.error()) && shared_.fs->limited_storage()) {
    TRY(made, make_room());
    if (made) created = shared_.fs->create_new(a.part_path);
  }
  if (!created) return std::unexpected(TransferError::io(created.error()));
  a.file = std::move(created->file);
  return {};
}

// Sorts failures in three: errors that are not I/O go up to the caller, a full disk pauses the
// transfer so it can resume, and any other I/O error ends it as Failed and tells both the sender
// and the local side.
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

// Normally hands out a job with a cloned file handle, to be closed by finish_checkpoint or
// abort_checkpoint. If the handle cannot be cloned, the checkpoint is done here and acked straight
// away.
TResult<Out> Receiver::request_checkpoint(const Key& key, std::uint64_t session, std::uint32_t stream) {
  Out out;
  auto it = streams_.find(key);
  if (it == streams_.end()) return out;
  Active& a = it->second;
  // One job per stream at a time; a request made meanwhile is dropped, and finish_checkpoint looks
  // again at what is due. A stream with no new bytes still goes ahead while its staging file is
  // not on record.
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
    // Fixed now: chunks that land while the job runs are not covered by its ack.
    job.offset = a.next_offset;
    job.file = std::shared_ptr<fs::FsFile>(std::move(*clone));
    // Needed for the first checkpoint only, when the new file's directory entry has to reach the
    // disk too.
    if (!a.part_recorded) job.directory = fsops::parent_of(a.part_path);
    job.shared = shared_;
    out.checkpoints.push_back(std::move(job));
    return out;
  }
  // Read before checkpoint_now, which sets part_recorded.
  const bool first = !a.part_recorded;
  TRY_VOID(checkpoint_now(key));
  TRY_VOID(shared_.crash_at(model::CrashPoint::AfterAckPersistence));
  out.ack(session, stream, key.second, streams_.at(key).durable_offset);
  if (first) out.events.emplace_back(model::event::Stored{key.first, key.second});
  return out;
}

// Gives the stream only if the job is still its current one. A stream that ended, restarted,
// changed route or finished its data yields null, so a late result cannot touch it. The pointer
// holds only as long as the entry stays in streams_.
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

// Records a finished job in the row, then moves the in-memory offset, then acks, so the sender
// never hears of an offset the row lacks. A result for an outdated job is ignored, but an injected
// crash is passed up even then.
TResult<Out> Receiver::finish_checkpoint(const CheckpointJob& job, const CheckpointOutcome& result) {
  if (result.result == CheckpointResult::Crash) return std::unexpected(TransferError::injected_crash(result.point));
  Active* a = find_matching(job);
  if (a == nullptr) return Out{};
  if (result.result == CheckpointResult::Io) return abort_stream(job.session, job.stream, job.transfer_id);
  const std::int64_t now_ms = shared_.now_ms();
  // Settled before part_recorded changes below, because it also decides whether the Stored event
  // goes out, which happens with the first checkpoint only.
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
  // A row that did not take the update is treated like a failed write and ends the stream.
  if (!changed || !*changed) return abort_stream(job.session, job.stream, job.transfer_id);
  // The job's offset, not next_offset: if the job covered 400 and chunks have since reached 700,
  // 300 bytes remain unsynced.
  a->durable_offset = job.offset;
  a->part_recorded = true;
  // Must be cleared before the follow-up request below, which would otherwise return without doing
  // anything.
  a->checkpoint_in_flight = false;
  a->unsynced_bytes = sat_sub(a->next_offset, a->durable_offset);
  // Repeats the tests of end_data for bytes that arrived during the job, since their own requests
  // were turned away. With nothing left over, the timer for poll is cleared instead.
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

// Ends the stream for a job that will not be finished, unless the job is already outdated.
Out Receiver::abort_checkpoint(const CheckpointJob& job) {
  if (find_matching(job) == nullptr) return Out{};
  return abort_stream(job.session, job.stream, job.transfer_id);
}

// The checkpoint done in place, used when a stream stops or no handle could be cloned. The order
// matters: file, directory, then row, so the row never claims bytes that a power failure could
// still take away. It sends no ack; that is left to the caller.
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
  // The row refused the update, so the in-memory offsets stay where they were.
  if (!changed) return std::unexpected(TransferError::not_allowed("not receiving"));
  a.durable_offset = a.next_offset;
  a.part_recorded = true;
  a.unsynced_bytes = 0;
  a.unsynced_since.reset();
  return {};
}

// The stream's route, where there is one, decides the transfer and overrides the given id. Without
// a route only the cancel goes out, and without an id either, nothing does. The Failed event
// depends on end_transfer succeeding; the cancel does not.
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

TResult<Out> Receiver::pause_for_space(const Key& key, std::uint64_t session, std::uint32_t stream) {
  (void)checkpoint_now(key);
  // Same order as in stop_stream: the checkpoint before it may well fail on a full disk, and the
  // transfer then resumes from the last recorded offset. The Space reason set below stays until
  // user_resume finds enough room.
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

}  // namespace weftline_core::transfer::receiver
