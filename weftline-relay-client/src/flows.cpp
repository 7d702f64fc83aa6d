/*
 * Extracts the number after a subprotocol's fixed prefix, which must be one to three decimal
 * digits with nothing after them.
 */
#include "weftline_relay_client/flows.hpp"

namespace weftline_relay_client::flows {

std::optional<std::uint8_t> major_of(std::string_view subprotocol) {
  if (!subprotocol.starts_with(kProtocolPrefix)) return std::nullopt;
  auto digits = subprotocol.substr(kProtocolPrefix.size());
  if (digits.empty() || digits.size() > 3) return std::nullopt;
  unsigned value = 0;
  for (char c : digits) {
    if (c < '0' || c > '9') return std::nullopt;
    value = value * 10 + static_cast<unsigned>(c - '0');
  }
  // Three digits reach 999, so 256 and up are refused before the narrowing cast.
  if (value > 255) return std::nullopt;
  return static_cast<std::uint8_t>(value);
}

}  // namespace weftline_relay_client::flows
