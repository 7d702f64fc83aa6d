#include <sodium.h>

#include <cstdlib>

#include "encoding.hpp"
#include "sodium_init.hpp"
#include "weftline_crypto/error.hpp"

namespace weftline_crypto {

std::string_view error_name(CryptoError error) noexcept {
  switch (error) {
    case CryptoError::RandomUnavailable:
      return "RandomUnavailable";
    case CryptoError::NoiseSetup:
      return "NoiseSetup";
    case CryptoError::NoiseFailure:
      return "NoiseFailure";
    case CryptoError::OutOfTurn:
      return "OutOfTurn";
    case CryptoError::PayloadNotAllowed:
      return "PayloadNotAllowed";
    case CryptoError::Incomplete:
      return "Incomplete";
    case CryptoError::CipherFailure:
      return "CipherFailure";
    case CryptoError::TooLarge:
      return "TooLarge";
    case CryptoError::Poisoned:
      return "Poisoned";
    case CryptoError::KeyLength:
      return "KeyLength";
  }
  return "unknown";
}

namespace detail {

void ensure_sodium() noexcept {
  static const bool ready = [] {
    // sodium_init fails only when the library cannot work at all; nothing here can go on then.
    if (sodium_init() < 0) std::abort();
    return true;
  }();
  (void)ready;
}

std::string base32_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char alphabet[] = "abcdefghijklmnopqrstuvwxyz234567";
  std::string out;
  out.reserve((bytes.size() * 8 + 4) / 5);
  std::uint32_t buffer = 0;
  int bits = 0;
  for (std::uint8_t b : bytes) {
    buffer = (buffer << 8) | b;
    bits += 8;
    while (bits >= 5) {
      out.push_back(alphabet[(buffer >> (bits - 5)) & 31u]);
      bits -= 5;
    }
  }
  if (bits > 0) out.push_back(alphabet[(buffer << (5 - bits)) & 31u]);
  return out;
}

std::string hex_lower(std::span<const std::uint8_t> bytes) {
  static constexpr char digits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (std::uint8_t b : bytes) {
    out.push_back(digits[b >> 4]);
    out.push_back(digits[b & 15u]);
  }
  return out;
}

}  // namespace detail
}  // namespace weftline_crypto

#include "x25519.hpp"

namespace weftline_crypto::detail {

bool x25519(std::span<std::uint8_t, 32> out, std::span<const std::uint8_t, 32> scalar,
            std::span<const std::uint8_t, 32> point) noexcept {
  ensure_sodium();
  return crypto_scalarmult(out.data(), scalar.data(), point.data()) == 0;
}

}  // namespace weftline_crypto::detail
