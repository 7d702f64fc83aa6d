// Two devices and a finished handshake between them, for the transport tests.
#pragma once

#include <gtest/gtest.h>

#include "test_util.hpp"
#include "weftline_crypto/identity.hpp"
#include "weftline_crypto/noise.hpp"

namespace noise_fixture {

using namespace weftline_crypto;

inline const auto initiator_key = test_util::seq(0x01);
inline const auto responder_key = test_util::seq(0x41);

inline noise::Key public_of(const std::array<std::uint8_t, 32>& priv) { return identity::public_from_private(priv); }

// The XX payloads: the CBOR map {1: 32-byte byte string}, 36 bytes.
inline std::vector<std::uint8_t> xx_payload(std::uint8_t fill) {
  std::vector<std::uint8_t> p{0xa1, 0x01, 0x58, 0x20};
  p.resize(36, fill);
  return p;
}

struct Pair {
  noise::Transport initiator;
  noise::Transport responder;
};

// An IK handshake run to the end; both sides' transports.
inline Pair transports() {
  auto i = *noise::Handshake::create(noise::pattern_ik, true, initiator_key, public_of(responder_key));
  auto r = *noise::Handshake::create(noise::pattern_ik, false, responder_key, std::nullopt);
  EXPECT_TRUE(r.read_message(*i.write_message({})));
  EXPECT_TRUE(i.read_message(*r.write_message({})));
  auto fi = *std::move(i).finish();
  auto fr = *std::move(r).finish();
  EXPECT_EQ(fi.second, fr.second);
  return Pair{std::move(fi.first), std::move(fr.first)};
}

}  // namespace noise_fixture
