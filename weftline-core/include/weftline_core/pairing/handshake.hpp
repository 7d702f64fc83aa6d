// The pairing handshake: Noise XX between the joiner (initiator) and the inviter (responder),
// whose second message commits the inviter to a nonce and whose third carries the joiner's own
// random contribution. Between messages 2 and 3 the joiner checks the inviter's key against the
// link, claims the pairing through its gate and records the link's code as used. Everything
// runs under one deadline, start + 15 s.
#pragma once

#include <array>
#include <chrono>
#include <cstdint>
#include <expected>
#include <memory>
#include <optional>

#include <boost/asio/awaitable.hpp>

#include "weftline_core/pairing/error.hpp"
#include "weftline_core/pairing/link.hpp"
#include "weftline_core/pairing/sqlite_store.hpp"
#include "weftline_crypto/identity.hpp"
#include "weftline_crypto/noise.hpp"
#include "weftline_protocol/pairing_link.hpp"

namespace weftline_core::pairing {

namespace joiner {
// The claim of a join: true grants this caller the pairing.
class BindingGate {
 public:
  virtual ~BindingGate() = default;
  virtual bool take() = 0;
};
}  // namespace joiner

struct JoinerHandshake {
  weftline_crypto::noise::Transport transport;
  Key32 handshake_hash{};
  std::optional<Key32> remote_static;
  std::optional<Key32> commitment;
  Secret<32> joiner_contribution;
};

struct InviterHandshake {
  weftline_crypto::noise::Transport transport;
  Key32 handshake_hash{};
  Key32 remote_static{};
  Secret<32> joiner_contribution;
  std::optional<Secret<32>> inviter_nonce;
};

struct HandshakeLimits {
  std::chrono::milliseconds deadline{15'000};
};

using Identity = std::shared_ptr<const weftline_crypto::identity::StaticKeypair>;

// Wall-clock milliseconds since 1970: 0 before it, saturating at the largest i64.
std::int64_t wall_ms(const session::hub::WallClock& wall);

// The joiner's side on a connected stream that has carried nothing yet. On success the stream
// stays in `stream`, positioned after message 3; on failure it is released.
boost::asio::awaitable<std::expected<JoinerHandshake, PairingError>> initiate(
    ByteStream& stream, Identity own, const weftline_protocol::uri::PairingUri& link,
    std::shared_ptr<joiner::BindingGate> gate, SqlitePairingStore store, Instant start, LinkClocks clocks,
    HandshakeLimits limits = {});

// The inviter's side on an accepted stream; `first_byte` is the byte the accept path read ahead.
boost::asio::awaitable<std::expected<InviterHandshake, PairingError>> respond(ByteStream& stream, Identity own,
                                                                              std::optional<std::uint8_t> first_byte,
                                                                              Instant start, LinkClocks clocks,
                                                                              HandshakeLimits limits = {});

}  // namespace weftline_core::pairing
