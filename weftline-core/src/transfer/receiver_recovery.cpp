// The receiver's recovery at engine start (rows, staging files and strays in the incoming folder)
// and retention: expired rows and the per-peer limits on finished ones, with their files.
#include "weftline_core/transfer/receiver.hpp"

#include "text_util.hpp"
#include "transfer/receiver_private.hpp"
#include "weftline_core/transfer/fsops.hpp"
#include "weftline_log/log.hpp"

namespace weftline_core::transfer::receiver {

// Brings rows and files back into agreement, at start through recover and later through retention.
// recover first settles each row by what is on disk, then reloads the rows and sweeps staging
// files and strays that none of them claims. retention ends overdue transfers and then trims
// finished ones per peer. Both delete through discard_row, which relies on counts of final names
// so that a file claimed by two rows outlives the first of them. Only names directly inside the
// incoming folder are counted, by path or by file identity; other paths give no name.
std::optional<std::string> Receiver::final_name_in_incoming(const Incoming& row) {
  if (!row.final_path) return std::nullopt;
  const path parent = row.final_path->parent_path();
  if (!rows::same_path(parent, rules_.incoming_dir) && !shared_.fs->same_file(parent, rules_.incoming_dir)) {
    return std::nullopt;
  }
  const path name = row.final_path->filename();
  if (name.empty() || name == "." || name == "..") return std::nullopt;
  return name.native();
}

// Counts the rows that claim each name in the incoming folder. Verifying rows count too, since
// their file may already be in place.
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

TResult<NameCounts> Receiver::load_final_name_counts() {
  constexpr std::array states{InState::Completed, InState::Verifying};
  TRY(paths, shared_.with_db([&](rows::Conn& c) { return rows::incoming_final_paths(c, states); }));
  std::vector<Incoming> list;
  for (auto& p : paths) {
    Incoming r;
    // The query has already picked the states; Completed is set only so that count_final_names
    // doesn't skip the entry.
    r.state = InState::Completed;
    r.final_path = std::move(p);
    list.push_back(std::move(r));
  }
  return count_final_names(list);
}

// Deletes the received file first and the row second. After a crash in between the row is still
// there, and the next attempt accepts the missing file as deleted. If the file can't be deleted
// the row stays and the call still succeeds, so one stubborn file doesn't stop the caller's loop.
TResult<void> Receiver::discard_row(const Incoming& row, NameCounts& counts) {
  const auto name = final_name_in_incoming(row);
  if (owns_received_files && row.state == InState::Completed) {
    // With two completed rows on one name the count is 2: the first discard keeps the file and
    // lowers the count to 1, the second deletes the file.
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

// Tells an empty file left by an interrupted promotion from somebody else's file. It has to be a
// regular file of length 0, not owned by another row and not much older than the row's last
// update. For a row of size 0 the answer is no, as an empty file could be the finished result.
bool Receiver::is_own_placeholder(const Incoming& row, const path& p) {
  auto owned = shared_.with_db(
      [&](rows::Conn& c) { return rows::incoming_final_path_owned_by_other(c, row.peer_id, row.transfer_id, p); });
  if (owned && *owned) return false;
  if (row.file_size == 0) return false;
  auto meta = shared_.fs->symlink_metadata(p);
  if (!meta || !meta->is_file || meta->len != 0 || !meta->modified) return false;
  // With updated_at 5000 and a slack of 2000 the bound is 3000, so a file modified at 3500
  // qualifies and one at 2900 does not. An update time below the slack gives 0 instead of a
  // negative bound.
  const std::int64_t bound = row.updated_at < lim_.placeholder_slack_ms ? 0 : row.updated_at - lim_.placeholder_slack_ms;
  const std::int64_t mtime_ms = fs::mtime_ns(meta->modified) / 1'000'000;
  return mtime_ms >= bound;
}

TResult<void> Receiver::complete_recovered(Incoming row, bool remove_part) {
  if (remove_part && row.part_path) (void)shared_.fs->remove_file(*row.part_path);
  if (row.final_path) {
    // The folder is synced before the row says Completed, as a new name may otherwise be lost in a
    // power failure.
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

// Callers in recover get here only after finding the staging file missing, so clearing part_path
// leaves no data behind.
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

TResult<void> Receiver::restart_promotion(Incoming row, std::uint32_t index, Out& out) {
  // start_promotion consumes the row, while keep_finished still needs its path and sizes. The
  // entry is made only after the Verifying row has been saved.
  const Incoming copy = row;
  TRY(job, start_promotion(std::move(row), index));
  keep_finished(copy);
  out.promotions.push_back(std::move(job));
  return {};
}

namespace {
// A file that can't be read counts as no match.
bool hash_matches(const fs::IoResult<fs::HashedFile>& h, const Incoming& row) {
  return h && h->len == row.file_size && h->digest == row.expected_hash;
}
}  // namespace

// Meant for engine start, before streams exist: it treats Receiving rows as interrupted and
// staging files without a live row as leftovers. Jobs for unfinished promotions and events for
// transfers that ended are returned to the caller.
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
        const std::uint64_t prefix = resume_offset(row);
        if (row.file_size > 0 && row.part_path) {
          if (auto f = fsys.open_existing(*row.part_path)) {
            auto len = f->file->len();
            if (!len) return std::unexpected(TransferError::io(len.error()));
            (void)f->file->modified();
            // Bytes beyond the resume point are not vouched for by the row, so they are cut off
            // and the cut is synced before the offset is saved.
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
        const bool part = row.part_path && fsys.exists(*row.part_path);
        const bool final = row.final_path && fsys.exists(*row.final_path);
        // A reason on a Verifying row is a cancel that had not been carried out. The final path is
        // removed only if it is the staging file under a second name or our own placeholder, so a
        // foreign file there survives.
        if (row.reason_code) {
          if (row.part_path && row.final_path &&
              (fsys.same_file(*row.part_path, *row.final_path) || is_own_placeholder(row, *row.final_path))) {
            (void)fsys.remove_file(*row.final_path);
          }
          const std::uint32_t code = *row.reason_code;
          TRY_VOID(end_transfer(Key{row.peer_id, row.transfer_id}, InState::Cancelled, code));
          out.events.emplace_back(model::event::Cancelled{row.peer_id, row.transfer_id, code});
        } else if (row.final_path && row.file_size > 0) {
          // The final name was never taken, so the promotion simply runs again from the first
          // name.
          if (part && !final) {
            TRY_VOID(restart_promotion(row, 0, out));
          } else if (part && final) {
            if (is_own_placeholder(row, *row.final_path)) {
              (void)fsys.remove_file(*row.final_path);
              TRY_VOID(restart_promotion(row, 0, out));
            } else if (fsys.same_file(*row.part_path, *row.final_path) ||
                       hash_matches(fs::hash_path(fsys, *row.final_path), row)) {
              TRY_VOID(complete_recovered(row, true));
            } else {
              // The name belongs to some other file, so the search starts at index 1 and leaves
              // that file alone.
              TRY_VOID(restart_promotion(row, 1, out));
            }
          } else if (final) {
            // Only the final file is left, as after a move whose commit was lost. Its length and
            // hash decide, since no staging data remains for another try.
            if (hash_matches(fs::hash_path(fsys, *row.final_path), row)) {
              TRY_VOID(complete_recovered(row, false));
            } else {
              TRY_VOID(fail_recovered(row, out));
            }
          } else {
            TRY_VOID(fail_recovered(row, out));
          }
        } else if (row.final_path) {
          // An empty file has no staging file to compare with, so the content under the final name
          // decides alone.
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

  // Loaded again because the pass above changed states and deleted rows, and the sweeps must judge
  // by the result.
  TRY(again, shared_.with_db([](rows::Conn& c) { return rows::incoming_all(c); }));
  std::vector<path> dirs{rules_.incoming_dir};
  std::set<model::PartIdBytes> live;
  for (const auto& row : again) {
    if (row.destination_dir) dirs.push_back(*row.destination_dir);
    if (row.part_path) dirs.push_back(fsops::parent_of(*row.part_path));
    // Part ids of unfinished rows protect their staging files; those of finished rows do not, so
    // their leftovers go.
    if (!model::is_terminal(row.state)) live.insert(row.part_id);
  }
  std::set<std::string> seen;
  for (const auto& dir : dirs) {
    // Many rows share a folder, so each normalized path is scanned once.
    if (!seen.insert(dir.lexically_normal().native()).second) continue;
    auto entries = fsys.read_dir(dir);
    if (!entries) continue;
    for (const auto& e : *entries) {
      const std::string name = e.filename().native();
      auto parsed = fsops::parse_temp_name(name);
      // Only names that parse as our own staging names are considered, which leaves the user's
      // files in chosen folders alone.
      if (parsed && !live.contains(parsed->part_id)) (void)fsys.remove_file(e);
    }
  }

  if (owns_received_files) {
    bool all_inside = true;
    std::set<std::string> names;
    for (const auto& row : again) {
      // One completed row whose file is not recognized inside the incoming folder turns the whole
      // sweep off, since its name would be missing from the list of files to keep.
      if (row.state == InState::Completed && row.final_path && !final_name_in_incoming(row)) all_inside = false;
      if (auto n = final_name_in_incoming(row)) names.insert(*n);
    }
    if (all_inside) {
      if (auto entries = fsys.read_dir(rules_.incoming_dir)) {
        for (const auto& e : *entries) {
          const std::string name = e.filename().native();
          // Staging names were dealt with above; those still present may belong to live transfers.
          if (names.contains(name) || fsops::parse_temp_name(name)) continue;
          auto meta = fsys.symlink_metadata(e);
          // Folders stay, and a symbolic link is judged and removed as itself, not as its target.
          if (meta && !meta->is_dir) (void)fsys.remove_file(e);
        }
      }
    }
  }
  return out;
}

// Works in two passes: first the rows that are due, then the per-peer limits on finished rows. A
// row with an entry in streams_ is skipped in the first pass, and Verifying rows are not ended in
// either.
TResult<void> Receiver::retention() {
  const std::int64_t now_ms = shared_.now_ms();
  TRY(counts, load_final_name_counts());
  TRY(due, shared_.with_db([&](rows::Conn& c) { return rows::incoming_due(c, now_ms); }));
  for (const auto& row : due) {
    const Key key{row.peer_id, row.transfer_id};
    if (streams_.contains(key)) continue;
    switch (row.state) {
      case InState::PendingAccept: {
        // An unanswered offer is timed from its creation, not by expires_at: created at 1000 with
        // a period of 500, it ends at 1500. A sum that would overflow becomes the largest time, so
        // the offer doesn't expire early.
        const std::int64_t at =
            row.created_at > model::kI64Max - lim_.pending_offer_ms ? model::kI64Max : row.created_at + lim_.pending_offer_ms;
        if (now_ms >= at) TRY_VOID(end_transfer(key, InState::Cancelled, kExpired));
        break;
      }
      case InState::Receiving:
      case InState::Paused:
        if (now_ms >= row.expires_at) TRY_VOID(end_transfer(key, InState::Failed, kExpired));
        break;
      case InState::Verifying: break;
      default:
        if (now_ms >= row.expires_at) TRY_VOID(discard_row(row, counts));
        break;
    }
  }
  // Verifying rows are loaded only for the name counts, so that pruning doesn't delete a file such
  // a row also claims. They enter neither group below.
  constexpr std::array states{InState::Completed, InState::Cancelled, InState::Failed, InState::Verifying};
  TRY(finished, shared_.with_db([&](rows::Conn& c) { return rows::incoming_in_states(c, states); }));
  // Counted anew, because the first pass may have deleted rows. The groups below point into this
  // list, so it must not change until pruning ends.
  NameCounts fcounts = count_final_names(finished);
  std::map<std::string, std::vector<const Incoming*>> completed;
  std::map<std::string, std::vector<const Incoming*>> failed;
  for (const auto& row : finished) {
    if (row.state == InState::Completed) completed[row.peer_id].push_back(&row);
    if (row.state == InState::Cancelled || row.state == InState::Failed) failed[row.peer_id].push_back(&row);
  }
  auto prune = [&](std::vector<const Incoming*>& group, std::uint64_t limit) -> TResult<void> {
    // Also keeps the subtraction below from wrapping when the group is smaller than the limit.
    if (group.size() <= limit) return {};
    // Oldest update first; the transfer id breaks ties, so equal times still give a fixed order.
    std::sort(group.begin(), group.end(), [](const Incoming* a, const Incoming* b) {
      return std::tie(a->updated_at, a->transfer_id) < std::tie(b->updated_at, b->transfer_id);
    });
    // With 7 rows and a limit of 5, entries 0 and 1 go, the two updated longest ago. A row whose
    // file can't be deleted stays, so the group may remain above its limit.
    for (std::size_t i = 0; i < group.size() - limit; ++i) TRY_VOID(discard_row(*group[i], fcounts));
    return {};
  };
  std::set<std::string> peers;
  for (const auto& [p, g] : completed) peers.insert(p);
  for (const auto& [p, g] : failed) peers.insert(p);
  for (const auto& p : peers) {
    // A peer found in only one map gets an empty group in the other, which prune leaves at once.
    TRY_VOID(prune(completed[p], lim_.keep_completed));
    TRY_VOID(prune(failed[p], lim_.keep_failed));
  }
  return {};
}

}  // namespace weftline_core::transfer::receiver
