// Files added to be sent, the outcome of their hash, and a source attached again to a row whose
// source went away.
#include "weftline_core/transfer/sender.hpp"

#include "text_util.hpp"
#include "transfer/sender_private.hpp"
#include "weftline_core/transfer/filename.hpp"
#include "weftline_crypto/random.hpp"

namespace weftline_core::transfer::sender {

// Brings a file into the sender and keeps its row in step with the source. prepare_file checks the
// peer and the path and builds a row in Hashing with its hash job, add_file stores it, and
// finish_hash moves it to Queued once the digest is known. attach_source gives a row whose source
// is unavailable a new path, then hashes it, continues or cancels, depending on what the row
// already knows of the content. Hashing itself is left to the caller, through the jobs in Out.
TResult<Sender::Prepared> Sender::prepare_file(std::string_view peer, const path& p) {
  TRY(policy, shared_.with_db([&](rows::Conn& c) { return rows::peer_policy(c, peer); }));
  if (!policy) return std::unexpected(TransferError::peer_not_trusted());
  // A stored path is text; one that is not UTF-8 would no longer name the file once stored.
  if (!volatile_sources_ && !detail::is_valid_utf8(p.native())) {
    return std::unexpected(TransferError::source_unusable("file name is not valid UTF-8"));
  }
  if (source_root_) {
    auto below = shared_.fs->regular_file_below(*source_root_, p);
    if (!below) return std::unexpected(TransferError::source_unusable(below.error()));
  }
  auto opened = shared_.fs->open_source(source_root_, p);
  if (!opened) return std::unexpected(TransferError::source_unusable("not a readable regular file"));
  // Length and time come from the one open handle, so both describe the same file even if the path
  // is replaced meanwhile.
  auto len = opened->file->len();
  if (!len) return std::unexpected(TransferError::io(len.error()));
  const auto mtime = opened->file->modified();
  opened->file.reset();
  std::string name;
  if (volatile_sources_) {
    auto n = shared_.fs->source_name(p);
    if (!n) return std::unexpected(TransferError::source_unusable("no such source"));
    name = std::move(*n);
  } else {
    const path last = p.filename();
    if (last.empty() || !detail::is_valid_utf8(last.native())) {
      return std::unexpected(TransferError::source_unusable("file name is not valid UTF-8"));
    }
    name = last.native();
  }
  name = filename::sanitize(name);
  auto tid = weftline_crypto::random_bytes<16>();
  if (!tid) return std::unexpected(TransferError::rng());
  path stored = p;
  // A relative path would name another file once the working directory changed, so it is stored as
  // absolute; if that fails, the path is kept as given. Paths under a source root and volatile
  // sources are stored unchanged.
  if (!source_root_ && !volatile_sources_ && !p.empty()) {
    std::error_code ec;
    auto abs = std::filesystem::absolute(p, ec);
    if (!ec) stored = abs;
  }
  const std::int64_t now = shared_.now_ms();
  Prepared out;
  out.row.transfer_id = *tid;
  out.row.peer_id = std::string(peer);
  out.row.source_path = stored;
  out.row.file_name = std::move(name);
  // Size and time are provisional: finish_hash overwrites them with the values found while
  // hashing.
  out.row.file_size = *len;
  out.row.source_mtime_ns = fs::mtime_ns(mtime);
  out.row.chunk_size = lim_.chunk_size;
  out.row.state = OutState::Hashing;
  out.row.created_at = out.row.updated_at = out.row.last_activity_at = now;
  out.row.expires_at = model::expiry_after(now);
  out.job = HashJob{stored, source_root_, shared_.fs, *tid};
  return out;
}

TResult<std::pair<TransferIdBytes, Out>> Sender::add_file(std::string_view peer, const path& p) {
  TRY(prep, prepare_file(peer, p));
  // The row must be stored before the job is handed out, since finish_hash ignores an outcome
  // without a row.
  TRY_VOID(shared_.with_db([&](rows::Conn& c) { return rows::outgoing_insert(c, prep.row); }));
  Out out;
  out.hashes.push_back(std::move(prep.job));
  return std::pair{prep.row.transfer_id, std::move(out)};
}

// The path is compared as well as the state, because attach_source can point a row at another file
// and hash that instead. A failed lookup counts as no.
bool Sender::awaits_hash(const TransferIdBytes& tid, const path& p) {
  auto r = row(tid);
  return r && *r && (*r)->state == OutState::Hashing && rows::same_path((*r)->source_path, p);
}

TResult<Out> Sender::finish_hash(Instant now, const TransferIdBytes& tid, HashOutcome outcome) {
  last_now_ = now;
  TRY(r, row(tid));
  Out out;
  // Only a row still in Hashing takes an outcome, so a duplicate, or one arriving after a cancel,
  // changes nothing.
  if (!r || r->state != OutState::Hashing) return out;
  if (std::holds_alternative<HashOutcome::Failed>(outcome.value)) {
    // A volatile source that has gone is paused rather than failed. The row has no digest yet, so
    // attach_source will send it to hashing again.
    if (volatile_sources_ && !shared_.fs->source_name(r->source_path)) {
      r->state = OutState::Paused;
      TRY_VOID(save(*r));
      return out;
    }
    r->state = OutState::Failed;
    r->reason_code = kSourceChanged;
    TRY_VOID(save(*r));
    out.events.emplace_back(model::event::Failed{r->peer_id, tid, kSourceChanged});
  } else {
    const auto& h = std::get<HashOutcome::Hashed>(outcome.value);
    // Size, time and digest are replaced together, so the row describes exactly the content that
    // was hashed, even if the file changed after it was added.
    r->file_size = h.size;
    r->source_mtime_ns = h.mtime_ns;
    r->file_hash = h.digest;
    r->state = OutState::Queued;
    // Should a power failure take this back, the row is hashing again and recovery hashes it
    // anew; an offer that follows commits with a sync, and so makes this one durable too.
    TRY_VOID(save(*r, Durable::No));
  }
  TRY_VOID(pump(now, r->peer_id, false, out));
  return out;
}

TResult<Out> Sender::attach_source(Instant now, const TransferIdBytes& tid, const path& p) {
  last_now_ = now;
  TRY(r, row(tid));
  if (!r) return std::unexpected(TransferError::not_found());
  if (!source_unavailable(*r)) return std::unexpected(TransferError::not_allowed("the source is not unavailable"));
  // Opened without the source root, since the new path need not lie below it. A file that cannot
  // be opened or measured is reported as not found.
  auto opened = shared_.fs->open_source(std::nullopt, p);
  if (!opened) return std::unexpected(TransferError::not_found());
  auto len = opened->file->len();
  if (!len) return std::unexpected(TransferError::not_found());
  const std::int64_t mtime = fs::mtime_ns(opened->file->modified());
  r->source_path = p;
  Out out;
  // Nothing was hashed yet, so there is no earlier content to compare with and any readable file
  // will do.
  if (!r->file_hash) {
    r->state = OutState::Hashing;
    TRY_VOID(save(*r));
    out.hashes.push_back(HashJob{p, std::nullopt, shared_.fs, tid});
    return out;
  }
  // Equal size and time let the stored digest stand without hashing again, and the transfer
  // continues from the new path. A file of the same size whose time differs by one nanosecond is
  // already taken as changed.
  if (*len == r->file_size && mtime == r->source_mtime_ns) {
    TRY_VOID(save(*r));
    TRY_VOID(pump(now, r->peer_id, true, out));
    return out;
  }
  // The receiver may hold part of the old content, so other content cannot continue under this id.
  // The cancel goes over the control path, and no new row is added here.
  drop_active(tid);
  r->state = OutState::Cancelled;
  r->reason_code = kSourceChanged;
  TRY_VOID(save(*r));
  out.control(r->peer_id, msg::TransferCancel{tid, kSourceChanged, std::nullopt});
  out.events.emplace_back(model::event::Cancelled{r->peer_id, tid, kSourceChanged});
  TRY_VOID(pump(now, r->peer_id, false, out));
  return out;
}

}  // namespace weftline_core::transfer::sender
