#include "weftline_core/transfer/fsops.hpp"

namespace weftline_core::transfer::fsops {

namespace {

int hex_value(char c) noexcept {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

std::optional<TempName> parse_temp_name(std::string_view name) noexcept {
  constexpr std::size_t kHexDigits = 32;
  constexpr std::size_t kLength = kTempPrefix.size() + kHexDigits + 5;  // 47
  if (name.size() != kLength || !name.starts_with(kTempPrefix)) return std::nullopt;
  const std::string_view suffix = name.substr(kTempPrefix.size() + kHexDigits);
  TempName out{};
  if (suffix == ".part") {
    out.kind = TempKind::Partial;
  } else if (suffix == ".copy") {
    out.kind = TempKind::Copy;
  } else {
    return std::nullopt;
  }
  const std::string_view hex = name.substr(kTempPrefix.size(), kHexDigits);
  for (std::size_t i = 0; i < out.part_id.size(); ++i) {
    const int hi = hex_value(hex[2 * i]);
    const int lo = hex_value(hex[2 * i + 1]);
    if (hi < 0 || lo < 0) return std::nullopt;
    out.part_id[i] = static_cast<std::uint8_t>(hi * 16 + lo);
  }
  return out;
}

}  // namespace weftline_core::transfer::fsops
