// Sealed database columns: XChaCha20-Poly1305 under the state key, bound to the table, column
// and row that hold the value. Format: 0x01, 24-byte nonce, ciphertext, 16-byte tag.
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>
#include <span>
#include <string_view>
#include <vector>

#include "weftline_crypto/error.hpp"
#include "weftline_protocol/secret.hpp"

namespace weftline_crypto::column {

inline constexpr std::uint8_t format_version = 0x01;
inline constexpr std::size_t nonce_size = 24;
inline constexpr std::size_t tag_size = 16;
inline constexpr std::size_t overhead = 1 + nonce_size + tag_size;  // 41
// The AEAD's message limit: 2^38 - 64 bytes.
inline constexpr std::uint64_t max_plaintext = (std::uint64_t{1} << 38) - 64;

using Key = std::span<const std::uint8_t, 32>;
using Nonce = std::span<const std::uint8_t, nonce_size>;

// label, 0x00, table, 0x00, column, 0x00, row key.
std::vector<std::uint8_t> associated_data(std::string_view table, std::string_view column, std::string_view row);

// Seals with a fresh random nonce: RandomUnavailable when the entropy source fails.
std::expected<std::vector<std::uint8_t>, CryptoError> seal(Key key, std::string_view table, std::string_view column,
                                                           std::string_view row,
                                                           std::span<const std::uint8_t> plaintext);

std::expected<std::vector<std::uint8_t>, CryptoError> seal_with_nonce(Key key, Nonce nonce, std::string_view table,
                                                                      std::string_view column, std::string_view row,
                                                                      std::span<const std::uint8_t> plaintext);

// Opens a sealed value; CipherFailure for a short value, another version, or anything that
// does not authenticate under this key and place. Nothing is decrypted before the tag matches.
std::expected<weftline_protocol::secret::SecretBytes, CryptoError> open(Key key, std::string_view table,
                                                                        std::string_view column, std::string_view row,
                                                                        std::span<const std::uint8_t> sealed);

}  // namespace weftline_crypto::column
