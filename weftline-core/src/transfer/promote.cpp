/*
 * Moves a fully received file from its staging name to its final name after checking length and
 * hash. It renames without replacing, and falls back to a copy plus a rename when the two names
 * are on different volumes. No database row is touched here: the receiver turns the outcome into
 * one, and after Exists raises the collision index and queues the job again. Failures leave
 * run_inner either as a PromoteOutcome or as an error, and outcome() folds the two into one.
 */
#include "weftline_core/transfer/promote.hpp"

#include "weftline_core/transfer/filename.hpp"
#include "weftline_crypto/hash.hpp"

namespace weftline_core::transfer::promote {
namespace {

using Kind = PromoteOutcome::Kind;
using model::CrashPoint;

PromoteOutcome simple(Kind k) { return PromoteOutcome{k, {}, {}, {}}; }
PromoteOutcome io_outcome(IoError e) { return PromoteOutcome{Kind::Io, {}, {}, std::move(e)}; }
TResult<PromoteOutcome> io_err(IoError e) { return std::unexpected(TransferError::io(std::move(e))); }

}  // namespace

// The name follows collision_index, so raising the index and running the job again tries the next
// candidate.
path PromotionJob::final_path() const { return dir / filename::with_collision_suffix(name, collision_index); }

TResult<PromoteOutcome> PromotionJob::run_inner(const Precomputed& pre) {
  const path final = final_path();
  auto crash_point = [&](CrashPoint p) -> bool { return crash && crash->crash_at(p); };
  const fs::CrashCheck check = crash_point;

  // An empty transfer has no staging file, so the final file is created directly. Creating it is
  // also the claim on the name, and a name already taken comes back as Exists. The expected hash
  // must still be that of no bytes.
  if (size == 0) {
    if (weftline_crypto::hash::blake3_256({}) != expected) return simple(Kind::HashMismatch);
    auto f = fs->create_new(final);
    if (!f) {
      if (f.error().code == std::errc::file_exists) return simple(Kind::Exists);
      return io_outcome(f.error());
    }
    if (auto s = f->file->sync(); !s) return io_err(s.error());
    f->file.reset();
    if (crash_point(CrashPoint::PromotionAfterRename)) {
      return std::unexpected(TransferError::injected_crash(CrashPoint::PromotionAfterRename));
    }
    // Until the directory is synced a power failure could lose the new name, so Promoted is
    // reported only after this.
    if (auto s = fs->sync_dir(dir); !s) return io_err(s.error());
    return PromoteOutcome{Kind::Promoted, final, {}, {}};
  }

  if (!part_path) return io_outcome(IoError::other("no part file"));
  model::Digest digest{};
  std::uint64_t count = 0;
  // A digest that was worked out earlier says nothing about the file as it is now, so its length
  // is read from disk; a file cut or grown since then is caught by the checks below.
  auto meta_len = [&]() -> TResult<std::uint64_t> {
    auto m = fs->symlink_metadata(*part_path);
    if (!m) return std::unexpected(TransferError::io(m.error()));
    return m->len;
  };
  bool found = false;
  // The sources are tried in this order: digest of the running hash, result computed beforehand,
  // hash of a resumed transfer, full read. An error in pre ends the job, whereas a resume hash
  // that failed or did not cover exactly size bytes is passed over in favour of the full read.
  if (verified) {
    auto n = meta_len();
    if (!n) return std::unexpected(n.error());
    digest = *verified;
    count = *n;
    found = true;
  } else if (pre) {
    if (!*pre) return io_err(pre->error());
    digest = (*pre)->digest;
    count = (*pre)->len;
    found = true;
  } else if (resume_hash) {
    if (auto r = resume_hash->wait(); r && r->count == size) {
      auto n = meta_len();
      if (!n) return std::unexpected(n.error());
      digest = r->digest;
      count = *n;
      found = true;
    }
  }
  if (!found) {
    auto h = fs::hash_path(*fs, *part_path);
    if (!h) return io_err(h.error());
    digest = h->digest;
    count = h->len;
  }
  // A short file is an I/O outcome, a long or differing one a hash mismatch, and the receiver
  // reports different codes for them. With size 100, 90 bytes give Io and 110 bytes give
  // HashMismatch, whatever the digest.
  if (count < size) return io_outcome(IoError::other("failed to fill whole buffer"));
  if (count > size || digest != expected) return simple(Kind::HashMismatch);

  auto moved = fs->rename_no_replace(*part_path, final, strategy, check);
  if (!moved) {
    const auto& e = moved.error();
    switch (e.kind) {
      case fs::PromoteError::Kind::Exists: return simple(Kind::Exists);
      case fs::PromoteError::Kind::Io: return io_outcome(e.io);
      case fs::PromoteError::Kind::InjectedCrash: return PromoteOutcome{Kind::InjectedCrash, {}, e.point, {}};
      // The one case that goes on: the part file is on another volume, so it is copied next to its
      // destination first. A half-written copy then stands under a staging name and not under the
      // final one.
      case fs::PromoteError::Kind::CrossDevice: break;
    }
    const path copy = dir / filename::staging_name(part_id, fsops::TempKind::Copy);
    // A copy kept from a round that ended in Exists is used again, so a name collision does not
    // cost a second copy. Any other leftover may be incomplete and is removed before copying.
    if (!(keep_copy && fs->exists(copy))) {
      (void)fs->remove_file(copy);
      if (auto c = fs::copy_new_synced(*fs, *part_path, copy); !c) return io_outcome(c.error());
    }
    if (crash_point(CrashPoint::PromotionAfterCopy)) {
      return std::unexpected(TransferError::injected_crash(CrashPoint::PromotionAfterCopy));
    }
    auto placed = fs->rename_no_replace(copy, final, strategy, check);
    if (!placed) {
      const auto& pe = placed.error();
      switch (pe.kind) {
        case fs::PromoteError::Kind::Exists: keep_copy = true; return simple(Kind::Exists);
        case fs::PromoteError::Kind::CrossDevice:
          return io_outcome(IoError::other("copy is on another volume than its destination"));
        case fs::PromoteError::Kind::Io: return io_outcome(pe.io);
        case fs::PromoteError::Kind::InjectedCrash: return std::unexpected(TransferError::injected_crash(pe.point));
      }
    }
    // The part file is removed only after the copy has taken the final name; a failure before this
    // leaves it to start again from.
    keep_copy = false;
    (void)fs->remove_file(*part_path);
  }
  if (crash_point(CrashPoint::PromotionAfterRename)) {
    return std::unexpected(TransferError::injected_crash(CrashPoint::PromotionAfterRename));
  }
  if (auto s = fs->sync_dir(dir); !s) return io_err(s.error());
  return PromoteOutcome{Kind::Promoted, final, {}, {}};
}

// Crash points and I/O errors keep their details. Any other error is reduced to its message in an
// Io outcome, so finish_promotion has a single type to deal with.
PromoteOutcome PromotionJob::outcome(TResult<PromoteOutcome> r) {
  if (r) return std::move(*r);
  const auto& e = r.error();
  if (e.kind() == TransferError::Kind::Io) return io_outcome(*e.io_error());
  if (e.kind() == TransferError::Kind::InjectedCrash) return PromoteOutcome{Kind::InjectedCrash, {}, *e.crash_point(), {}};
  return io_outcome(IoError::other(e.message()));
}

}  // namespace weftline_core::transfer::promote
