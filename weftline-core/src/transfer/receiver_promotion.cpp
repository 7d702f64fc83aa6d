// The end of a received file's data: its verification and promotion to its final name.
#include "weftline_core/transfer/receiver.hpp"

#include "transfer/receiver_private.hpp"
#include "weftline_core/transfer/fsops.hpp"

namespace weftline_core::transfer::receiver {

// Closes a stream's data and carries the file to its final name. on_fin accepts the end only when
// every byte is both received and durable: with a size of 100, 100 received but 60 durable, the
// transfer is cancelled. It then closes the staging file and hands a job from start_promotion to
// the caller, whose outcome comes back through finish_promotion. That either settles the row or
// returns the job for another try. The row stays Verifying throughout, which is what recovery
// looks for after a crash.
TResult<Out> Receiver::on_fin(std::uint64_t session, std::uint32_t stream, const TransferIdBytes& tid) {
  Out out;
  auto r = routes_.find(StreamRoute{session, stream});
  if (r == routes_.end() || r->second.second != tid) return out;
  const Key key = r->second;
  auto it = streams_.find(key);
  if (it == streams_.end() || it->second.data_done) return out;
  Active& a = it->second;
  if (!(a.next_offset == a.file_size && a.durable_offset == a.next_offset)) {
    TRY_VOID(end_transfer(key, InState::Cancelled, kOffsetInvalid));
    out.cancel_on(session, stream, tid, kOffsetInvalid);
    return out;
  }
  a.data_done = true;
  a.file.reset();
  std::optional<model::Digest> digest;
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
  // Empty when the transfer was resumed without a running hasher; the job then carries the resume
  // hash, if one was under way.
  job.verified = digest;
  job.resume_hash = std::move(rh);
  out.promotions.push_back(std::move(job));
  return out;
}

// Builds the job and saves the row as Verifying with the intended final path before the job is
// handed out. After a crash recover can therefore tell which name to examine.
TResult<promote::PromotionJob> Receiver::start_promotion(Incoming row, std::uint32_t index) {
  promote::PromotionJob job;
  job.peer_id = row.peer_id;
  job.transfer_id = row.transfer_id;
  job.dir = destination_of(row);
  job.name = row.file_name;
  // An empty file has no staging data to move, so its job carries no part path.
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

// Settles one attempt. The row is loaded again because it may have been cancelled or removed while
// the job ran; in that case a file already promoted is taken back.
TResult<Out> Receiver::finish_promotion(promote::PromotionJob job, PromoteOutcome outcome) {
  using K = PromoteOutcome::Kind;
  if (outcome.kind == K::InjectedCrash) return std::unexpected(TransferError::injected_crash(outcome.point));
  const Key key{job.peer_id, job.transfer_id};
  std::optional<StreamRoute> route;
  std::optional<std::uint32_t> pending;
  // Copied before end_transfer or remove_active can drop the entry; the answers below still need
  // the route.
  if (auto it = streams_.find(key); it != streams_.end()) {
    route = it->second.route;
    pending = it->second.pending_cancel;
  }
  TRY(row, load_row(key.first, key.second));
  Out out;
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
      // A crash here leaves the file under its final name with a Verifying row, which recover
      // settles by comparing the hash.
      TRY_VOID(shared_.crash_at(model::CrashPoint::PromotionBeforeCommit));
      const std::int64_t now_ms = shared_.now_ms();
      row->state = InState::Completed;
      row->final_path = outcome.final_path;
      row->part_path.reset();
      row->received_offset = row->file_size;
      row->receiver_pause.reset();
      row->updated_at = row->last_activity_at = now_ms;
      row->expires_at = model::expiry_after(now_ms);
      // Saved before TransferDone is queued, so the sender isn't told of a completion that the row
      // does not yet hold.
      TRY_VOID(save_row(*row));
      remove_active(key);
      if (route) out.reply(route->session, route->stream, true, msg::TransferDone{key.second});
      out.events.emplace_back(model::event::Received{key.first, outcome.final_path, key.second});
      return out;
    }
    case K::Exists: {
      // Tries the next name. With a limit of 4, index 3 goes on to 4, while index 4 gives 5 and
      // fails with kStorage. The new path is saved before the job goes out again, and at
      // UINT32_MAX the index stays put instead of wrapping to 0.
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
      // An empty file needs no data space, so freeing one old file may be enough to create it, and
      // the same job is tried again.
      if (shared_.fs->limited_storage() && row->file_size == 0 && fsops::is_out_of_space(outcome.io)) {
        TRY(made, make_room());
        if (made) {
          out.promotions.push_back(std::move(job));
        } else {
          // The row stays Verifying without an Active, which is the condition under which
          // recheck_space picks it up again.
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

// A cancel that waits for the job's end counts as no longer awaiting, and so does a row that can't
// be loaded.
bool Receiver::awaits_verification(std::string_view peer, const TransferIdBytes& tid) {
  if (const Active* a = active(peer, tid); a && a->pending_cancel) return false;
  auto row = load_row(peer, tid);
  return row && *row && (*row)->state == InState::Verifying;
}

}  // namespace weftline_core::transfer::receiver
