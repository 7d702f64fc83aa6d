// The sender's construction and what every step shares: its rows and their listing, the session
// limits and the checks of a row's source.
#include "weftline_core/transfer/sender.hpp"

#include "transfer/sender_private.hpp"

namespace weftline_core::transfer::sender {

// Holds the lookups and row writes that the sender's other steps build on. Rows live in the
// database and are reached through shared_, while active_, queues_ and sessions_ are kept in
// memory and searched by transfer or peer. save renews a row's times at each write; once a row is
// terminal or deleted, its id leaves replaced_ and the shared revision is bumped.
Sender::Sender(Shared shared, Limits limits) : shared_(std::move(shared)), lim_(limits) {}

Sender Sender::with_rules(Sender s, const Rules& rules) {
  s.source_root_ = rules.source_root;
  s.volatile_sources_ = rules.volatile_sources;
  return s;
}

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

TResult<void> Sender::save(Outgoing& r, Durable durable) {
  const std::int64_t now = shared_.now_ms();
  // The caller's row is stamped too. Since each save sets a new expiry, retention counts from the
  // last save and not from the row's creation.
  r.updated_at = r.last_activity_at = now;
  r.expires_at = model::expiry_after(now);
  const auto query = [&](rows::Conn& c) { return rows::outgoing_save(c, r); };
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

std::optional<SessionLimits> Sender::session_limits_of(std::string_view peer) const {
  auto it = sessions_.find(peer);
  if (it == sessions_.end() || it->second.empty()) return std::nullopt;
  // The session that came up last is at the back, because on_session_up moves a repeated one
  // there.
  return it->second.back().second;
}

// Asked only for open rows of volatile sources: a terminal row no longer needs its source.
bool Sender::source_unavailable(const Outgoing& r) {
  return volatile_sources_ && is_open(r.state) && !shared_.fs->source_name(r.source_path);
}

// The source still has the row's length and modification time; `keep` receives the handle.
bool Sender::source_matches(const Outgoing& r, std::shared_ptr<fs::FsFile>* keep) {
  auto opened = shared_.fs->open_source(source_root_, r.source_path);
  if (!opened) return false;
  auto len = opened->file->len();
  if (!len || *len != r.file_size || fs::mtime_ns(opened->file->modified()) != r.source_mtime_ns) return false;
  // The handle is passed on only after both checks, so the caller reads the very file that was
  // compared.
  if (keep) *keep = std::move(opened->file);
  return true;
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
