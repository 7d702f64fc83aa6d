/*
 * Drives the sending side of file transfers: sources are hashed, queued per peer, offered,
 * streamed within the receiver's window and settled by the peer's answer. The database row holds
 * the durable state, while active_ holds what exists only as long as an offer or stream is up, and
 * by_stream_ mirrors each Active's binding, so the two have to change together. Handlers send
 * nothing themselves: they collect frames, events and hash jobs in an Out for the caller to carry
 * out. A handler typically drops the Active, saves the row and then calls pump, which hands free
 * stream slots to paused and queued transfers.
 */
#include "weftline_core/transfer/sender.hpp"

#include <algorithm>

#include "detail/text_util.hpp"
#include "weftline_core/transfer/filename.hpp"
#include "weftline_core/transfer/fsops.hpp"
#include "weftline_crypto/hash.hpp"
#include "weftline_crypto/random.hpp"

namespace weftline_core::transfer::sender {
namespace {

namespace msg = weftline_protocol::message;
using model::OutState;

// kProtocol closes a whole session. The others concern a single transfer: some are stored as
// reason_code and sent in a TransferCancel, while kNotFound, kQuota and kSuperseded are only
// compared with codes the peer sends.
constexpr std::uint32_t kProtocol = 2;
constexpr std::uint32_t kNotFound = 200;
constexpr std::uint32_t kSourceChanged = 204;
constexpr std::uint32_t kCancelled = 205;
constexpr std::uint32_t kExpired = 206;
constexpr std::uint32_t kSuperseded = 207;
constexpr std::uint32_t kQuota = 301;

// Unsigned addition wraps, and a wrapped sum is smaller than either operand: UINT64_MAX - 1 plus 5
// gives 3, which is below a, so the result is pinned to UINT64_MAX.
std::uint64_t sat_add(std::uint64_t a, std::uint64_t b) { return a + b < a ? UINT64_MAX : a + b; }
// Stops at zero instead of wrapping: with a limit of 2 streams and 3 busy there are 0 free slots,
// not a huge number.
std::uint64_t sat_sub(std::uint64_t a, std::uint64_t b) { return a > b ? a - b : 0; }

// Expands to several statements and declares var in the enclosing scope, so it needs a braced
// block and a name not yet used there. On an error it returns from the surrounding function or
// lambda.
#define TRY(var, expr)                                   \
  auto var##_r = (expr);                                 \
  if (!var##_r) return std::unexpected(var##_r.error()); \
  auto var = std::move(*var##_r)
// Expands to a single if statement, so unlike TRY it can be the body of an unbraced if or for. An
// else placed right after it would bind to the if inside the macro.
#define TRY_VOID(expr) \
  if (auto r_ = (expr); !r_) return std::unexpected(r_.error())

bool is_open(OutState s) { return !model::is_terminal(s); }
// States that depend on a live session. user_pause, on_session_down and recover turn them into
// Paused so that pump can offer the transfer again as a resume.
bool on_the_wire(OutState s) {
  return s == OutState::Offered || s == OutState::Sending || s == OutState::AwaitingVerify;
}

// Indexed by the numeric value of OutState in status(), so the entries have to follow the order of
// the enumerators. A new state needs an entry here, or at() throws.
constexpr std::array<std::uint8_t, 10> kStatusCodes{8, 12, 9, 1, 10, 3, 11, 5, 6, 7};

}  // namespace

// ---------------------------------------------------------------- hashing

HashJob::Slices::Slices(const HashJob& job, std::size_t threads)
    : threads_(std::max<std::size_t>(threads, 1)), buf_(fs::kIoBuffer) {
  // Length and modification time are taken before the first byte is read, as the baseline finish()
  // compares against. A failure here is only recorded in failed_, so the first step() reports the
  // job as done and finish() returns the error.
  auto opened = job.fs->open_source(job.root, job.source);
  if (!opened) {
    failed_ = opened.error().message();
    return;
  }
  file_ = std::move(opened->file);
  auto len = file_->len();
  if (!len) {
    failed_ = len.error().message();
    return;
  }
  len_ = *len;
  mtime_ = fs::mtime_ns(file_->modified());
}

HashJob::Slices::~Slices() = default;

// Hashes roughly budget bytes and returns true once there is nothing more to do, be it through
// success, error or early end of file. The parallel path works in whole parts and may exceed the
// budget; left is then clamped to zero.
bool HashJob::Slices::step(std::uint64_t budget) {
  std::uint64_t left = budget;
  while (!failed_ && !eof_ && done_ < len_ && left > 0) {
    // Whole parts that more bytes follow go to the threads; the last part and the rest are
    // hashed here in order, so no part's value is ever taken for the root of the tree.
    if (threads_ > 1 && !fed_in_line_ && len_ - done_ > kPart && done_ % kPart == 0) {
      const std::uint64_t before = done_;
      // A false result has already set failed_ or eof_, so leaving the loop makes step() return
      // true.
      if (!parallel_step()) break;
      left -= std::min<std::uint64_t>(left, done_ - before);
      continue;
    }
    const auto want = static_cast<std::size_t>(std::min<std::uint64_t>({buf_.size(), len_ - done_, left}));
    auto n = file_->read_at(done_, std::span(buf_.data(), want));
    if (!n) {
      failed_ = n.error().message();
      break;
    }
    // Zero bytes before len_ is reached means the file got shorter while it was being read.
    if (*n == 0) {
      eof_ = true;
      break;
    }
    hasher_.update(std::span<const std::uint8_t>(buf_.data(), *n));
    fed_in_line_ = true;  // from here on parts can no longer be pushed
    done_ += *n;
    left -= std::min<std::uint64_t>(left, *n);
  }
  return failed_ || eof_ || done_ >= len_;
}

// Reads and hashes up to one part per thread side by side; false when it stopped the job.
bool HashJob::Slices::parallel_step() {
  // The minus one holds back the final part even when the length is an exact multiple: with 3 *
  // kPart left and 4 threads this gives 2, and the third part is hashed in line. The caller has
  // checked that more than one part remains, so count is at least 1.
  const std::uint64_t count = std::min<std::uint64_t>(threads_, (len_ - done_ - 1) / kPart);
  // Buffers and workers grow on demand and are kept for later rounds. One worker fewer than count
  // is enough because the calling thread takes part 0.
  if (parts_.size() < count) {
    parts_.resize(count);
    while (workers_.size() + 1 < count) workers_.push_back(std::make_unique<BesideWorker>());
  }
  struct Part {
    weftline_crypto::hash::Digest cv{};
    std::optional<std::string> failed;
    bool short_read = false;
  };
  std::vector<Part> results(count);
  // Each call touches only parts_[i] and results[i], so the threads need no lock between them.
  // Errors are stored per part and judged afterwards on the calling thread.
  auto run = [this, &results](std::size_t i, std::uint64_t at) {
    auto& buf = parts_[i];
    buf.resize(kPart);
    std::size_t got = 0;
    // A read may return fewer bytes than asked, so it is repeated until the part is full.
    while (got < kPart) {
      auto n = file_->read_at(at + got, std::span(buf.data() + got, kPart - got));
      if (!n) {
        results[i].failed = n.error().message();
        return;
      }
      if (*n == 0) {
        results[i].short_read = true;
        return;
      }
      got += *n;
    }
    // A BLAKE3 chaining value depends on where the data sits in the input, so the index of the
    // part's first chunk is passed along with the bytes.
    results[i].cv = weftline_crypto::hash::Blake3Hasher::subtree_cv(
        buf, at / weftline_crypto::hash::Blake3Hasher::kChunkLen);
  };
  for (std::size_t i = 1; i < count; ++i) {
    // The offset is copied into the task, whereas run and results are reached by reference and
    // live in this stack frame.
    workers_[i - 1]->start([&run, i, at = done_ + i * kPart] { run(i, at); });
  }
  run(0, done_);
  // Every started worker has to finish before results is read and before this function returns,
  // since the tasks still refer to locals.
  for (std::size_t i = 1; i < count; ++i) workers_[i - 1]->wait();
  constexpr std::uint64_t chunks = kPart / weftline_crypto::hash::Blake3Hasher::kChunkLen;
  // Parts are pushed in file order, and done_ moves only past parts that were pushed. After a
  // failed or short part the later results are discarded, even if they were read in full.
  for (auto& r : results) {
    if (r.failed) {
      failed_ = std::move(r.failed);
      return false;
    }
    if (r.short_read) {  // the file shrank: the verdict reports the change
      eof_ = true;
      return false;
    }
    if (!hasher_.push_subtree(r.cv, chunks)) {
      failed_ = "hash state lost";
      return false;
    }
    done_ += kPart;
  }
  return true;
}

// A recorded failure takes precedence. Otherwise the verdict looks at the length and time again
// through the same open handle.
HashOutcome HashJob::Slices::finish() {
  if (failed_) return HashOutcome{HashOutcome::Failed{*failed_}};
  // A file that ended early is judged changed whatever the digest; a hasher holding only
  // pushed parts has no root to finalize.
  const model::Digest digest = done_ == len_ ? hasher_.finalize() : model::Digest{};
  return verdict(*file_, len_, mtime_, digest, done_);
}

HashOutcome HashJob::run() const {
  Slices s(*this);
  // With an unlimited budget a step ends only when the job is finished, so the empty loop body
  // does not spin.
  while (!s.step(UINT64_MAX)) {
  }
  return s.finish();
}

// Accepts a digest only if the file held still: the bytes hashed, the earlier length and the
// present length must agree, and so must both modification times. If 600 of 1000 bytes were
// hashed, the source counts as changed. An edit that keeps the length is noticed only through the
// modification time.
HashOutcome HashJob::verdict(fs::FsFile& file, std::uint64_t len_before, std::int64_t mtime_before,
                             const model::Digest& digest, std::uint64_t hashed) {
  auto len = file.len();
  if (!len) return HashOutcome{HashOutcome::Failed{len.error().message()}};
  const std::int64_t mtime = fs::mtime_ns(file.modified());
  if (hashed != len_before || len_before != *len || mtime != mtime_before) {
    return HashOutcome{HashOutcome::Failed{"source changed while hashing"}};
  }
  return HashOutcome{HashOutcome::Hashed{*len, mtime, digest}};
}

// ---------------------------------------------------------------- basics

Sender::Sender(Shared shared, Limits limits) : shared_(std::move(shared)), lim_(limits) {}

Sender Sender::with_rules(Sender s, const Rules& rules) {
  // source_root_ confines where sources are opened. volatile_sources_ switches to sources that can
  // disappear and come back through attach_source, so their loss pauses a transfer instead of
  // ending it.
  s.source_root_ = rules.source_root;
  s.volatile_sources_ = rules.volatile_sources;
  return s;
}

// The pointer leads into active_, so it must not be kept across a call that can drop or replace
// the entry.
const Active* Sender::active(const TransferIdBytes& tid) const {
  auto it = active_.find(tid);
  return it == active_.end() ? nullptr : &it->second;
}

const PeerQueue* Sender::queue(std::string_view peer) const {
  auto it = queues_.find(peer);
  return it == queues_.end() ? nullptr : &it->second;
}

TResult<std::optional<Outgoing>> Sender::row(const TransferIdBytes& tid) {
  return shared_.with_db([&](rows::Conn& c) { return rows::outgoing_get(c, tid); });
}

// Also updates the caller's row: each save restarts the expiry period, which is why retention()
// counts from the last save. A terminal state drops the replacement mark and bumps the revision.
TResult<void> Sender::save(Outgoing& r, Durable durable) {
  const std::int64_t now = shared_.now_ms();
  r.updated_at = r.last_activity_at = now;
  r.expires_at = model::expiry_after(now);
  const auto query = [&](rows::Conn& c) { return rows::outgoing_save(c, r); };
  // An unsynced commit can be lost in a power failure, so Durable::No suits only changes that can
  // be worked out again.
  auto out = durable == Durable::Yes ? shared_.with_db(query) : shared_.with_db_unsynced(query);
  if (model::is_terminal(r.state)) {
    replaced_.erase(r.transfer_id);
    shared_.bump_revision();
  }
  return out;
}

TResult<void> Sender::delete_row(const TransferIdBytes& tid) {
  auto r = shared_.with_db([&](rows::Conn& c) { return rows::outgoing_delete(c, tid); });
  replaced_.erase(tid);
  shared_.bump_revision();
  return r;
}

// The last entry is the session registered most recently, and its limits apply. An empty result
// means the peer has no session, and pump() then offers nothing.
std::optional<SessionLimits> Sender::session_limits_of(std::string_view peer) const {
  auto it = sessions_.find(peer);
  if (it == sessions_.end() || it->second.empty()) return std::nullopt;
  return it->second.back().second;
}

// Can be true only with volatile sources. A missing ordinary file is treated as a changed source
// by revalidate() instead.
bool Sender::source_unavailable(const Outgoing& r) {
  return volatile_sources_ && is_open(r.state) && !shared_.fs->source_name(r.source_path);
}

// The source still has the row's length and modification time; `keep` receives the handle.
bool Sender::source_matches(const Outgoing& r, std::shared_ptr<fs::FsFile>* keep) {
  auto opened = shared_.fs->open_source(source_root_, r.source_path);
  if (!opened) return false;
  auto len = opened->file->len();
  if (!len || *len != r.file_size || fs::mtime_ns(opened->file->modified()) != r.source_mtime_ns) return false;
  // The handle that was checked is the one handed out, so on_ack() goes on to send from the very
  // file whose length and time matched.
  if (keep) *keep = std::move(opened->file);
  return true;
}

// ---------------------------------------------------------------- files

TResult<Sender::Prepared> Sender::prepare_file(std::string_view peer, const path& p) {
  // Builds the row and its hash job without storing either, so that add_file() can insert the row
  // on its own and replace_changed() can do so inside its transaction.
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
  // Opened only to prove that the source is readable and to note its length and time. The handle
  // is closed again below, since the hash job opens the source itself.
  auto opened = shared_.fs->open_source(source_root_, p);
  if (!opened) return std::unexpected(TransferError::source_unusable("not a readable regular file"));
  auto len = opened->file->len();
  if (!len) return std::unexpected(TransferError::io(len.error()));
  const auto mtime = opened->file->modified();
  opened->file.reset();
  std::string name;
  // A volatile source is not named by its path, so the display name has to come from the file
  // system layer.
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
  // This name is stored in the row and later sent to the peer in TransferOpen, so it is sanitized
  // before either happens.
  name = filename::sanitize(name);
  auto tid = weftline_crypto::random_bytes<16>();
  if (!tid) return std::unexpected(TransferError::rng());
  path stored = p;
  // A relative path is made absolute so that it still names the same file after the working
  // directory changes or the program restarts. With a root the path stays as given, because
  // open_source() receives the root too. If the conversion fails, the given path is kept.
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
  // Size and time are provisional here: finish_hash() overwrites them with the values that belong
  // to the digest.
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
  // The row is stored before the job is handed out, so finish_hash() finds it, and recover() can
  // issue the job again after a restart if the source is an ordinary file.
  TRY_VOID(shared_.with_db([&](rows::Conn& c) { return rows::outgoing_insert(c, prep.row); }));
  Out out;
  out.hashes.push_back(std::move(prep.job));
  return std::pair{prep.row.transfer_id, std::move(out)};
}

// Tells whether a hash of this path is still wanted. In the meantime the row may have been
// cancelled, or attach_source() may have given it another path.
bool Sender::awaits_hash(const TransferIdBytes& tid, const path& p) {
  auto r = row(tid);
  return r && *r && (*r)->state == OutState::Hashing && rows::same_path((*r)->source_path, p);
}

TResult<Out> Sender::finish_hash(Instant now, const TransferIdBytes& tid, HashOutcome outcome) {
  // Remembered because begin_data(), finish_data() and fail_data() take no time argument and use
  // the latest one seen.
  last_now_ = now;
  TRY(r, row(tid));
  Out out;
  // A result for a row that was deleted or has left Hashing is dropped without an error.
  if (!r || r->state != OutState::Hashing) return out;
  if (std::holds_alternative<HashOutcome::Failed>(outcome.value)) {
    if (volatile_sources_ && !shared_.fs->source_name(r->source_path)) {
      // The volatile source vanished while it was being hashed. The row waits without a digest,
      // and attach_source() starts the hash afresh.
      r->state = OutState::Paused;
      TRY_VOID(save(*r));
      return out;
    }
    r->state = OutState::Failed;
    r->reason_code = kSourceChanged;
    TRY_VOID(save(*r));
    out.events.emplace_back(model::event::Failed{r->peer_id, tid, kSourceChanged});
  } else {
    // Length, time and digest come from the same pass over the file, and later checks compare the
    // source with exactly these values.
    const auto& h = std::get<HashOutcome::Hashed>(outcome.value);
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
  // Only a transfer that has lost its source may get a new one; a source still present cannot be
  // swapped under a running transfer.
  if (!source_unavailable(*r)) return std::unexpected(TransferError::not_allowed("the source is not unavailable"));
  auto opened = shared_.fs->open_source(std::nullopt, p);
  if (!opened) return std::unexpected(TransferError::not_found());
  auto len = opened->file->len();
  if (!len) return std::unexpected(TransferError::not_found());
  const std::int64_t mtime = fs::mtime_ns(opened->file->modified());
  r->source_path = p;
  Out out;
  // Without a digest there is nothing to offer yet, so the new source is hashed first and
  // finish_hash() queues the row.
  if (!r->file_hash) {
    r->state = OutState::Hashing;
    TRY_VOID(save(*r));
    out.hashes.push_back(HashJob{p, std::nullopt, shared_.fs, tid});
    return out;
  }
  // Matching length and time mean the stored digest still applies, so the transfer resumes.
  // Passing true to pump lets it resume even if the receiver had paused it.
  if (*len == r->file_size && mtime == r->source_mtime_ns) {
    TRY_VOID(save(*r));
    TRY_VOID(pump(now, r->peer_id, true, out));
    return out;
  }
  // A different file cannot continue under the digest already given for this transfer, so the
  // transfer is cancelled rather than hashed again.
  drop_active(tid);
  r->state = OutState::Cancelled;
  r->reason_code = kSourceChanged;
  TRY_VOID(save(*r));
  out.control(r->peer_id, msg::TransferCancel{tid, kSourceChanged, std::nullopt});
  out.events.emplace_back(model::event::Cancelled{r->peer_id, tid, kSourceChanged});
  TRY_VOID(pump(now, r->peer_id, false, out));
  return out;
}

// ---------------------------------------------------------------- the offer queue

TResult<void> Sender::pump(Instant now, std::string_view peer, bool include_receiver_paused, Out& out) {
  // Gives the peer's free slots to paused transfers first and to queued ones after that. Without a
  // session it does nothing, so callers may run it after any change.
  const auto lim = session_limits_of(peer);
  if (!lim) return {};
  std::uint64_t busy = 0;
  // Each Active takes a slot, including offers not yet answered. With a limit of 4 and 3 entries
  // for this peer, one slot is free.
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
      // A transfer that gets as far as being resumed may have its source replaced once more, so
      // its mark is removed.
      replaced_.erase(r.transfer_id);
      // False means the row was cancelled or its source is unavailable. The slot stays free for
      // the next row.
      TRY(ok, revalidate(r, out, nullptr));
      if (!ok) continue;
      TRY_VOID(offer(std::move(r), true, now, out));
      --free;
    }
  }
  PeerQueue& q = queues_[std::string(peer)];
  // Back-off holds up only the queued rows below; the resumes above have gone out regardless.
  if (q.not_before && now < *q.not_before) return {};
  // While probing, a single fresh offer may be outstanding. With 3 free slots and nothing offered,
  // allowed is 1; once that offer is listed, it is 0 until the entry is taken out.
  std::uint64_t allowed = q.probing ? (q.offered.empty() ? 1 : 0) : free;
  std::uint64_t n = std::min(free, allowed);
  // Only fresh offers take this chunk size. A resumed transfer keeps the one in its row, against
  // which on_ack() checks offsets.
  const auto chunk = static_cast<std::uint32_t>(std::min<std::uint64_t>(lim->max_chunk(), lim_.chunk_size));
  while (n > 0) {
    // Rows with an unavailable source are skipped without leaving the queue. Under a tight limit
    // they could fill the whole result and hide sendable rows behind them, so volatile sources are
    // fetched without a limit.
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
      const TransferIdBytes tid = r.transfer_id;
      TRY_VOID(offer(std::move(r), false, now, out));
      // Records the failure count at the time of the offer. If it is offered at 2 and an
      // escalation then raises the count to 3, take_offered() reports the answer as Older.
      q.offered[tid] = q.failures;
      --free;
      --allowed;
    }
    // A cancelled row used up a place in the fetched batch, so the query runs again for the slots
    // left over. It cannot return that row again, since the row is no longer queued.
    if (!dropped) break;
    n = std::min(free, allowed);
  }
  return {};
}

// Compares the source with the length and time behind the stored digest. False means the row must
// not be offered. The row is taken by value, so after a cancel the caller's copy still shows the
// old state and should be dropped.
TResult<bool> Sender::revalidate(Outgoing r, Out& out, std::vector<msg::TransferCancel>* cancels) {
  if (source_unavailable(r)) return false;
  auto opened = shared_.fs->open_source(source_root_, r.source_path);
  bool readable = false;
  if (opened) {
    auto len = opened->file->len();
    // Stays false when the file is gone or its length cannot be read; the transfer is then
    // cancelled without a successor.
    readable = len.has_value();
    if (len && *len == r.file_size && fs::mtime_ns(opened->file->modified()) == r.source_mtime_ns) return true;
  }
  r.state = OutState::Cancelled;
  r.reason_code = kSourceChanged;
  TRY_VOID(save(r));
  msg::TransferCancel cancel{r.transfer_id, kSourceChanged, std::nullopt};
  // resync_plan() collects cancels in its own list to send them with the plan; other callers have
  // them sent on the control path.
  if (cancels) {
    cancels->push_back(cancel);
  } else {
    out.control(r.peer_id, std::move(cancel));
  }
  out.events.emplace_back(model::event::Cancelled{r.peer_id, r.transfer_id, kSourceChanged});
  replaced_.erase(r.transfer_id);
  if (readable) {
    // The changed file starts over as a new transfer with its own id, which has to be hashed
    // before it can be offered.
    TRY(added, add_file(r.peer_id, r.source_path));
    out.merge(std::move(added.second));
  }
  return false;
}

TResult<void> Sender::offer(Outgoing r, bool resume, Instant now, Out& out) {
  // TransferOpen carries the digest, so a row without one cannot be offered.
  if (!r.file_hash) return {};
  TRY_VOID(shared_.crash_at(model::CrashPoint::BeforeOpen));
  r.state = OutState::Offered;
  if (!resume) r.acked_offset = 0;
  // Saved before the offer is handed out, so that after a crash recover() finds the row as Offered
  // and pauses it for a resume.
  TRY_VOID(save(r));
  // Removes the stream mapping of an earlier attempt, which overwriting the entry in active_ would
  // leave behind.
  drop_active(r.transfer_id);
  Active a;
  a.peer = r.peer_id;
  a.offered_at = now;
  // Each offer gets a new number. A read begun under an earlier offer of the same transfer carries
  // the old one and is ignored when it comes back.
  a.seq = offer_seq_++;
  active_[r.transfer_id] = std::move(a);
  out.offers.emplace_back(r.peer_id, msg::TransferOpen{r.transfer_id, r.file_name, r.file_size, *r.file_hash,
                                                       r.chunk_size, resume, std::nullopt});
  return {};
}

// ---------------------------------------------------------------- streams and back-off

void Sender::bind_stream(StreamRoute stream, const TransferIdBytes& tid) {
  // Binds only if both sides are free. A mapping whose transfer no longer holds this stream is
  // stale and gets overwritten, while a transfer that already has a stream keeps it.
  auto mapped = by_stream_.find(stream);
  if (mapped != by_stream_.end()) {
    if (mapped->second == tid) return;
    // A stream still bound to its own transfer is never taken by another one.
    auto other = active_.find(mapped->second);
    if (other != active_.end() && other->second.binding == stream) return;
  }
  auto it = active_.find(tid);
  if (it == active_.end() || it->second.binding) return;
  it->second.binding = stream;
  by_stream_[stream] = tid;
}

void Sender::bind_stream(StreamRoute stream, const TransferIdBytes& tid, std::string_view peer) {
  // Another peer's frame naming this transfer must not claim a stream for it.
  if (auto it = active_.find(tid); it != active_.end() && it->second.peer == peer) bind_stream(stream, tid);
}

// Frees the slot, the stream mapping and the source handle, but leaves the row alone; the caller
// has to save the new state. Calling it for an unknown transfer does nothing.
void Sender::drop_active(const TransferIdBytes& tid) {
  auto it = active_.find(tid);
  if (it == active_.end()) return;
  if (it->second.binding) {
    auto m = by_stream_.find(*it->second.binding);
    // The mapping is erased only if it still names this transfer, since the stream may belong to
    // another one by now.
    if (m != by_stream_.end() && m->second == tid) by_stream_.erase(m);
  }
  active_.erase(it);
}

// Takes the offer off the list and tells whether it was made since the last escalation. Callers
// pass this to back_off() so that several offers failing together do not each lengthen the wait.
Sender::Taken Sender::take_offered(std::string_view peer, const TransferIdBytes& tid) {
  auto q = queues_.find(peer);
  if (q == queues_.end()) return Taken::Missing;
  auto it = q->second.offered.find(tid);
  if (it == q->second.offered.end()) return Taken::Missing;
  const bool current = it->second == q->second.failures;
  q->second.offered.erase(it);
  return current ? Taken::Current : Taken::Older;
}

void Sender::back_off(std::string_view peer, Instant now, bool escalate) {
  PeerQueue& q = queues_[std::string(peer)];
  q.probing = true;
  // Failures that arrive during a wait change nothing more than the probing flag, so a burst of
  // them counts once.
  if (q.not_before && now < *q.not_before) return;
  const std::chrono::nanoseconds first = lim_.first_backoff;
  const std::chrono::nanoseconds most = lim_.max_backoff;
  if (escalate) {
    ++q.failures;
    // With a first wait of 1 s and a maximum of 5 s, repeated escalation gives 1, 2, 4 and then 5
    // s. Without escalation the present wait is used again unchanged.
    q.backoff = q.backoff ? std::min(*q.backoff * 2, most) : first;
  } else if (!q.backoff) {
    q.backoff = first;
  }
  q.not_before = now + *q.backoff;
}

// Leaves probing and the failure count as they are: offers may go out at once, but still one at a
// time until on_ack() sees an answer to a current offer.
void Sender::reset_backoff(std::string_view peer) {
  PeerQueue& q = queues_[std::string(peer)];
  q.backoff.reset();
  q.not_before.reset();
}

// ---------------------------------------------------------------- data

std::vector<TransferIdBytes> Sender::ready_to_send() const {
  std::vector<TransferIdBytes> out;
  for (const auto& [tid, a] : active_) {
    // The window is not looked at here, so begin_data() may still answer Idle for a transfer in
    // this list.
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
  // One read at a time: a read starts at a.sent, which moves only on delivery, so a second one
  // would fetch the same bytes.
  if (!a.binding || !a.answered || a.reading) return DataRun{DataRun::Idle{}};
  // A stored chunk size of zero would keep the loop below from advancing, so at least 1 is used.
  const std::uint64_t cs = std::max<std::uint32_t>(r->chunk_size, 1);
  // The receiver allows window bytes beyond what it has acknowledged. With acked 100, window 300,
  // sent 200 and chunks of 100, the limit is 400, so at most two chunks are read now.
  const std::uint64_t limit = sat_add(a.acked, a.window);
  std::vector<std::uint64_t> lengths;
  for (std::uint64_t u = a.sent; u < r->file_size && lengths.size() < lim_.run_chunks;) {
    const std::uint64_t len = std::min(r->file_size - u, cs);
    if (sat_add(u, len) > limit) break;
    lengths.push_back(len);
    u += len;
  }
  if (lengths.empty() || !a.source) return DataRun{DataRun::Idle{}};
  // Stays set until end_data() is called with this offer's number; finish_data() does not clear
  // it.
  a.reading = true;
  // With a cloned handle the read is handed to the caller as a job. If cloning fails, the chunks
  // are read right here and the result is Sent.
  if (auto clone = a.source->try_clone()) {
    return DataRun{ReadJob{std::move(lengths), std::shared_ptr<fs::FsFile>(std::move(*clone)), a.sent, tid, a.seq,
                           *a.binding}};
  }
  // Copied first because deliver_data() may drop the Active, after which a no longer refers to
  // anything.
  const std::uint64_t seq = a.seq;
  auto chunks = fs::read_chunks(*a.source, a.sent, lengths);
  auto delivered = deliver_data(tid, *a.binding, a.sent, std::move(chunks), last_now_);
  if (!delivered) {
    // The caller receives only an error and no offer number, so the reading flag has to be cleared
    // here.
    end_data(tid, seq);
    return std::unexpected(delivered.error());
  }
  return DataRun{DataRun::Sent{std::move(*delivered), tid, seq}};
}

TResult<Out> Sender::finish_data(const ReadJob& job, fs::IoResult<std::vector<std::vector<std::uint8_t>>> result) {
  auto it = active_.find(job.transfer_id);
  // The transfer was dropped or offered anew while the read ran, so its bytes are discarded.
  if (it == active_.end() || it->second.seq != job.seq) return Out{};
  return deliver_data(job.transfer_id, job.binding, job.start, std::move(result), last_now_);
}

// Feeds an error into the same path as a failed read, for a job that was never carried out.
TResult<Out> Sender::fail_data(const TransferIdBytes& tid, std::uint64_t seq) {
  auto it = active_.find(tid);
  if (it == active_.end() || !it->second.binding || it->second.seq != seq) return Out{};
  return deliver_data(tid, *it->second.binding, it->second.sent,
                      std::unexpected(IoError::other("the read could not run")), last_now_);
}

void Sender::end_data(const TransferIdBytes& tid, std::uint64_t seq) {
  auto it = active_.find(tid);
  // The number check keeps the late end of an old read from clearing the flag of a newer one.
  if (it != active_.end() && it->second.seq == seq) it->second.reading = false;
}

TResult<Out> Sender::deliver_data(const TransferIdBytes& tid, StreamRoute stream, std::uint64_t start,
                                  fs::IoResult<std::vector<std::vector<std::uint8_t>>> chunks, Instant now) {
  Out out;
  auto it = active_.find(tid);
  // Chunks fit only if the transfer is still on the same stream and at the same position;
  // otherwise their offsets would be wrong.
  if (it == active_.end() || it->second.binding != stream || it->second.sent != start) return out;
  if (chunks) {
    for (auto& c : *chunks) {
      // The length is read before the chunk is moved into the message, and sent advances only
      // after the message has taken its offset.
      const std::uint64_t len = c.size();
      out.reply(stream.session, stream.stream, false, msg::TransferData{it->second.sent, std::move(c)});
      it->second.sent = sat_add(it->second.sent, len);
    }
    return out;
  }
  // A failed read ends the transfer. Dropping the Active first frees the slot for the pump at the
  // end of replace_changed().
  drop_active(tid);
  TRY(r, row(tid));
  if (r && is_open(r->state)) TRY_VOID(replace_changed(std::move(*r), stream, now, out));
  return out;
}

TResult<void> Sender::replace_changed(Outgoing r, StreamRoute stream, Instant now, Out& out) {
  std::optional<Prepared> replacement;
  // A transfer that is itself a replacement gets no further one while its mark stands, so a file
  // that keeps changing does not start an endless chain.
  if (!replaced_.contains(r.transfer_id)) {
    // If length and time are the same as before, the read failed for another reason, and starting
    // the same file again is not attempted.
    if (auto prep = prepare_file(r.peer_id, r.source_path);
        prep && !(prep->row.file_size == r.file_size && prep->row.source_mtime_ns == r.source_mtime_ns)) {
      replacement = std::move(*prep);
    }
  }
  TRY_VOID(shared_.crash_at(model::CrashPoint::SourceChangedBeforeCommit));
  const std::int64_t now_ms = shared_.now_ms();
  // The cancel and the new row are committed together, so a crash cannot leave the old transfer
  // cancelled and its successor lost. The successor is inserted only if the old row was still
  // open.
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
      replaced_.insert(replacement->row.transfer_id);
      // The job is released only after the commit, when its row exists.
      out.hashes.push_back(std::move(replacement->job));
    }
    out.cancel_on(stream.session, stream.stream, r.transfer_id, kSourceChanged);
    out.events.emplace_back(model::event::Cancelled{r.peer_id, r.transfer_id, kSourceChanged});
  } else {
    replaced_.erase(r.transfer_id);
  }
  return pump(now, r.peer_id, false, out);
}

