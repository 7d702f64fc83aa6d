// File operations of the transfer receiver that other parts of the engine rely on.
#pragma once

#include <array>
#include <cstdint>
#include <optional>
#include <string_view>

namespace weftline_core::transfer::fsops {

enum class TempKind : std::uint8_t { Partial, Copy };

// A receiver's temporary file: ".quillmar-<32 hex digits>.part" or "....copy".
struct TempName {
  TempKind kind;
  std::array<std::uint8_t, 16> part_id;
};

inline constexpr std::string_view kTempPrefix = ".quillmar-";

// Recognises the names of the receiver's temporary files; anything else gives nothing.
std::optional<TempName> parse_temp_name(std::string_view name) noexcept;

}  // namespace weftline_core::transfer::fsops
