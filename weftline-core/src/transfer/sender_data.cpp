// The sender's data: runs of chunks within the receiver's window, read off the lock on a cloned
// handle, and a source that changed while it was sent, cancelled and added again.
#include "weftline_core/transfer/sender.hpp"

#include <algorithm>

#include "transfer/sender_private.hpp"

namespace weftline_core::transfer::sender {

// Feeds file data to the receiver one run at a time. ready_to_send names the candidates, and
// begin_data picks the chunks that fit the window and either hands out a ReadJob or reads them
// itself. finish_data or fail_data brings the outcome back to deliver_data, which makes the
// messages and advances sent. The reading flag allows one run per transfer and is lowered by
// end_data, while seq ties a job to the attempt that started it. A failed read is taken as a
// changed source and ends in replace_changed.
std::vector<TransferIdBytes> Sender::ready_to_send() const {
  std::vector<TransferIdBytes> out;
  for (const auto& [tid, a] : active_) {
    if (a.binding && a.answered && !a.complete) out.push_back(tid);
  }
  return out;
}

TResult<DataRun> Sender::begin_data(const TransferIdBytes& tid) {
  TRY(r, row(tid));
  if (!r) return DataRun{DataRun::Idle{}};
  auto it = active_.find(tid);
  if (it == active_.end()) return DataRun{DataRun::Idle{}};
  Active& a = it->second;
  // A transfer whose previous run is not yet ended is turned away here, although ready_to_send
  // still lists it.
  if (!a.binding || !a.answered || a.reading) return DataRun{DataRun::Idle{}};
  const std::uint64_t cs = std::max<std::uint32_t>(r->chunk_size, 1);
  const std::uint64_t limit = sat_add(a.acked, a.window);
  std::vector<std::uint64_t> lengths;
  // Only whole chunks are taken. With acked and sent at 0, a window of 2200, chunks of 1000 and a
  // file of 2500, the run is 1000 and 1000; the last 500 would pass the limit and wait for an
  // acknowledgement.
  for (std::uint64_t u = a.sent; u < r->file_size && lengths.size() < lim_.run_chunks;) {
    const std::uint64_t len = std::min(r->file_size - u, cs);
    if (sat_add(u, len) > limit) break;
    lengths.push_back(len);
    u += len;
  }
  if (lengths.empty() || !a.source) return DataRun{DataRun::Idle{}};
  a.reading = true;
  // The clone lets the job read without touching the active entry, which may be dropped meanwhile.
  // The flag stays up until end_data is called with this seq.
  if (auto clone = a.source->try_clone()) {
    return DataRun{ReadJob{std::move(lengths), std::shared_ptr<fs::FsFile>(std::move(*clone)), a.sent, tid, a.seq,
                           *a.binding}};
  }
  // Without a clone the run is read here. seq is copied first, because deliver_data may drop the
  // entry that `a` refers to.
  const std::uint64_t seq = a.seq;
  auto chunks = fs::read_chunks(*a.source, a.sent, lengths);
  auto delivered = deliver_data(tid, *a.binding, a.sent, std::move(chunks), last_now_);
  // The caller gets no seq with an error, so the flag is lowered here; after Sent that is left to
  // the caller.
  if (!delivered) {
    end_data(tid, seq);
    return std::unexpected(delivered.error());
  }
  return DataRun{DataRun::Sent{std::move(*delivered), tid, seq}};
}

TResult<Out> Sender::finish_data(const ReadJob& job, fs::IoResult<std::vector<std::vector<std::uint8_t>>> result) {
  auto it = active_.find(job.transfer_id);
  // A result from an earlier attempt is discarded, as the entry with the new seq has its own
  // position.
  if (it == active_.end() || it->second.seq != job.seq) return Out{};
  return deliver_data(job.transfer_id, job.binding, job.start, std::move(result), last_now_);
}

// Reports a read that never ran as a read error, so it takes the same path as a failed one.
TResult<Out> Sender::fail_data(const TransferIdBytes& tid, std::uint64_t seq) {
  auto it = active_.find(tid);
  if (it == active_.end() || !it->second.binding || it->second.seq != seq) return Out{};
  return deliver_data(tid, *it->second.binding, it->second.sent,
                      std::unexpected(IoError::other("the read could not run")), last_now_);
}

void Sender::end_data(const TransferIdBytes& tid, std::uint64_t seq) {
  auto it = active_.find(tid);
  // A late call for an old attempt must not lower the flag of a newer one.
  if (it != active_.end() && it->second.seq == seq) it->second.reading = false;
}

TResult<Out> Sender::deliver_data(const TransferIdBytes& tid, StreamRoute stream, std::uint64_t start,
                                  fs::IoResult<std::vector<std::vector<std::uint8_t>>> chunks, Instant now) {
  Out out;
  auto it = active_.find(tid);
  // The run fits only if the stream and position are those it was planned for; otherwise its
  // offsets would be wrong.
  if (it == active_.end() || it->second.binding != stream || it->second.sent != start) return out;
  if (chunks) {
    for (auto& c : *chunks) {
      // Measured before the move empties the chunk. A run from 1000 with chunks of 1000 and 500
      // sends offsets 1000 and 2000 and leaves sent at 2500.
      const std::uint64_t len = c.size();
      out.reply(stream.session, stream.stream, false, msg::TransferData{it->second.sent, std::move(c)});
      it->second.sent = sat_add(it->second.sent, len);
    }
    return out;
  }
  drop_active(tid);
  TRY(r, row(tid));
  if (r && is_open(r->state)) TRY_VOID(replace_changed(std::move(*r), stream, now, out));
  return out;
}

TResult<void> Sender::replace_changed(Outgoing r, StreamRoute stream, Instant now, Out& out) {
  std::optional<Prepared> replacement;
  // A transfer that is itself a replacement gets no further one, so a file that keeps changing is
  // not added again without end. Nor does a file whose size and time are unchanged. The
  // preparation uses with_db itself and so runs before the transaction.
  if (!replaced_.contains(r.transfer_id)) {
    if (auto prep = prepare_file(r.peer_id, r.source_path);
        prep && !(prep->row.file_size == r.file_size && prep->row.source_mtime_ns == r.source_mtime_ns)) {
      replacement = std::move(*prep);
    }
  }
  TRY_VOID(shared_.crash_at(model::CrashPoint::SourceChangedBeforeCommit));
  const std::int64_t now_ms = shared_.now_ms();
  // The cancellation and the new row commit together, so one is never stored without the other. If
  // the row was no longer open, nothing is inserted.
  TRY(cancelled, shared_.with_db([&](rows::Conn& c) -> TResult<bool> {
        auto tx = db::sqlite::Transaction::begin(c);
        if (!tx) return std::unexpected(TransferError::database(tx.error()));
        TRY(changed, rows::outgoing_cancel_if_open(c, r.transfer_id, kSourceChanged, now_ms, model::expiry_after(now_ms)));
        if (changed && replacement) TRY_VOID(rows::outgoing_insert(c, replacement->row));
        if (auto done = tx->commit(); !done) return std::unexpected(TransferError::database(done.error()));
        return changed;
      }));
  if (cancelled) {
    shared_.bump_revision();
    TRY_VOID(shared_.crash_at(model::CrashPoint::SourceChangedAfterCommit));
    replaced_.erase(r.transfer_id);
    if (replacement) {
      // Marks the new id, so that a second change ends with a plain cancellation. Its hash job is
      // handed out only now that the row is committed.
      replaced_.insert(replacement->row.transfer_id);
      out.hashes.push_back(std::move(replacement->job));
    }
    out.cancel_on(stream.session, stream.stream, r.transfer_id, kSourceChanged);
    out.events.emplace_back(model::event::Cancelled{r.peer_id, r.transfer_id, kSourceChanged});
  } else {
    replaced_.erase(r.transfer_id);
  }
  return pump(now, r.peer_id, false, out);
}

}  // namespace weftline_core::transfer::sender
