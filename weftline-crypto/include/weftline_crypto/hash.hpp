// BLAKE2s-256 (plain and keyed) and BLAKE3-256.
#pragma once

#include <blake3.h>

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <initializer_list>
#include <span>
#include <string_view>

#include "weftline_crypto/error.hpp"

namespace weftline_crypto::hash {

using Digest = std::array<std::uint8_t, 32>;
using Bytes = std::span<const std::uint8_t>;

// The bytes of a text, for hashing labels.
inline Bytes as_bytes(std::string_view text) noexcept {
  return {reinterpret_cast<const std::uint8_t*>(text.data()), text.size()};
}

// Unkeyed BLAKE2s-256 over the concatenation of the parts, in order (the list may be empty).
Digest blake2s(std::initializer_list<Bytes> parts);
Digest blake2s(std::span<const Bytes> parts);

inline constexpr std::size_t min_mac_key = 16;
inline constexpr std::size_t max_mac_key = 32;

// Keyed BLAKE2s-256 over the concatenation of the parts; the key must be 16 to 32 bytes long,
// else KeyLength before anything is hashed.
std::expected<Digest, CryptoError> blake2s_mac(Bytes key, std::initializer_list<Bytes> parts);
std::expected<Digest, CryptoError> blake2s_mac(Bytes key, std::span<const Bytes> parts);

// BLAKE3 in its default hash mode, 32-byte output.
Digest blake3_256(Bytes data) noexcept;

// Incremental BLAKE3 (default hash mode); picks the widest vector instructions at run time.
class Blake3Hasher {
 public:
  Blake3Hasher() noexcept { blake3_hasher_init(&state_); }
  void update(Bytes data) noexcept { blake3_hasher_update(&state_, data.data(), data.size()); }

  // One large input on several threads: each computes `subtree_cv` of an aligned run of whole
  // chunks, and the values are pushed here in input order before the rest goes to `update`.
  static constexpr std::size_t kChunkLen = 1024;
  // The chaining value of `data`: a power-of-two number of whole chunks whose first is chunk
  // number `first_chunk` of the input, a multiple of that number.
  static Digest subtree_cv(Bytes data, std::uint64_t first_chunk) noexcept;
  // Appends a subtree's value; valid only while this hasher has had nothing but subtrees pushed
  // (else false and nothing changes), and only when more input follows it.
  bool push_subtree(const Digest& cv, std::uint64_t chunks) noexcept;
  Digest finalize() const noexcept {
    Digest out;
    blake3_hasher_finalize(&state_, out.data(), out.size());
    return out;
  }

 private:
  blake3_hasher state_;
};

}  // namespace weftline_crypto::hash
