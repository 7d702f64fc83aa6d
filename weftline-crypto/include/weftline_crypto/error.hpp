// The error of the cryptographic functions: a kind without text. Callers map it to their own
// errors (the state layer turns RandomUnavailable into its random-failure error).
#pragma once

#include <cstdint>
#include <string_view>

namespace weftline_crypto {

enum class CryptoError : std::uint8_t {
  RandomUnavailable,  // the entropy source failed
  NoiseSetup,
  NoiseFailure,
  OutOfTurn,
  PayloadNotAllowed,
  Incomplete,
  CipherFailure,
  TooLarge,
  Poisoned,
  KeyLength,  // a MAC key outside 16 to 32 bytes
};

// The kind's name, for test output and diagnostics; never a message shown to people.
std::string_view error_name(CryptoError error) noexcept;

}  // namespace weftline_crypto
