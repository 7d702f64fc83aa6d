// The engine's store adaptor: the session layer's peer-store operations run off the
// asynchronous workers, one job each on the blocking pool under the state.db mutex, and store
// notes tell the rest of the engine when a stored peer changed so it is published again.
//
// The blocking functions below hold the statements; the adaptor runs them as jobs. Further
// peer-store operations are added to the adaptor the same way (`run` plus `note`).
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "weftline_async/channel.hpp"
#include "weftline_core/db/state_db.hpp"
#include "weftline_core/db/dbq/job.hpp"
#include "weftline_core/db/dbq/peers.hpp"
#include "weftline_protocol/message.hpp"

namespace weftline_core::db::dbq::stores {

using db::dbq::PeerStatus;

// Why a stored peer changed; the store-note pump reacts by kind.
enum class NoteKind : std::uint8_t {
  NeedsRepair = 0,      // mark_needs_repair stored the status: publish the peer again
  DiscoverySecret = 1,  // a secrets update with a discovery secret: refresh discovery, then publish
  NameAndPlatform = 2,  // the peer's new display name and platform: publish the peer again
  Relay = 3,            // a secrets update gave or removed a relay: wake the relay tick
};

// Sent only after the change it reports was stored.
struct StoreNote {
  NoteKind kind = NoteKind::NeedsRepair;
  std::string peer_id;
  friend bool operator==(const StoreNote&, const StoreNote&) = default;
};

// The owner of a Noise static key.
struct PeerMatch {
  std::string peer_id;
  PeerStatus status = PeerStatus::Trusted;
  friend bool operator==(const PeerMatch&, const PeerMatch&) = default;
};

// What this device still owes a peer: the body of a SECRETS_UPDATE message.
using SecretsToShare = weftline_protocol::message::SecretsUpdate;

// ---- the statements (blocking; the caller holds the state.db mutex) ----

// The trusted, revoked or needing-repair peer that owns this key; none for an unknown key (or
// a status text outside the three).
db::StateResult<std::optional<PeerMatch>> peer_by_static_key(db::StateDb& db,
                                                             std::span<const std::uint8_t, 32> static_public);
// A trusted peer needs pairing again; any other peer, or an unknown id, is left alone.
db::StateResult<void> mark_needs_repair(db::StateDb& db, std::string_view peer_id);
// None when the peer is not trusted or already acknowledged the current update. Otherwise the
// update number, the device's discovery secret (if any) and its shared relay (if any);
// `relay_removed` is set exactly when no relay is shared, so the peer stops using one this
// device no longer shares. A sealed value that does not open fails the whole call.
db::StateResult<std::optional<SecretsToShare>> secrets_to_share(db::StateDb& db, std::string_view peer_id);

// ---- the adaptor ----

class StoreAdaptor {
 public:
  StoreAdaptor(boost::asio::any_io_executor pool, db::dbq::StateDbHandle db, weftline_async::Sender<StoreNote> notes)
      : pool_(std::move(pool)), db_(std::move(db)), notes_(std::move(notes)) {}

  boost::asio::awaitable<db::StateResult<std::optional<PeerMatch>>> peer_by_static_key(
      std::array<std::uint8_t, 32> static_public);
  // Sends note NeedsRepair after the job succeeded, also when no row changed.
  boost::asio::awaitable<db::StateResult<void>> mark_needs_repair(std::string peer_id);
  boost::asio::awaitable<db::StateResult<std::optional<SecretsToShare>>> secrets_to_share(std::string peer_id);

  // Runs `query(StateDb&)` as one job on the blocking pool (see db::dbq::run_job).
  template <typename F>
  auto run(F query) {
    return db::dbq::run_job(pool_, db_, std::move(query));
  }
  // Sends a note; dropped silently when the receiver is gone.
  void note(NoteKind kind, std::string peer_id);

 private:
  boost::asio::any_io_executor pool_;
  db::dbq::StateDbHandle db_;
  weftline_async::Sender<StoreNote> notes_;
};

}  // namespace weftline_core::db::dbq::stores
