// Base64url without padding (RFC 4648 section 5), strict: a text decodes only when it is the
// exact encoding of the expected number of bytes, so every value has one accepted spelling.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace weftline_protocol::base64url {

// Characters that `n` bytes take: 4 per 3 bytes, 2 or 3 for a last group of 1 or 2 bytes.
constexpr std::size_t encoded_len(std::size_t n) noexcept { return n / 3 * 4 + (n % 3 == 0 ? 0 : n % 3 + 1); }

// Appends the encoding of `bytes` to `out`.
void append(std::string& out, std::span<const std::uint8_t> bytes);

// Decodes `text` into exactly `out.size()` bytes. Refuses a wrong length, a character outside
// the alphabet (padding included) and a last character whose unused low bits are not zero. On
// refusal `out` is zeroed, so a partly decoded secret never stays behind.
bool decode_exact(std::string_view text, std::span<std::uint8_t> out) noexcept;

}  // namespace weftline_protocol::base64url
