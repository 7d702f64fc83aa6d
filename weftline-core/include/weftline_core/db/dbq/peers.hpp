// The peer half of the engine's queries: rows of `peers` and their addresses in
// `peer_addresses`.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "weftline_core/db/state_db.hpp"
#include "weftline_protocol/ipc/peer_records.hpp"
#include "weftline_protocol/secret.hpp"

namespace weftline_core::db::dbq {

enum class PeerStatus : std::uint8_t { Trusted = 0, Revoked = 1, NeedsRepair = 2 };
enum class AddressSource : std::uint8_t { Mdns = 0, Pairing = 1, Observed = 2 };

// An IPv4 or IPv6 socket address. Its text form is "a.b.c.d:port", or "[v6]:port" in RFC 5952
// form with "%scope" inside the brackets when the scope id is not 0.
struct SocketAddress {
  bool v6 = false;
  std::array<std::uint8_t, 16> ip{};  // the first 4 bytes for IPv4
  std::uint16_t port = 0;
  std::uint32_t scope_id = 0;

  static std::optional<SocketAddress> parse(std::string_view text);
  std::string to_string() const;
  friend bool operator==(const SocketAddress&, const SocketAddress&) = default;
};

struct PeerRow {
  std::string peer_id;
  std::array<std::uint8_t, 32> static_public{};
  std::string display_name;
  std::optional<std::string> alias;
  PeerStatus status = PeerStatus::Trusted;
  std::int64_t paired_at = 0;
  std::optional<std::int64_t> last_seen_at;
  weftline_protocol::ipc::PeerPolicy policy;  // all six members present
  std::optional<std::uint8_t> platform;       // 1 to 7, or 0 for anything else stored

  // The alias when present (also when empty), else the display name; in NFC.
  std::string effective_name() const;
};

struct Candidate {
  SocketAddress address;
  AddressSource source = AddressSource::Observed;
  std::optional<std::int64_t> last_success_at;
};

using DiscoveryPair = std::pair<std::string, weftline_protocol::secret::Secret<32>>;

db::StateResult<std::vector<PeerRow>> peers(db::StateDb& db);
// At most `count` peers in the order of peers(), those after `after` (paired_at, peer id bytes)
// when given: one page read without reading the rest.
db::StateResult<std::vector<PeerRow>> peer_page(db::StateDb& db,
                                                const std::optional<std::pair<std::int64_t, std::string>>& after,
                                                std::uint32_t count);
db::StateResult<std::optional<PeerRow>> peer(db::StateDb& db, std::string_view peer_id);
db::StateResult<std::vector<std::string>> trusted_peer_ids(db::StateDb& db);
db::StateResult<std::vector<DiscoveryPair>> discovery_peers(db::StateDb& db);
db::StateResult<std::vector<Candidate>> candidates(db::StateDb& db, std::string_view peer_id);
db::StateResult<void> record_success(db::StateDb& db, std::string_view peer_id, const SocketAddress& address,
                                     std::int64_t now);
db::StateResult<void> replace_mdns_addresses(db::StateDb& db, std::string_view peer_id,
                                             const std::vector<SocketAddress>& addresses);
db::StateResult<void> clear_mdns_addresses(db::StateDb& db, std::string_view peer_id);
// False when the peer has no row.
db::StateResult<bool> set_policy(db::StateDb& db, std::string_view peer_id,
                                 const weftline_protocol::ipc::PeerPolicy& patch);
// None when nothing was revoked; else the new own discovery secret.
db::StateResult<std::optional<weftline_protocol::secret::Secret<32>>> revoke(db::StateDb& db,
                                                                             std::string_view peer_id,
                                                                             std::int64_t now);

}  // namespace weftline_core::db::dbq
