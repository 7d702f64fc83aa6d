// The joiner's half of the exchange: prove the capability, check the revealed nonce against
// the handshake's commitment, show the same six digits, store the inviter.
#pragma once

#include <expected>

#include <boost/asio/awaitable.hpp>

#include "weftline_core/pairing/error.hpp"
#include "weftline_core/pairing/exchange.hpp"
#include "weftline_core/pairing/handshake.hpp"
#include "weftline_core/pairing/link.hpp"
#include "weftline_core/pairing/sqlite_store.hpp"
#include "weftline_protocol/pairing_link.hpp"

namespace weftline_core::pairing::joiner {

// What every attempt of one join shares.
struct JoinParts {
  weftline_protocol::uri::PairingUri link;
  MachineConfig own_info;  // this device's hello information; its name goes into the proof
  Identity identity;
  SqlitePairingStore store;
  SasHook sas;
  LinkClocks clocks;
  LinkLimits link_limits;
  HandshakeLimits handshake_limits;
  ExchangeLimits exchange_limits;
};

// From the end of the initiator handshake to a stored trusted peer. `saving` is notified when
// the save begins (the caller's bound stops there).
boost::asio::awaitable<std::expected<PairingOutcome, PairingError>> exchange(ByteStream stream, Instant start,
                                                                             JoinerHandshake handshake,
                                                                             const JoinParts& parts,
                                                                             weftline_async::Notify* saving);

}  // namespace weftline_core::pairing::joiner
