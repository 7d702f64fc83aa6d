// The relay half of the engine's queries: configured relays in `relays`, the relays and
// rendezvous keys that paired peers supplied, and the own update sequence number.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "weftline_core/db/state_db.hpp"
#include "weftline_protocol/secret.hpp"

namespace weftline_core::db::dbq {

using weftline_protocol::secret::Secret;
using weftline_protocol::secret::SecretBytes;

// The origin of a relay URL: "wss://", the host in ASCII lower case (an IPv6 address keeps its
// brackets), and ":port" unless the URL gave no port or port 443. Nothing when the URL has none.
std::optional<std::string> origin_of(std::string_view url);

// The key under which the engine keeps what it knows about one relay: the origin of a URL that
// is nothing but "wss://" and an authority (with at most one trailing "/"), else the URL itself.
std::string record_key(std::string_view url);

// One relay with its token in plain.
struct RelayConfig {
  std::string url;
  SecretBytes access_token;
  bool shared = false;
  bool provisioned = false;
  std::optional<std::int64_t> token_expires_at;  // Unix seconds
};

struct RelaySetup {
  std::vector<RelayConfig> configured;                           // id order
  std::vector<std::pair<std::string, RelayConfig>> supplied;     // (peer id, relay)
  std::vector<std::pair<std::string, Secret<32>>> rendezvous;    // (peer id, rendezvous key)
};

struct RelayRow {
  std::string url;
  bool shared = false;
  bool provisioned = false;
  friend bool operator==(const RelayRow&, const RelayRow&) = default;
};

// One row of `relays` without its token.
struct StoredRelay {
  std::int64_t id = 0;
  std::string url;
  bool shared = false;
  bool provisioned = false;
  std::optional<std::int64_t> token_expires_at;
  friend bool operator==(const StoredRelay&, const StoredRelay&) = default;
};

db::StateResult<RelaySetup> relay_setup(db::StateDb& db);
// Configured relays in id order, then supplied relays of trusted peers with the peer's id.
db::StateResult<std::vector<std::pair<RelayRow, std::optional<std::string>>>> relays(db::StateDb& db);
// Whether any relay is configured on this device (relays that peers supplied do not count).
db::StateResult<bool> any_configured_relay(db::StateDb& db);
// Adds or rewrites a relay with a typed token; true when 'secrets_update_seq' was raised.
db::StateResult<bool> relay_add(db::StateDb& db, std::string_view url, std::span<const std::uint8_t> token,
                                std::optional<bool> shared, std::int64_t added_at);
// None when no relay matched; else whether a removed relay was shared.
db::StateResult<std::optional<bool>> relay_remove(db::StateDb& db, std::string_view url);
db::StateResult<bool> relay_insert_provisioned(db::StateDb& db, std::string_view url,
                                               std::span<const std::uint8_t> token, std::int64_t token_expires_at,
                                               std::int64_t added_at);
db::StateResult<bool> relay_renew(db::StateDb& db, std::string_view url, std::span<const std::uint8_t> current_token,
                                  std::optional<std::span<const std::uint8_t>> new_token,
                                  std::int64_t token_expires_at);
db::StateResult<std::optional<SecretBytes>> relay_provisioned_token(db::StateDb& db, std::string_view url);

// The stored relay for a URL: the exact match, else the first match by id.
db::StateResult<std::optional<StoredRelay>> relay_for_url(db::sqlite::Connection& c, std::string_view url);
// Every relay whose URL equals `url` or has the same record key, in id order.
db::StateResult<std::vector<StoredRelay>> matching_relays(db::sqlite::Connection& c, std::string_view url);
// Raises 'secrets_update_seq' (1 when absent); runs inside the caller's transaction.
db::StateResult<void> bump_update_seq(db::sqlite::Connection& c);

}  // namespace weftline_core::db::dbq
