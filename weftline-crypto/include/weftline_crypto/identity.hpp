// The device identity: an X25519 static key pair, its peer id and its fingerprint.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>

#include "weftline_protocol/secret.hpp"

namespace weftline_crypto::identity {

using PublicKey = std::array<std::uint8_t, 32>;

class StaticKeypair {
 public:
  // Keeps the private bytes as given (unclamped) and derives the public key from a clamped copy.
  static StaticKeypair from_private(std::span<const std::uint8_t, 32> private_key);

  StaticKeypair(StaticKeypair&&) noexcept = default;
  StaticKeypair& operator=(StaticKeypair&&) noexcept = default;
  StaticKeypair(const StaticKeypair&) = delete;
  StaticKeypair& operator=(const StaticKeypair&) = delete;

  StaticKeypair clone() const { return StaticKeypair(private_.clone(), public_); }

  const weftline_protocol::secret::Secret<32>& private_key() const noexcept { return private_; }
  const PublicKey& public_key() const noexcept { return public_; }
  std::string fingerprint() const;

 private:
  StaticKeypair(weftline_protocol::secret::Secret<32> priv, const PublicKey& pub) noexcept
      : private_(std::move(priv)), public_(pub) {}

  weftline_protocol::secret::Secret<32> private_;  // wiped when the pair is dropped
  PublicKey public_;
};

// The X25519 public key of a private key (clamped as X25519 requires).
PublicKey public_from_private(std::span<const std::uint8_t, 32> private_key) noexcept;

// 32 lowercase hex characters: the first 16 bytes of BLAKE2s over the fingerprint label and the key.
std::string fingerprint(std::span<const std::uint8_t, 32> public_key);

// 32 lowercase base32 characters: the first 20 bytes of BLAKE2s over the peer-id label and the key.
std::string peer_id(std::span<const std::uint8_t, 32> public_key);

}  // namespace weftline_crypto::identity
