// INTERIM: the least of the peer-policy record that the peer queries need, until the IPC
// records (weftline_protocol/ipc/) land; then this header goes and its users include theirs.
#pragma once

#include <cstdint>
#include <optional>

namespace weftline_protocol::ipc {

enum class AcceptMode : std::uint8_t { Ask = 0, Auto = 1, Deny = 2 };

// A byte limit: none is unlimited.
using ByteLimit = std::optional<std::uint64_t>;

// A peer's policy; every member may be absent. As a change, an absent member leaves the stored
// value as it is; read from a peer's row, all six are present.
struct PeerPolicy {
  std::optional<AcceptMode> accept_mode;
  std::optional<ByteLimit> max_file_size;
  std::optional<ByteLimit> max_incomplete_bytes;
  std::optional<std::uint32_t> max_pending_transfers;
  std::optional<bool> clip_send;
  std::optional<bool> clip_receive;
  friend bool operator==(const PeerPolicy&, const PeerPolicy&) = default;
};

}  // namespace weftline_protocol::ipc
