// The peer, policy and transfer records that local clients receive: each one CBOR map with
// unsigned keys. Encoders ending in _at leave out the keys the receiver's IPC minor does not
// know; decoders take the value found under a key together with that key, so that a nested
// record that is not a map is reported under the key it was found at.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>

#include "weftline_protocol/cbor.hpp"
#include "weftline_protocol/ipc/ids.hpp"

namespace weftline_protocol::ipc {

using DecodeError = weftline_protocol::error::DecodeError;
using IpcMinor = std::uint16_t;

enum class AcceptMode : std::uint8_t { Ask, Auto, Deny };  // wire: code plus one

// A byte limit: none means no limit (null on the wire).
using ByteLimit = std::optional<std::uint64_t>;
inline constexpr ByteLimit kNoLimit = std::nullopt;

// A peer's rules for transfers and clipboard. Every member may be absent: as the parameter of
// a policy change an absent member stays as it is; inside a PeerInfo the engine fills all six.
struct PeerPolicy {
  std::optional<AcceptMode> accept_mode{};
  std::optional<ByteLimit> max_file_size{};  // absent, no limit, or a limit
  std::optional<ByteLimit> max_incomplete_bytes{};
  std::optional<std::uint32_t> max_pending_transfers{};
  std::optional<bool> clip_send{};
  std::optional<bool> clip_receive{};

  cbor::Value to_value() const;
  static std::expected<PeerPolicy, DecodeError> from_value(cbor::Value value, std::uint64_t key);
  friend bool operator==(const PeerPolicy&, const PeerPolicy&) = default;
};

enum class PeerStatus : std::uint8_t { Trusted, Revoked, NeedsRepair };  // wire: code plus one

// The session registry's view of a peer; travels as is (0 to 3).
enum class LinkState : std::uint8_t { Offline = 0, Connecting = 1, Direct = 2, Relay = 3 };

// Platform codes as they travel. A value without a code is sent as Unknown; AndroidTv is sent
// as Unknown to receivers below minor 4, which do not know it.
enum class Platform : std::uint8_t { Unknown = 0, Linux, Windows, Macos, Android, Ios, Web, AndroidTv };

struct PeerInfo {
  PeerId peer_id;
  std::string name;  // the alias when one is set, else the peer's display name
  PeerStatus status = PeerStatus::Trusted;
  std::string fingerprint;
  std::uint64_t paired_at = 0;
  std::optional<std::uint64_t> last_seen_at;
  LinkState link = LinkState::Offline;
  PeerPolicy policy;
  std::optional<std::string> display_name;  // minor 1
  std::optional<std::string> alias;         // minor 1
  std::optional<Platform> platform;         // minor 1

  cbor::Value to_value_at(IpcMinor minor) const;
  static std::expected<PeerInfo, DecodeError> from_value(cbor::Value value, std::uint64_t key);
  friend bool operator==(const PeerInfo&, const PeerInfo&) = default;
};

enum class Direction : std::uint8_t { Incoming, Outgoing };  // wire: code plus one

// Transfer state codes; they travel as is. The engine never sends Unknown.
enum class TransferState : std::uint8_t {
  Unknown = 0,
  PendingAccept,
  Receiving,
  Paused,
  Verifying,
  Completed,
  Cancelled,
  Failed,
  Hashing,
  Offered,
  Sending,
  AwaitingVerify,
  Queued,
};

enum class ReceiverPauseReason : std::uint8_t { User, Space };            // wire: code plus one
enum class SenderPauseReason : std::uint8_t { User, SourceUnavailable };  // wire: code plus one

struct TransferInfo {
  TransferId transfer_id;
  Direction direction = Direction::Incoming;
  PeerId peer_id;
  std::string file_name;
  std::uint64_t file_size = 0;
  std::uint64_t offset = 0;  // bytes received (incoming) or acknowledged by the receiver (outgoing)
  TransferState state = TransferState::Unknown;
  std::optional<std::uint32_t> reason;  // wire error code of a cancelled or failed transfer
  std::optional<std::string> path;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::optional<std::uint64_t> expires_at;
  std::optional<bool> sender_paused;
  std::optional<bool> receiver_paused;
  std::optional<ReceiverPauseReason> receiver_pause_reason;
  std::optional<SenderPauseReason> sender_pause_reason;  // minor 1

  cbor::Value to_value_at(IpcMinor minor) const;
  static std::expected<TransferInfo, DecodeError> from_value(cbor::Value value, std::uint64_t key);
  friend bool operator==(const TransferInfo&, const TransferInfo&) = default;
};

}  // namespace weftline_protocol::ipc
