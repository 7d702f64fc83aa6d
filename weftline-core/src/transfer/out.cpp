/*
 * Gathers what a transfer step wants done: messages, events, sessions to close, and jobs for
 * checkpoints, promotions and hashing. The helpers merely append to lists, and whoever takes the
 * Out carries them out. The body of a checkpoint job and the set-up of the services shared by the
 * transfer code are here too.
 */
#include "weftline_core/transfer/out.hpp"

namespace weftline_core::transfer {
namespace {

namespace msg = weftline_protocol::message;

template <typename T>
void append(std::vector<T>& to, std::vector<T>& from) {
  to.insert(to.end(), std::make_move_iterator(from.begin()), std::make_move_iterator(from.end()));
  from.clear();
}

}  // namespace

// Within each list, what this Out already holds stays ahead of what o brings, and o's lists end up
// empty.
void Out::merge(Out&& o) {
  append(outbound, o.outbound);
  append(events, o.events);
  append(closes, o.closes);
  append(promotions, o.promotions);
  append(checkpoints, o.checkpoints);
  append(hashes, o.hashes);
  append(offers, o.offers);
}

void Out::control(std::string_view peer, msg::Message m) {
  outbound.push_back(model::Outbound{model::PeerRoute{std::string(peer)}, std::move(m), false});
}

void Out::reply(std::uint64_t session, std::uint32_t stream, bool finish, msg::Message m) {
  outbound.push_back(model::Outbound{model::StreamRoute{session, stream}, std::move(m), finish});
}

// An answer with an offset, 0 included, leaves the stream open for data from there; one without an
// offset finishes the stream.
void Out::ack(std::uint64_t session, std::uint32_t stream, const model::TransferIdBytes& tid,
              std::optional<std::uint64_t> offset) {
  const bool finish = !offset;
  reply(session, stream, finish, msg::TransferAnswer{tid, offset});
}

void Out::refuse_limits(std::uint64_t session, std::uint32_t stream) {
  reply(session, stream, true, msg::ErrorReport{6, false, std::nullopt});
}

void Out::cancel_on(std::uint64_t session, std::uint32_t stream, const model::TransferIdBytes& tid,
                    std::uint32_t code) {
  reply(session, stream, true, msg::TransferCancel{tid, code, std::nullopt});
}

namespace receiver {
// The order carries the guarantee: file contents first, then the directory entry if one was asked
// for, and success only after both. The offset goes into the database after this, so it covers
// bytes that have been synced.
TResult<void> CheckpointJob::run() const {
  if (auto s = file->sync(); !s) return std::unexpected(TransferError::io(s.error()));
  if (directory) {
    if (auto s = shared.fs->sync_dir(*directory); !s) return std::unexpected(TransferError::io(s.error()));
  }
  return shared.crash_at(model::CrashPoint::BeforeAckPersistence);
}
}  // namespace receiver

// The services sit behind shared pointers, so a copy of Shared, such as the one in a checkpoint
// job, uses the same revision counter and crash hook.
Shared Shared::create(std::shared_ptr<weftline_core::db::dbq::SharedStateDb> db) {
  Shared s;
  s.db = std::move(db);
  s.clock = model::system_clock();
  s.crash = std::make_shared<model::CrashHook>();
  s.fs = std::make_shared<fs::NativeFs>();
  s.revision = std::make_shared<std::atomic<std::uint64_t>>(0);
  s.durability = std::make_shared<Durability>();
  return s;
}

}  // namespace weftline_core::transfer
