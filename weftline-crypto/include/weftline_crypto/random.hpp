// Fresh random values that are not secrets (identifiers, public nonces).
#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <expected>

#include "weftline_crypto/error.hpp"
#include "weftline_protocol/secret.hpp"

namespace weftline_crypto {

// N bytes from the operating system's entropy source; the error number is not kept.
template <std::size_t N>
std::expected<std::array<std::uint8_t, N>, weftline_protocol::secret::RandomError> random_bytes() noexcept {
  std::array<std::uint8_t, N> out{};
  if (auto r = weftline_protocol::secret::fill_random(out); !r) return std::unexpected(r.error());
  return out;
}

}  // namespace weftline_crypto
