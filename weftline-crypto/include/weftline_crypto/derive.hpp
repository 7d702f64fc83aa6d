// Values derived for pairing and discovery, each under a label of its own purpose.
#pragma once

#include <array>
#include <cstdint>
#include <expected>
#include <span>
#include <string>

#include "weftline_crypto/error.hpp"

namespace weftline_crypto::derive {

using Bytes32 = std::span<const std::uint8_t, 32>;

// Six decimal digits from BLAKE2s over the SAS label and a, b, c in the caller's order.
std::string sas(Bytes32 a, Bytes32 b, Bytes32 c);

// BLAKE2s(commitment label, nonce): the inviter's commitment to its nonce.
std::array<std::uint8_t, 32> sas_commitment(Bytes32 nonce);

// True exactly when BLAKE2s(commitment label, revealed) equals the commitment (constant time).
bool verify_sas_commit(Bytes32 commitment, Bytes32 revealed);

// The capability key of a pairing link: keyed BLAKE2s under the 16-byte capability over the
// pairing-proof label. The caller wipes it.
std::array<std::uint8_t, 32> capability_key(std::span<const std::uint8_t, 16> capability);

// The capability proof: keyed BLAKE2s(capability key; capability-proof label, handshake hash).
std::array<std::uint8_t, 32> capability_proof(Bytes32 capability_key, Bytes32 handshake_hash);

// True exactly when keyed BLAKE2s(secret; capability-proof label, message) equals the proof.
bool verify_cap_proof(Bytes32 secret, Bytes32 message, Bytes32 proof);

// The 16-character tag a device announces for one hour (Unix seconds / 3600).
std::expected<std::string, CryptoError> discovery_tag(Bytes32 secret, std::uint64_t hour);

// The pairing rendezvous id: keyed BLAKE2s under the 16-byte key over the label that carries
// the protocol major in decimal.
std::expected<std::array<std::uint8_t, 32>, CryptoError> rendezvous_id_for_major(std::span<const std::uint8_t, 16> key,
                                                                                 std::uint8_t major);

}  // namespace weftline_crypto::derive
