// The records of the hello, status, relay, provisioning, clipboard-send and pairing answers.
// Records answered as a whole method result refuse a non-map with "payload is not a map";
// records found under a key of another map refuse it with "field {key} has the wrong type".
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <vector>

#include "weftline_protocol/cbor.hpp"
#include "weftline_protocol/ipc/ids.hpp"
#include "weftline_protocol/ipc/peer_records.hpp"

namespace weftline_protocol::ipc {

struct HelloResult {
  std::uint16_t ipc_major = 0;
  std::uint16_t ipc_minor = 0;
  std::string engine_version;
  PeerId peer_id;
  std::string display_name;
  bool daemon = false;

  cbor::Value to_value() const;
  static std::expected<HelloResult, DecodeError> from_value(cbor::Value value);
  friend bool operator==(const HelloResult&, const HelloResult&) = default;
};

// The engine's standing health flags, in their listing order; wire: code plus one.
enum class Condition : std::uint8_t { KeyStoreUnreachable, StorageFailure, ClipboardBackendFailed };

// Relay connection state as reported to clients; travels as is (below 3).
enum class RelayLinkStatus : std::uint8_t { NotConfigured = 0, Disconnected = 1, Connected = 2 };

enum class ClipboardMode : std::uint8_t { None = 0, EventDriven = 1, Polling = 2 };                    // travels as is
enum class ClipboardReason : std::uint8_t { NoBackend, NoSession, UnsupportedSession, BackendError };  // plus one

struct ClipboardStatus {
  ClipboardMode mode = ClipboardMode::None;
  bool apply = false;
  std::optional<ClipboardReason> reason;
  std::optional<bool> concealed;

  cbor::Value to_value() const;
  static std::expected<ClipboardStatus, DecodeError> from_value(cbor::Value value, std::uint64_t key);
  friend bool operator==(const ClipboardStatus&, const ClipboardStatus&) = default;
};

struct StatusResult {
  PeerId peer_id;
  std::string display_name;
  std::uint32_t connected_peers = 0;
  RelayLinkStatus relay = RelayLinkStatus::NotConfigured;
  std::uint32_t active_transfers = 0;
  std::optional<std::string> fingerprint;            // minor 1
  std::optional<std::vector<Condition>> conditions;  // minor 1
  std::optional<ClipboardStatus> clipboard;          // minor 1

  cbor::Value to_value_at(IpcMinor minor) const;
  static std::expected<StatusResult, DecodeError> from_value(cbor::Value value);
  friend bool operator==(const StatusResult&, const StatusResult&) = default;
};

enum class RelayFailReason : std::uint8_t { Unreachable, TlsFailure, TokenRefused, RelayError };  // plus one
// Token provisioning state of a relay; travels as is (below 6).
enum class ProvisionState : std::uint8_t { Ok = 0, Renewing, RateLimited, IssuanceOff, Failed, Busy };

struct RelayInfo {
  std::string url;
  bool shared = false;
  RelayLinkStatus status = RelayLinkStatus::Disconnected;
  std::optional<PeerId> supplied_by;
  std::optional<RelayFailReason> reason;    // minor 1
  std::optional<ProvisionState> provision;  // minor 2

  cbor::Value to_value_at(IpcMinor minor) const;
  static std::expected<RelayInfo, DecodeError> from_value(cbor::Value value, std::uint64_t key);
  friend bool operator==(const RelayInfo&, const RelayInfo&) = default;
};

// Outcome of "relay.provision"; travels as is (0 to 7).
enum class ProvisionOutcome : std::uint8_t {
  Registered = 0,
  RateLimited,
  IssuanceOff,
  Unreachable,
  TlsFailure,
  Overloaded,
  Unsupported,
  Busy,
};

struct RelayProvisionResult {
  ProvisionOutcome outcome = ProvisionOutcome::Unsupported;
  std::optional<RelayInfo> relay;  // exactly when the outcome is Registered

  cbor::Value to_value() const;
  static std::expected<RelayProvisionResult, DecodeError> from_value(cbor::Value value);
  friend bool operator==(const RelayProvisionResult&, const RelayProvisionResult&) = default;
};

// Outcome of "clip.send_current"; travels as is (0 to 3).
enum class ClipSendOutcome : std::uint8_t { Sent = 0, NothingToSend, TooLarge, Unavailable };

struct ClipSendCurrentResult {
  ClipSendOutcome outcome = ClipSendOutcome::NothingToSend;
  // These three are present exactly with Sent and TooLarge.
  std::optional<std::uint32_t> size;
  std::optional<std::vector<PeerId>> sent_to;
  std::optional<std::vector<PeerId>> not_sent_to;

  cbor::Value to_value() const;
  static std::expected<ClipSendCurrentResult, DecodeError> from_value(cbor::Value value);
  friend bool operator==(const ClipSendCurrentResult&, const ClipSendCurrentResult&) = default;
};

enum class PairingRole : std::uint8_t { Inviter, Joiner };                           // plus one
enum class PairingState : std::uint8_t { Waiting, Dialing, Bound, Sas, Confirmed };  // plus one
// Why an invitation's relay could not be used; plus one on the wire (1 to 7).
enum class PairRelayClass : std::uint8_t {
  NotFound,
  Unreachable,
  TlsFailure,
  TokenRefused,
  RelayError,
  Timeout,
  Handshake,
};
inline constexpr std::uint64_t kPairRelayClassCount = 7;

struct PairingInfo {
  PairingHandle handle;
  PairingRole role = PairingRole::Inviter;
  PairingState state = PairingState::Waiting;
  std::optional<std::uint64_t> expires_at;
  std::optional<std::uint64_t> decision_deadline;
  std::optional<std::string> sas;  // exactly 6 bytes
  std::optional<std::string> remote_fingerprint;
  std::optional<std::string> remote_name;
  std::optional<PairRelayClass> relay_class;  // minor 3

  cbor::Value to_value_at(IpcMinor minor) const;
  static std::expected<PairingInfo, DecodeError> from_value(cbor::Value value, std::uint64_t key);
  friend bool operator==(const PairingInfo&, const PairingInfo&) = default;
};

}  // namespace weftline_protocol::ipc
