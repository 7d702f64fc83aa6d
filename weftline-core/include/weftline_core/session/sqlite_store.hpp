// The session layer's door to state.db: who a Noise static key belongs to, which key a trusted
// peer must present, and what an established session learns about a peer (last seen, name and
// platform, the secrets the two devices exchange). Every operation is one job on the blocking
// pool under the state.db mutex.
#pragma once

#include <array>
#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <utility>

#include "weftline_core/db/state_db.hpp"
#include "weftline_core/db/dbq/peers.hpp"
#include "weftline_core/db/dbq/shared_db.hpp"
#include "weftline_core/db/dbq/stores.hpp"
#include "weftline_protocol/message.hpp"

namespace weftline_core::session::sqlite_store {

using db::dbq::PeerStatus;
using Key = std::array<std::uint8_t, 32>;
template <typename T>
using StateResult = db::StateResult<T>;
// What this device still owes a peer, in the shape of the update it sends.
using SecretsToShare = weftline_protocol::message::SecretsUpdate;
using SecretsUpdate = weftline_protocol::message::SecretsUpdate;

struct AppliedUpdate {
  std::uint64_t applied_seq = 0;
  bool relay_url_changed = false;
};

using db::dbq::stores::NoteKind;
using db::dbq::stores::StoreNote;

// The peer store as the hub sees it: the engine's store adaptor over SqlitePeerStore.
class PeerStore {
 public:
  virtual ~PeerStore() = default;
  virtual boost::asio::awaitable<StateResult<std::optional<std::pair<std::string, PeerStatus>>>> peer_by_static_key(
      Key key) = 0;
  virtual boost::asio::awaitable<StateResult<std::optional<Key>>> trusted_static_key(std::string peer_id) = 0;
  virtual boost::asio::awaitable<StateResult<void>> mark_needs_repair(std::string peer_id) = 0;
  virtual boost::asio::awaitable<StateResult<void>> touch_last_seen(std::string peer_id, std::uint64_t wall_ms) = 0;
  virtual boost::asio::awaitable<StateResult<void>> set_name_and_platform(std::string peer_id, std::string name,
                                                                          std::uint8_t platform) = 0;
  virtual boost::asio::awaitable<StateResult<std::optional<SecretsToShare>>> secrets_to_share(std::string peer_id) = 0;
  virtual boost::asio::awaitable<StateResult<void>> record_secrets_ack(std::string peer_id, std::uint64_t seq) = 0;
  virtual boost::asio::awaitable<StateResult<AppliedUpdate>> apply_secrets_update(std::string peer_id,
                                                                                  SecretsUpdate update) = 0;
};

// The engine's store adaptor with the hub's five further operations; peer_by_static_key,
// mark_needs_repair and secrets_to_share are the adaptor's own.
class SqlitePeerStore final : public PeerStore {
 public:
  SqlitePeerStore(boost::asio::any_io_executor pool, db::dbq::StateDbHandle db,
                  weftline_async::Sender<StoreNote> notes)
      : adaptor_(std::move(pool), std::move(db), std::move(notes)) {}
  // Without a note queue: notes are dropped.
  SqlitePeerStore(boost::asio::any_io_executor pool, db::dbq::StateDbHandle db)
      : SqlitePeerStore(std::move(pool), std::move(db), weftline_async::unbounded_channel<StoreNote>().first) {}

  boost::asio::awaitable<StateResult<std::optional<std::pair<std::string, PeerStatus>>>> peer_by_static_key(
      Key key) override;
  boost::asio::awaitable<StateResult<std::optional<Key>>> trusted_static_key(std::string peer_id) override;
  boost::asio::awaitable<StateResult<void>> mark_needs_repair(std::string peer_id) override;
  boost::asio::awaitable<StateResult<void>> touch_last_seen(std::string peer_id, std::uint64_t wall_ms) override;
  // Sends note 2 only when the write succeeded.
  boost::asio::awaitable<StateResult<void>> set_name_and_platform(std::string peer_id, std::string name,
                                                                  std::uint8_t platform) override;
  boost::asio::awaitable<StateResult<std::optional<SecretsToShare>>> secrets_to_share(std::string peer_id) override;
  boost::asio::awaitable<StateResult<void>> record_secrets_ack(std::string peer_id, std::uint64_t seq) override;
  // Sends notes 1 and 3 after a successful update that carried what they are about.
  boost::asio::awaitable<StateResult<AppliedUpdate>> apply_secrets_update(std::string peer_id,
                                                                          SecretsUpdate update) override;

 private:
  db::dbq::stores::StoreAdaptor adaptor_;
};

// The statements themselves, each run on a locked database.
namespace ops {
StateResult<std::optional<Key>> trusted_static_key(db::StateDb& db, const std::string& peer_id);
StateResult<void> touch_last_seen(db::StateDb& db, const std::string& peer_id, std::uint64_t wall_ms);
StateResult<void> set_name_and_platform(db::StateDb& db, const std::string& peer_id, const std::string& name,
                                        std::uint8_t platform);
StateResult<void> record_secrets_ack(db::StateDb& db, const std::string& peer_id, std::uint64_t seq);
StateResult<AppliedUpdate> apply_secrets_update(db::StateDb& db, const std::string& peer_id,
                                                const SecretsUpdate& update);
}  // namespace ops

}  // namespace weftline_core::session::sqlite_store