// ---------------------------------------------------------------- answers

TResult<Out> Sender::on_ack(Instant now, std::string_view peer, StreamRoute stream, const TransferIdBytes& tid,
                            std::optional<std::uint64_t> offset) {
  last_now_ = now;
  Out out;
  bind_stream(stream, tid, peer);
  // Goes on only if this stream belongs to this transfer, either from before or through the call
  // above. An answer on a foreign stream is ignored.
  if (auto m = by_stream_.find(stream); m == by_stream_.end() || m->second != tid) return out;
  TRY(found, row(tid));
  if (!found || found->peer_id != peer) return out;
  Outgoing r = std::move(*found);
  auto it = active_.find(tid);
  const bool first_answer = it != active_.end() && !it->second.answered;
  if (first_answer) TRY_VOID(shared_.crash_at(model::CrashPoint::AfterOpenSent));
  // Only an answer to an offer made since the last escalation ends probing, which lets pump() use
  // all free slots again.
  if (take_offered(peer, tid) == Taken::Current) {
    PeerQueue& q = queues_[std::string(peer)];
    q.probing = false;
    q.not_before.reset();
    q.backoff.reset();
  }
  // No offset means the receiver has yet to accept. The slot is given up, and on_ready() later
  // brings the row back.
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
  const std::uint64_t cs = std::max<std::uint32_t>(r.chunk_size, 1);
  // An offset beyond the end breaks the protocol and closes the session, unless the transfer was
  // dropped here meanwhile and the answer is merely late.
  if (o > r.file_size) {
    if (it != active_.end()) out.closes.push_back(model::SessionClose{stream.session, kProtocol});
    return out;
  }
  // Offsets fall on chunk borders or at the very end: with chunks of 100 and a size of 250, 200
  // and 250 pass while 150 does not.
  const bool aligned = o == r.file_size || o % cs == 0;
  // The volatile source was lost between offer and answer. Pausing keeps the transfer alive for
  // attach_source(), where the check further down would cancel it.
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
  // Once answered, an offset may neither go back nor pass what was sent: with acked 100 and sent
  // 300, both 50 and 400 close the session.
  if (!aligned || (a.answered && (o < a.acked || o > a.sent))) {
    out.closes.push_back(model::SessionClose{stream.session, kProtocol});
    return out;
  }
  if (!a.answered) {
    std::shared_ptr<fs::FsFile> handle;
    // An empty file has no bytes to read, so it needs neither the check nor a handle.
    if (r.file_size > 0 && !source_matches(r, &handle)) {
      drop_active(tid);
      r.state = OutState::Cancelled;
      r.reason_code = kSourceChanged;
      TRY_VOID(save(r));
      out.cancel_on(stream.session, stream.stream, tid, kSourceChanged);
      out.events.emplace_back(model::event::Cancelled{r.peer_id, tid, kSourceChanged});
      if (shared_.fs->open_source(source_root_, r.source_path)) {
        // A failure to queue the changed file again is not passed on; the cancel stands by itself.
        if (auto added = add_file(peer, r.source_path)) out.merge(std::move(added->second));
      }
      reset_backoff(peer);
      TRY_VOID(pump(now, peer, false, out));
      return out;
    }
    a.answered = true;
    // Sending starts at the offset the receiver names, whatever the row says, which is how a
    // resume skips bytes already held.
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
  // Everything has arrived, but the transfer counts as delivered only with on_fin(). An empty file
  // gets here with its first answer, as 0 equals its size.
  if (o == r.file_size) {
    r.state = OutState::AwaitingVerify;
    // Repeated acknowledgements of the end must not send TransferDone again.
    newly_complete = !a.complete;
    a.complete = true;
  } else {
    r.state = OutState::Sending;
  }
  TRY_VOID(save(r, progress_only ? Durable::No : Durable::Yes));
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

TResult<Out> Sender::on_fin(Instant now, std::string_view peer, const TransferIdBytes& tid) {
  last_now_ = now;
  Out out;
  TRY(r, row(tid));
  // Cancelled is deliberately not in this list: if the peer reports the file as complete, that
  // outcome replaces a local cancel and its reason is cleared below.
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

TResult<Out> Sender::on_ready(Instant now, std::string_view peer, const TransferIdBytes& tid) {
  last_now_ = now;
  Out out;
  TRY(r, row(tid));
  if (!r || r->peer_id != peer) return out;
  // The peer is waiting for a transfer that has ended here, so it is told the stored reason again.
  if (r->state == OutState::Cancelled || r->state == OutState::Failed) {
    out.control(peer, msg::TransferCancel{tid, r->reason_code.value_or(kCancelled), std::nullopt});
    return out;
  }
  if (r->state == OutState::Completed || active_.contains(tid)) return out;
  r->receiver_paused = false;
  // pump() resumes from the paused rows, so an accepted transfer has to become Paused to be picked
  // up.
  if (r->state == OutState::PendingAccept) r->state = OutState::Paused;
  TRY_VOID(save(*r));
  reset_backoff(peer);
  TRY_VOID(pump(now, peer, false, out));
  return out;
}

TResult<Out> Sender::on_pause(Instant now, std::string_view peer, std::optional<StreamRoute> stream,
                              const TransferIdBytes& tid) {
  last_now_ = now;
  Out out;
  if (stream) bind_stream(*stream, tid, peer);
  TRY(r, row(tid));
  if (!r || r->peer_id != peer || model::is_terminal(r->state)) return out;
  drop_active(tid);
  take_offered(peer, tid);
  // Keeps later pumps from resuming the transfer until on_ready() clears the flag; user_resume()
  // and attach_source() pump with receiver-paused rows included.
  r->receiver_paused = true;
  r->state = OutState::Paused;
  TRY_VOID(save(*r));
  TRY_VOID(pump(now, peer, false, out));
  return out;
}

TResult<Out> Sender::on_cancel(Instant now, std::string_view peer, std::optional<StreamRoute> stream,
                               const TransferIdBytes& tid, std::uint32_t code) {
  last_now_ = now;
  Out out;
  if (stream) bind_stream(*stream, tid, peer);
  TRY(r, row(tid));
  if (!r || r->peer_id != peer || model::is_terminal(r->state)) return out;
  drop_active(tid);
  const Taken taken = take_offered(peer, tid);
  // The receiver does not know the transfer, so progress is worthless: it goes back to the queue
  // and starts from byte zero.
  if (code == kNotFound) {
    r->state = OutState::Queued;
    r->acked_offset = 0;
    TRY_VOID(save(*r));
    reset_backoff(peer);
    TRY_VOID(pump(now, peer, false, out));
    return out;
  }
  // The transfer stays queued and is tried again after a wait. There is no pump here; poll() runs
  // it when the wait is over. A refusal of an Older offer does not lengthen the wait.
  if (code == kQuota) {
    r->state = OutState::Queued;
    TRY_VOID(save(*r));
    back_off(peer, now, taken != Taken::Older);
    return out;
  }
  // These codes settle the row as Cancelled; any other code that gets this far makes it Failed.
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

TResult<Out> Sender::on_stream_error(Instant now, std::string_view peer, StreamRoute stream, std::uint32_t code) {
  last_now_ = now;
  Out out;
  auto m = by_stream_.find(stream);
  if (m == by_stream_.end()) return out;
  const TransferIdBytes tid = m->second;
  // Only the stream is given up. The Active stays, unbound, so that another stream can be bound to
  // it; if none is, the offer timeout in poll() applies.
  if (code == kSuperseded) {
    by_stream_.erase(m);
    if (auto it = active_.find(tid); it != active_.end() && it->second.binding == stream) it->second.binding.reset();
    return out;
  }
  bool still_offered = false;
  // Has to be read before take_offered() removes the entry. A fresh offer without an answer goes
  // back to the queue, while anything further along is paused and resumed.
  if (auto q = queues_.find(peer); q != queues_.end()) still_offered = q->second.offered.contains(tid);
  drop_active(tid);
  const Taken taken = take_offered(peer, tid);
  TRY(r, row(tid));
  if (r && is_open(r->state)) {
    r->state = still_offered ? OutState::Queued : OutState::Paused;
    TRY_VOID(save(*r));
  }
  back_off(peer, now, taken != Taken::Older);
  return out;
}

TResult<void> Sender::open_failed(const TransferIdBytes& tid, bool ignore) {
  if (ignore) return {};
  drop_active(tid);
  TRY(r, row(tid));
  if (!r) return {};
  auto q = queues_.find(r->peer_id);
  const bool listed = q != queues_.end() && q->second.offered.contains(tid);
  if (r->state == OutState::Offered) {
    // Only a fresh offer without progress returns to the queue. A resumed one is not listed in
    // offered and becomes Paused, which keeps its acknowledged offset.
    r->state = r->acked_offset == 0 && listed ? OutState::Queued : OutState::Paused;
    TRY_VOID(save(*r));
  }
  if (q != queues_.end()) q->second.offered.erase(tid);
  return {};
}

TResult<Status> Sender::status(std::string_view peer, const TransferIdBytes& tid) {
  TRY(r, row(tid));
  // A transfer of another peer gets the same default answer as an unknown one, so the reply does
  // not reveal that it exists.
  if (!r || r->peer_id != peer) return Status{};
  return Status{kStatusCodes.at(static_cast<std::size_t>(r->state)), r->acked_offset};
}

// ---------------------------------------------------------------- the local user

TResult<Out> Sender::user_pause(Instant now, const TransferIdBytes& tid) {
  last_now_ = now;
  TRY(r, row(tid));
  if (!r) return std::unexpected(TransferError::not_found());
  if (model::is_terminal(r->state)) return std::unexpected(TransferError::not_allowed("already finished"));
  std::optional<StreamRoute> bound;
  // The binding has to be copied before drop_active() erases it, because the pause is sent on that
  // stream.
  if (auto it = active_.find(tid); it != active_.end()) bound = it->second.binding;
  drop_active(tid);
  take_offered(r->peer_id, tid);
  r->sender_paused = true;
  // A hashing or queued row keeps its state and only gets the flag, and the peer is not told.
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

TResult<Out> Sender::user_resume(Instant now, const TransferIdBytes& tid) {
  last_now_ = now;
  TRY(r, row(tid));
  if (!r) return std::unexpected(TransferError::not_found());
  if (!r->sender_paused) return std::unexpected(TransferError::not_allowed("not paused by the sender"));
  r->sender_paused = false;
  TRY_VOID(save(*r));
  // Asking to resume a queued transfer also ends the peer's current wait, so the pump below can
  // offer it at once.
  if (r->state == OutState::Queued) reset_backoff(r->peer_id);
  Out out;
  TRY_VOID(pump(now, r->peer_id, true, out));
  return out;
}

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
  // With a stream the cancel goes out on it; otherwise the control path carries it, even if the
  // transfer was not offered yet.
  if (bound) {
    out.cancel_on(bound->session, bound->stream, tid, kCancelled);
  } else {
    out.control(r->peer_id, msg::TransferCancel{tid, kCancelled, std::nullopt});
  }
  reset_backoff(r->peer_id);
  TRY_VOID(pump(now, r->peer_id, false, out));
  return out;
}

// ---------------------------------------------------------------- sessions and upkeep

void Sender::on_session_up(std::string_view peer, std::uint64_t session, SessionLimits limits) {
  auto& list = sessions_[std::string(peer)];
  // Registering a session again moves it to the end, so its new limits become the ones in force.
  std::erase_if(list, [&](const auto& e) { return e.first == session; });
  list.emplace_back(session, limits);
}

TResult<void> Sender::on_session_down(std::string_view peer, std::uint64_t session,
                                      const std::vector<TransferIdBytes>& tids) {
  if (auto it = sessions_.find(peer); it != sessions_.end()) {
    // If another session remains, the latest of those supplies the limits from here on.
    std::erase_if(it->second, [&](const auto& e) { return e.first == session; });
    if (it->second.empty()) sessions_.erase(it);
  }
  for (const auto& tid : tids) {
    drop_active(tid);
    TRY(r, row(tid));
    if (!r) continue;
    if (on_the_wire(r->state)) {
      r->state = OutState::Paused;
      TRY_VOID(save(*r));
    }
    // A leftover entry would block the peer: while probing, pump() makes no fresh offer as long as
    // offered is not empty.
    if (auto q = queues_.find(r->peer_id); q != queues_.end()) q->second.offered.erase(tid);
  }
  return {};
}

TResult<ResyncPlan> Sender::resync_plan(Instant now, std::string_view peer, const std::set<TransferIdBytes>& known) {
  last_now_ = now;
  const std::int64_t now_ms = shared_.now_ms();
  reset_backoff(peer);
  const auto lim = session_limits_of(peer);
  // The plan may be made before a session is registered; 4 slots are assumed in that case.
  const std::uint64_t slots = lim ? lim->max_streams : 4;
  std::uint64_t busy = 0;
  for (const auto& [tid, a] : active_) busy += a.peer == peer ? 1 : 0;
  std::uint64_t free = sat_sub(slots, busy);
  // Guards the subtraction, which would overflow for a clock value close to INT64_MIN.
  const std::int64_t since = now_ms < INT64_MIN + lim_.resync_cancel_ms ? INT64_MIN : now_ms - lim_.resync_cancel_ms;
  TRY(list, shared_.with_db([&](rows::Conn& c) { return rows::outgoing_resync_for_peer(c, peer, since); }));
  ResyncPlan plan;
  Out produced;
  for (auto& r : list) {
    if (r.state == OutState::Cancelled) {
      if (now_ms - r.updated_at <= lim_.resync_cancel_ms) {
        plan.cancels.push_back(msg::TransferCancel{r.transfer_id, r.reason_code.value_or(kCancelled), std::nullopt});
      }
      continue;
    }
    // Skipped rows stay as they are. After the resync, the pump in on_resynced() may still pick
    // them up.
    if (r.sender_paused || known.contains(r.transfer_id) || active_.contains(r.transfer_id) || free == 0) continue;
    replaced_.erase(r.transfer_id);
    TRY(ok, revalidate(r, produced, &plan.cancels));
    if (!ok || !r.file_hash) continue;
    // Does what offer() does, but puts the message into the plan and marks each offer as a resume.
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
  // Events and hash jobs from changed sources are held until on_resynced() hands them out. Merging
  // keeps what an earlier plan left there.
  pending_.merge(std::move(produced));
  return plan;
}

TResult<Out> Sender::on_resynced(Instant now, std::string_view peer) {
  last_now_ = now;
  Out out = std::move(pending_);
  // A moved-from object need not be empty, so pending_ is reset explicitly to avoid handing
  // anything out twice.
  pending_ = Out{};
  TRY_VOID(pump(now, peer, false, out));
  return out;
}

TResult<Out> Sender::recover() {
  TRY(list, shared_.with_db([](rows::Conn& c) { return rows::outgoing_all(c); }));
  Out out;
  for (auto& r : list) {
    // Volatile sources are not assumed to outlive a restart, so open rows, hashing ones included,
    // are paused until their source can be reached.
    if (volatile_sources_) {
      if (is_open(r.state) && r.state != OutState::Paused) {
        r.state = OutState::Paused;
        TRY_VOID(save(r));
      }
      continue;
    }
    // Hash jobs live only in memory, so an interrupted one is issued again from the row.
    if (r.state == OutState::Hashing) {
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
    // Expiry takes two rounds: an open row first becomes Failed, and since save() restarts its
    // period, it is deleted only by a later call once that has run out too.
    if (is_open(r.state)) {
      r.state = OutState::Failed;
      r.reason_code = kExpired;
      TRY_VOID(save(r));
    } else {
      TRY_VOID(delete_row(r.transfer_id));
    }
  }
  // Read again because the first pass changed and deleted rows. The groups below point into this
  // list, so it must stay untouched until pruning is done.
  TRY(again, shared_.with_db([](rows::Conn& c) { return rows::outgoing_all(c); }));
  std::map<std::string, std::vector<const Outgoing*>> completed;
  std::map<std::string, std::vector<const Outgoing*>> failed;
  for (const auto& r : again) {
    if (r.state == OutState::Completed) completed[r.peer_id].push_back(&r);
    if (r.state == OutState::Cancelled || r.state == OutState::Failed) failed[r.peer_id].push_back(&r);
  }
  // Keeps the newest rows of each peer. With 7 rows and keep 5, the two oldest go; equal times are
  // ordered by id so the choice is stable.
  auto prune = [&](std::map<std::string, std::vector<const Outgoing*>>& groups, std::uint64_t keep) -> TResult<void> {
    for (auto& [peer, g] : groups) {
      // Also protects the unsigned subtraction in the loop bound below from wrapping.
      if (g.size() <= keep) continue;
      std::sort(g.begin(), g.end(), [](const Outgoing* a, const Outgoing* b) {
        return std::tie(a->updated_at, a->transfer_id) < std::tie(b->updated_at, b->transfer_id);
      });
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
  // Collected first because open_failed() erases from active_, which must not happen while
  // iterating over it.
  std::vector<std::pair<TransferIdBytes, std::string>> stale;
  for (const auto& [tid, a] : active_) {
    if (!a.binding && now - a.offered_at >= lim_.offer_timeout) stale.emplace_back(tid, a.peer);
  }
  for (const auto& [tid, peer] : stale) {
    TRY_VOID(open_failed(tid, false));
    TRY_VOID(pump(now, peer, false, out));
  }
  std::vector<std::string> due;
  for (auto& [peer, q] : queues_) {
    if (q.not_before && *q.not_before <= now) due.push_back(peer);
  }
  for (const auto& peer : due) {
    // Only the deadline is cleared. The length of the wait is kept, so another failure doubles it
    // instead of starting small.
    queues_[peer].not_before.reset();
    TRY_VOID(pump(now, peer, false, out));
  }
  return out;
}

// True when poll() has no offer timeout or back-off to watch. Queued or paused rows may still
// exist.
bool Sender::idle() const {
  return active_.empty() &&
         std::none_of(queues_.begin(), queues_.end(), [](const auto& q) { return q.second.not_before.has_value(); });
}

TResult<std::vector<Outgoing>> Sender::page(const rows::PageQuery& q) {
  return shared_.with_db([&](rows::Conn& c) { return rows::outgoing_page(c, q); });
}
TResult<std::vector<Outgoing>> Sender::list_active() {
  return shared_.with_db([](rows::Conn& c) { return rows::outgoing_active(c); });
}
TResult<std::uint64_t> Sender::count_active() {
  return shared_.with_db([](rows::Conn& c) { return rows::outgoing_active_total(c); });
}

}  // namespace weftline_core::transfer::sender
