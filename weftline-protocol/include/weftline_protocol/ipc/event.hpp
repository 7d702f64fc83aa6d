// The engine event: twelve kinds, the kind number being the variant's position plus one, the
// same number on the event bus and on the wire. The engine converts an event once per client
// minor; clients turn every event message back into an IpcEvent.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <string>
#include <utility>
#include <variant>
#include <vector>

#include "weftline_protocol/ipc/ipc_message.hpp"
#include "weftline_protocol/ipc/peer_records.hpp"
#include "weftline_protocol/ipc/status_records.hpp"
#include "weftline_protocol/settings.hpp"

namespace weftline_protocol::ipc {

namespace events {

struct Peer {
  PeerInfo peer;
  friend bool operator==(const Peer&, const Peer&) = default;
};
struct SasShown {
  PairingHandle handle;
  std::string sas;  // exactly 6 bytes
  std::string remote_fingerprint;
  std::string remote_name;
  std::optional<std::uint64_t> decision_deadline;  // minor 1
  friend bool operator==(const SasShown&, const SasShown&) = default;
};
struct PairingDone {
  PairingHandle handle;
  bool success = false;
  std::optional<PeerId> peer_id;
  std::optional<std::uint32_t> error_code;
  std::optional<PairRelayClass> relay_class;  // minor 3
  friend bool operator==(const PairingDone&, const PairingDone&) = default;
};
struct TransferOffer {
  TransferInfo transfer;
  friend bool operator==(const TransferOffer&, const TransferOffer&) = default;
};
struct TransferChanged {
  TransferInfo transfer;
  friend bool operator==(const TransferChanged&, const TransferChanged&) = default;
};
struct TransferProgress {
  TransferId transfer_id;
  PeerId peer_id;
  Direction direction = Direction::Incoming;
  std::uint64_t transferred = 0;
  std::uint64_t durable = 0;
  std::uint64_t rate = 0;  // bytes per second
  friend bool operator==(const TransferProgress&, const TransferProgress&) = default;
};
struct ClipboardReceived {
  PeerId from;
  std::uint32_t length = 0;
  bool applied = false;
  std::optional<TransferId> item_id;         // minor 1
  std::optional<std::uint64_t> received_at;  // minor 1
  friend bool operator==(const ClipboardReceived&, const ClipboardReceived&) = default;
};
struct PairingChanged {
  PairingInfo pairing;
  friend bool operator==(const PairingChanged&, const PairingChanged&) = default;
};
struct RelayChanged {
  RelayInfo relay;
  bool removed = false;
  friend bool operator==(const RelayChanged&, const RelayChanged&) = default;
};
struct SettingsChanged {
  std::vector<settings::SettingItem> settings;
  friend bool operator==(const SettingsChanged&, const SettingsChanged&) = default;
};
struct ConditionChanged {
  Condition condition = Condition::KeyStoreUnreachable;
  bool active = false;
  friend bool operator==(const ConditionChanged&, const ConditionChanged&) = default;
};
struct ClipboardSent {
  std::uint32_t length = 0;
  std::vector<PeerId> sent_to;
  std::vector<PeerId> not_sent_to;
  friend bool operator==(const ClipboardSent&, const ClipboardSent&) = default;
};

}  // namespace events

struct IpcEvent {
  using Variant =
      std::variant<events::Peer, events::SasShown, events::PairingDone, events::TransferOffer, events::TransferChanged,
                   events::TransferProgress, events::ClipboardReceived, events::PairingChanged, events::RelayChanged,
                   events::SettingsChanged, events::ConditionChanged, events::ClipboardSent>;
  static constexpr std::uint16_t kKindCount = std::variant_size_v<Variant>;

  Variant event;

  std::uint16_t kind() const noexcept { return static_cast<std::uint16_t>(event.index() + 1); }

  // The kind and payload as a receiver at `minor` gets them. Cannot fail; framing (and
  // refusing an oversized frame) is the caller's.
  std::pair<std::uint16_t, MapEntries> to_event_at(IpcMinor minor) const;
  // An event from an event message's kind and payload (consumed): none for a kind outside
  // 1 to 12, else the event or the payload's first bad field.
  static std::expected<std::optional<IpcEvent>, DecodeError> from_event(std::uint16_t kind, MapEntries payload);

  friend bool operator==(const IpcEvent&, const IpcEvent&) = default;
};

}  // namespace weftline_protocol::ipc
