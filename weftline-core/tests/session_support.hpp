// Shared pieces of the session tests: key pairs and a pair of Noise transports.
#pragma once

#include <utility>

#include "weftline_crypto/identity.hpp"
#include "weftline_crypto/noise.hpp"

namespace weftline_core::test {

inline weftline_crypto::identity::StaticKeypair keypair(std::uint8_t fill) {
  std::array<std::uint8_t, 32> k{};
  k.fill(fill);
  return weftline_crypto::identity::StaticKeypair::from_private(k);
}

// The initiator's and the responder's transports of one IK handshake.
inline std::pair<weftline_crypto::noise::Transport, weftline_crypto::noise::Transport> transport_pair() {
  namespace noise = weftline_crypto::noise;
  auto a = keypair(1);
  auto b = keypair(2);
  auto i = noise::Handshake::create(noise::pattern_ik, true, a.private_key().bytes(), b.public_key()).value();
  auto r = noise::Handshake::create(noise::pattern_ik, false, b.private_key().bytes(), std::nullopt).value();
  auto m1 = i.write_message({}).value();
  (void)r.read_message(m1).value();
  auto m2 = r.write_message({}).value();
  (void)i.read_message(m2).value();
  return {std::move(std::move(i).finish().value().first), std::move(std::move(r).finish().value().first)};
}

}  // namespace weftline_core::test
