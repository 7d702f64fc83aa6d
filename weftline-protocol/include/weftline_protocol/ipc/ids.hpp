// Identifiers that travel on the local control channel, as distinct types so that a transfer
// id is never passed where a pairing handle is expected.
#pragma once

#include <array>
#include <compare>
#include <cstdint>
#include <string>

namespace weftline_protocol::ipc {

// A peer id as local clients see it: a text of exactly 32 bytes (lower-case base32).
struct PeerId {
  static constexpr std::size_t kLength = 32;
  std::string text;
  friend auto operator<=>(const PeerId&, const PeerId&) = default;
};

// A transfer's 16-byte id.
struct TransferId {
  std::array<std::uint8_t, 16> bytes{};
  friend auto operator<=>(const TransferId&, const TransferId&) = default;
};

// The 16-byte handle of one pairing attempt.
struct PairingHandle {
  std::array<std::uint8_t, 16> bytes{};
  friend auto operator<=>(const PairingHandle&, const PairingHandle&) = default;
};

}  // namespace weftline_protocol::ipc
