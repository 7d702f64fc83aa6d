// The answer bodies of a relay's token service: the grant of an access token, the body of a
// refusal, and the answer to a token check. Each is one CBOR map.
#pragma once

#include <cstdint>
#include <expected>
#include <span>

#include "weftline_protocol/error.hpp"
#include "weftline_protocol/secret.hpp"

namespace weftline_protocol::token_api {

inline constexpr std::uint64_t kMaxDepth = 4;
inline constexpr std::uint64_t kMaxEntries = 64;
inline constexpr std::size_t kTokenLen = 32;

// The answer that grants a token.
struct TokenResponse {
  secret::Secret<kTokenLen> token;
  std::uint64_t expires_at = 0;  // Unix time, seconds

  static std::expected<TokenResponse, error::DecodeError> decode(std::span<const std::uint8_t> body);
};

// Why the service refused. Any number outside 1 to 5 is kept as an unknown code:
// `static_cast<TokenErrorCode>(n)`; `is_known` tells them apart.
enum class TokenErrorCode : std::uint64_t {
  RateLimited = 1,
  IssuanceOff = 2,
  Busy = 3,
  Congested = 4,
  Overloaded = 5,
};
constexpr bool is_known(TokenErrorCode code) noexcept {
  auto n = static_cast<std::uint64_t>(code);
  return n >= 1 && n <= 5;
}

// The body of a refusal.
struct TokenError {
  TokenErrorCode code = TokenErrorCode::RateLimited;
  std::uint64_t retry = 0;  // the number the relay adds to its refusal

  static std::expected<TokenError, error::DecodeError> decode(std::span<const std::uint8_t> body);
  friend bool operator==(const TokenError&, const TokenError&) = default;
};

// The answer to a token check: the token's expiry, Unix time in seconds.
std::expected<std::uint64_t, error::DecodeError> decode_token_status(std::span<const std::uint8_t> body);

}  // namespace weftline_protocol::token_api
