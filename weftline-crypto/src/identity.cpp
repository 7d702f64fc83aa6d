#include "weftline_crypto/identity.hpp"

#include <sodium.h>

#include "encoding.hpp"
#include "sodium_init.hpp"
#include "weftline_crypto/hash.hpp"
#include "weftline_crypto/labels.hpp"

namespace weftline_crypto::identity {

namespace secret = weftline_protocol::secret;

PublicKey public_from_private(std::span<const std::uint8_t, 32> private_key) noexcept {
  detail::ensure_sodium();
  secret::Secret<32> scalar(private_key);
  auto s = scalar.mutable_bytes();
  s[0] &= 248;
  s[31] &= 127;
  s[31] |= 64;
  PublicKey pub{};
  // Fails only for a scalar of zero after clamping, which clamping rules out.
  (void)crypto_scalarmult_base(pub.data(), scalar.data());
  return pub;
}

StaticKeypair StaticKeypair::from_private(std::span<const std::uint8_t, 32> private_key) {
  return StaticKeypair(secret::Secret<32>(private_key), public_from_private(private_key));
}

std::string StaticKeypair::fingerprint() const { return identity::fingerprint(public_); }

std::string fingerprint(std::span<const std::uint8_t, 32> public_key) {
  auto h = hash::blake2s({hash::as_bytes(labels::fingerprint), public_key});
  return detail::hex_lower(std::span(h).first(16));
}

std::string peer_id(std::span<const std::uint8_t, 32> public_key) {
  auto h = hash::blake2s({hash::as_bytes(labels::peer_id), public_key});
  return detail::base32_lower(std::span(h).first(20));
}

}  // namespace weftline_crypto::identity
