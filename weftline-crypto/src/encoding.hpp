// Text encodings of identity values.
#pragma once

#include <cstdint>
#include <span>
#include <string>

namespace weftline_crypto::detail {

// RFC 4648 base32 without padding, lower-cased (letters only; digits 2-7 stay).
std::string base32_lower(std::span<const std::uint8_t> bytes);
std::string hex_lower(std::span<const std::uint8_t> bytes);

}  // namespace weftline_crypto::detail
