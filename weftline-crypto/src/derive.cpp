#include "weftline_crypto/derive.hpp"

#include <cstdio>

#include "encoding.hpp"
#include "weftline_crypto/hash.hpp"
#include "weftline_crypto/labels.hpp"
#include "weftline_protocol/secret.hpp"

namespace weftline_crypto::derive {

using weftline_protocol::secret::constant_time_equal;

std::string sas(Bytes32 a, Bytes32 b, Bytes32 c) {
  auto h = hash::blake2s({hash::as_bytes(labels::sas), a, b, c});
  std::uint64_t n = 0;
  for (int i = 0; i < 8; ++i) n = (n << 8) | h[static_cast<std::size_t>(i)];
  char text[8];
  std::snprintf(text, sizeof text, "%06u", static_cast<unsigned>(n % 1'000'000u));
  return std::string(text, 6);
}

std::array<std::uint8_t, 32> sas_commitment(Bytes32 nonce) {
  return hash::blake2s({hash::as_bytes(labels::sas_commitment), nonce});
}

// A 16- or 32-byte key is always usable, so these keyed hashes cannot fail.
std::array<std::uint8_t, 32> capability_key(std::span<const std::uint8_t, 16> capability) {
  return hash::blake2s_mac(capability, {hash::as_bytes(labels::pairing_proof)}).value();
}

std::array<std::uint8_t, 32> capability_proof(Bytes32 capability_key, Bytes32 handshake_hash) {
  return hash::blake2s_mac(capability_key, {hash::as_bytes(labels::capability_proof), handshake_hash}).value();
}

bool verify_sas_commit(Bytes32 commitment, Bytes32 revealed) {
  auto h = hash::blake2s({hash::as_bytes(labels::sas_commitment), revealed});
  return constant_time_equal(h, commitment);
}

bool verify_cap_proof(Bytes32 secret, Bytes32 message, Bytes32 proof) {
  auto m = hash::blake2s_mac(secret, {hash::as_bytes(labels::capability_proof), message});
  if (!m) return false;
  return constant_time_equal(*m, proof);
}

std::expected<std::string, CryptoError> discovery_tag(Bytes32 secret, std::uint64_t hour) {
  std::array<std::uint8_t, 8> be{};
  for (std::size_t i = 0; i < 8; ++i) be[i] = static_cast<std::uint8_t>(hour >> (56 - 8 * i));
  auto m = hash::blake2s_mac(secret, {hash::as_bytes(labels::discovery_tag), be});
  if (!m) return std::unexpected(m.error());
  return detail::base32_lower(std::span(*m).first(10));
}

std::expected<std::array<std::uint8_t, 32>, CryptoError> rendezvous_id_for_major(std::span<const std::uint8_t, 16> key,
                                                                                 std::uint8_t major) {
  std::string label;
  label.reserve(labels::rendezvous_prefix.size() + 3 + labels::rendezvous_suffix.size());
  label.append(labels::rendezvous_prefix);
  label.append(std::to_string(major));
  label.append(labels::rendezvous_suffix);
  return hash::blake2s_mac(key, {hash::as_bytes(label)});
}

}  // namespace weftline_crypto::derive
