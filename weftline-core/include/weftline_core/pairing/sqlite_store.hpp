// The pairing store: pairing's only road to state.db. Used pairing codes, this device's secrets
// for a new peer, and the new trusted peer itself. Each operation is one job on the blocking
// pool under the state.db mutex; a job that has begun runs to its commit or rollback even when
// its caller stops waiting.
#pragma once

#include <array>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <boost/asio/any_io_executor.hpp>
#include <boost/asio/awaitable.hpp>

#include "weftline_core/db/state_db.hpp"
#include "weftline_core/db/dbq/shared_db.hpp"
#include "weftline_protocol/fields.hpp"
#include "weftline_protocol/secret.hpp"

namespace weftline_core::pairing {

using Key32 = std::array<std::uint8_t, 32>;
using weftline_protocol::secret::Secret;
using weftline_protocol::secret::SecretBytes;

// A capability's lifetime, and how long a spent pairing code is remembered.
inline constexpr std::int64_t kCapabilityTtlMs = 180'000;

// now + the capability's lifetime, saturating.
std::int64_t used_code_expiry(std::int64_t now_ms) noexcept;

struct SharedRelay {
  std::int64_t id = 0;
  std::string url;
  SecretBytes token;
};

struct OwnSecrets {
  Secret<32> discovery_secret;
  std::optional<SharedRelay> shared_relay;
};

using SuppliedRelay = weftline_protocol::fields::RelayEntry;

// A peer to store as trusted.
struct PairedPeer {
  std::string display_name;             // stored in NFC
  std::vector<std::string> addresses;   // "ip:port", one row each with source 'pairing'
  std::optional<SuppliedRelay> supplied_relay;
  Key32 static_public{};
  Secret<32> discovery_secret;
  Secret<32> relay_rendezvous_key;
  std::int64_t paired_at = 0;
  std::optional<std::uint8_t> platform;
};

// A host's own record of used codes, which takes state.db's place in record_used_code.
using UsedCodeLedger =
    std::function<boost::asio::awaitable<db::StateResult<bool>>(Key32 cap_hash, std::int64_t now, std::int64_t expiry)>;

// The statements, each on a locked database (the store runs them as jobs; tests call them).
namespace store_ops {
db::StateResult<bool> code_was_used(db::StateDb& db, const Key32& cap_hash, std::int64_t now);
db::StateResult<bool> record_used_code(db::StateDb& db, const Key32& cap_hash, std::int64_t now,
                                       std::int64_t expires_at);
db::StateResult<OwnSecrets> secrets_to_share(db::StateDb& db);
db::StateResult<std::string> save_trusted_peer(db::StateDb& db, const PairedPeer& peer);
}  // namespace store_ops

class SqlitePairingStore {
 public:
  SqlitePairingStore(boost::asio::any_io_executor pool, db::dbq::StateDbHandle db)
      : pool_(std::move(pool)), db_(std::move(db)) {}

  // Installs `ledger` in place of any earlier one.
  SqlitePairingStore with_ledger(UsedCodeLedger ledger) &&;

  boost::asio::awaitable<db::StateResult<bool>> code_was_used(Key32 cap_hash, std::int64_t now) const;
  // True when this call recorded the code, false when an unexpired record already existed.
  boost::asio::awaitable<db::StateResult<bool>> record_used_code(Key32 cap_hash, std::int64_t now,
                                                                 std::int64_t expires_at) const;
  boost::asio::awaitable<db::StateResult<OwnSecrets>> secrets_to_share() const;
  // The peer id under which the peer was stored.
  boost::asio::awaitable<db::StateResult<std::string>> save_trusted_peer(PairedPeer peer) const;

  const db::dbq::StateDbHandle& database() const noexcept { return db_; }

 private:
  boost::asio::any_io_executor pool_;
  db::dbq::StateDbHandle db_;
  std::shared_ptr<UsedCodeLedger> ledger_;
};

}  // namespace weftline_core::pairing
