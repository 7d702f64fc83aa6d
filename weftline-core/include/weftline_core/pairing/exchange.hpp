// The course both sides of a pairing share after the front half: both users compare the six
// digits and decide, each side tells the other (frame type 50), and once both accepted each
// sends its PAIRING_SECRETS (frame type 51) and checks the one it receives. Also the turning of
// a link step that ends an exchange into its error, and this device's own PAIRING_SECRETS.
#pragma once

#include <chrono>
#include <expected>
#include <functional>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>

#include "weftline_core/pairing/error.hpp"
#include "weftline_core/pairing/link.hpp"
#include "weftline_core/pairing/sqlite_store.hpp"

namespace weftline_core::pairing {

struct SasDetails {
  std::string sas;
  std::optional<std::string> remote_name;  // NFC
  Key32 remote_key{};
};

// Shows the details to the local user; yields true for accept. Dropped unfinished when the
// course ends first.
using SasHook = std::function<boost::asio::awaitable<bool>(SasDetails)>;

struct PeerSecrets {
  Secret<32> discovery_secret;
  Secret<32> relay_rendezvous_key;
  std::optional<SuppliedRelay> supplied_relay;
  std::optional<std::string> name;
};

// What a successful pairing hands over, on either side.
struct PairingOutcome {
  std::string peer_id;
  std::string display_name;
  Key32 static_public{};
};

struct ExchangeLimits {
  std::chrono::milliseconds decision{120'000};  // from T
  std::chrono::milliseconds proof{5'000};       // inviter: after the HELLO exchange
  std::chrono::milliseconds bound{180'000};     // each side's whole exchange, from the handshake's end
};

namespace exchange {

struct Course {
  std::string sas;
  std::optional<std::string> peer_name;  // as received
  Key32 peer_key{};
  Instant t{};
  bool joining = false;
  std::optional<std::string> own_name;  // inviter: its display name in NFC
};

boost::asio::awaitable<std::expected<PeerSecrets, PairingError>> run(Link& link, Course course, const SasHook& hook,
                                                                     const SqlitePairingStore& store,
                                                                     const ExchangeLimits& limits = {});

// Ends the link as the step asks and gives the step's error.
boost::asio::awaitable<PairingError> fail(Link& link, Step step);

struct OwnSecrets {
  Message message;                          // PAIRING_SECRETS
  std::optional<Secret<32>> rendezvous_key;  // the inviter's, kept for its own save
};
boost::asio::awaitable<std::expected<OwnSecrets, db::StateError>> own_secrets(const SqlitePairingStore& store,
                                                                              std::optional<std::string> own_name,
                                                                              bool joining);

}  // namespace exchange
}  // namespace weftline_core::pairing
