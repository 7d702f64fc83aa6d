// The receiver's construction and what every step shares: its rows and their listing, the session
// limits, resume offsets, free space, the stream table and the end of a transfer.
#include "weftline_core/transfer/receiver.hpp"

#include "transfer/receiver_private.hpp"
#include "weftline_core/transfer/filename.hpp"
#include "weftline_core/transfer/fsops.hpp"

namespace weftline_core::transfer::receiver {

Receiver::Receiver(Shared shared, Rules rules, std::shared_ptr<fs::FreeSpace> free_space, Limits limits)
    : shared_(std::move(shared)), rules_(std::move(rules)), free_space_(std::move(free_space)), lim_(limits) {}

const Active* Receiver::active(std::string_view peer, const TransferIdBytes& tid) const {
  auto it = streams_.find(Key{std::string(peer), tid});
  return it == streams_.end() ? nullptr : &it->second;
}

TResult<std::optional<Incoming>> Receiver::load_row(std::string_view peer, const TransferIdBytes& tid) {
  return shared_.with_db([&](rows::Conn& c) { return rows::incoming_get(c, peer, tid); });
}

// A row saved in a terminal state also bumps the shared revision, and the caller gets the result
// of the write itself.
TResult<void> Receiver::save_row(const Incoming& row) {
  auto r = shared_.with_db([&](rows::Conn& c) { return rows::incoming_save(c, row); });
  if (model::is_terminal(row.state)) shared_.bump_revision();
  return r;
}

SessionLimits Receiver::limits_of(std::uint64_t session) const {
  auto it = limits_.find(session);
  return it == limits_.end() ? SessionLimits{} : it->second;
}

// Walks routes_, so a stream without a route is not counted for any session.
std::uint64_t Receiver::streams_on(std::uint64_t session) const {
  std::uint64_t n = 0;
  for (const auto& [route, key] : routes_) n += route.session == session ? 1 : 0;
  return n;
}

path Receiver::destination_of(const Incoming& row) const { return row.destination_dir.value_or(rules_.incoming_dir); }

std::uint64_t Receiver::resume_offset(const Incoming& row) {
  if (row.file_size == 0 || !row.part_path) return 0;
  auto meta = shared_.fs->symlink_metadata(*row.part_path);
  if (!meta || !meta->is_file) return 0;
  // The part file may be shorter or longer than the recorded offset, so the smallest of length,
  // offset and file size wins. With a 10000-byte part, a recorded 9000, a file of 20000 and chunks
  // of 4096, off starts at 9000 and is rounded down to 8192.
  std::uint64_t off = std::min({meta->len, row.received_offset, row.file_size});
  // A complete file keeps its exact size, since its last chunk may be short and rounding would
  // drop it.
  if (off < row.file_size) {
    // A stored chunk size of 0 would divide by zero below; 1 leaves the offset unrounded.
    const std::uint64_t cs = std::max<std::uint64_t>(row.chunk_size, 1);
    off -= off % cs;
  }
  return off;
}

// When the free space can't be read the answer is no, so unknown counts as full.
bool Receiver::space_for(const path& dir, std::uint64_t needed) {
  auto avail = free_space_->available(dir);
  return avail && *avail >= sat_add(needed, rules_.free_space_margin);
}

void Receiver::remove_active(const Key& key) {
  auto it = streams_.find(key);
  if (it == streams_.end()) return;
  // The route lives in the stream entry, so it has to be used before that entry is erased.
  if (it->second.route) routes_.erase(*it->second.route);
  streams_.erase(it);
}

// key is read again after remove_active, so it must not be a reference to the key held inside
// streams_.
TResult<void> Receiver::end_transfer(const Key& key, InState state, std::uint32_t code) {
  remove_active(key);
  TRY(row, load_row(key.first, key.second));
  if (!row) return {};
  // Failed deletions are ignored, so a leftover file can't keep the row from reaching its final
  // state.
  if (row->part_path) (void)shared_.fs->remove_file(*row->part_path);
  if (row->destination_dir) {
    (void)shared_.fs->remove_file(*row->destination_dir / filename::staging_name(row->part_id, fsops::TempKind::Partial));
    (void)shared_.fs->remove_file(*row->destination_dir / filename::staging_name(row->part_id, fsops::TempKind::Copy));
  }
  const std::int64_t now_ms = shared_.now_ms();
  row->state = state;
  row->reason_code = code;
  // Once this is cleared, resume_offset gives 0 for the row.
  row->part_path.reset();
  row->updated_at = row->last_activity_at = now_ms;
  row->expires_at = model::expiry_after(now_ms);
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

}  // namespace weftline_core::transfer::receiver
