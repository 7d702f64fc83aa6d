// X25519 scalar multiplication (RFC 7748); the scalar is clamped as the function defines.
#pragma once

#include <cstdint>
#include <span>

namespace weftline_crypto::detail {

// False when the result is all zeros (a low-order point): no shared secret comes of it.
bool x25519(std::span<std::uint8_t, 32> out, std::span<const std::uint8_t, 32> scalar,
            std::span<const std::uint8_t, 32> point) noexcept;

}  // namespace weftline_crypto::detail
