// The one engine snapshot the window and the tray show, and its JSON form. The enumerations
// whose values come from the engine's records reuse the control channel's own types, so a
// code read off the wire is never translated twice.
#pragma once

#include <cstdint>
#include <limits>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "weftline_core/engine/recovery.hpp"
#include "weftline_protocol/ipc/event.hpp"

namespace quillmar_desktop::engine_bridge::model {

namespace ipc = weftline_protocol::ipc;
using Json = nlohmann::ordered_json;

enum class Phase : std::uint8_t { Starting, Running, Failed };
enum class Mode : std::uint8_t { Embedded, Attached };
enum class Connection : std::uint8_t { Connected, Reconnecting };

enum class FailureKind : std::uint8_t {
  StateLocked,
  AlreadyRunning,
  IpcVersion,
  EndpointNotOwned,
  EngineUnavailable,
  ConfigInvalid,
  KeyStoreUnreachable,
  StorageFailure,
  StartFailed,
};

using Recovery = weftline_core::engine::Recovery;

struct Failure {
  FailureKind kind = FailureKind::StartFailed;
  std::string code;  // the wire error code's name, e.g. "E_ENGINE_UNAVAILABLE"
  std::optional<std::string> detail;
  std::optional<Recovery> recovery;
  bool reset_candidate = false;
  friend bool operator==(const Failure&, const Failure&) = default;
};

struct OwnDevice {
  std::string name;  // empty until the engine answered a status request
  std::string peer_id;
  std::optional<std::string> fingerprint;
  std::optional<std::string> listen;  // the embedded engine's QUIC address; none when attached
  friend bool operator==(const OwnDevice&, const OwnDevice&) = default;
};

enum class ClipboardDirection : std::uint8_t { Both, SendOnly, ReceiveOnly, Off };

struct PolicyView {
  ipc::AcceptMode accept_mode = ipc::AcceptMode::Ask;
  std::optional<std::uint64_t> max_file_size;  // none: no limit
  std::optional<std::uint64_t> max_incomplete_bytes;
  std::uint32_t max_pending_transfers = 8;
  bool clip_send = false;
  bool clip_receive = false;
  friend bool operator==(const PolicyView&, const PolicyView&) = default;
};

struct PeerView {
  std::string peer_id;
  std::string name;
  ipc::PeerStatus state = ipc::PeerStatus::Trusted;
  ipc::LinkState link = ipc::LinkState::Offline;
  std::optional<std::uint64_t> last_seen_at;
  ClipboardDirection clipboard = ClipboardDirection::Off;
  std::string fingerprint;
  std::uint64_t paired_at = 0;
  PolicyView policy;
  std::optional<std::string> device_name;
  std::optional<std::string> alias;
  std::optional<ipc::Platform> platform;
  friend bool operator==(const PeerView&, const PeerView&) = default;
};

// An incoming transfer waiting for the user's answer; read by the tray, never serialised.
struct PendingOffer {
  std::string peer_id;
  std::string file_name;
  ipc::TransferId transfer_id;
  std::uint64_t file_size = 0;
  friend bool operator==(const PendingOffer&, const PendingOffer&) = default;
};

struct RelayView {
  std::string url;
  bool shared = false;
  bool connected = false;
  std::optional<std::string> supplied_by;
  std::optional<ipc::RelayFailReason> reason;
  std::optional<ipc::ProvisionState> provision;
  friend bool operator==(const RelayView&, const RelayView&) = default;
};

enum class RelaySummary : std::uint8_t { NotConfigured, Disconnected, Connected };

struct ClipboardView {
  ipc::ClipboardMode mode = ipc::ClipboardMode::None;
  bool apply = false;
  std::optional<ipc::ClipboardReason> reason;
  std::optional<bool> concealed;
  friend bool operator==(const ClipboardView&, const ClipboardView&) = default;
};

struct SettingsView {
  bool clipboard_sync = true;
  std::uint64_t max_clipboard_size = weftline_protocol::settings::kMaxClipboardSizeDefault;
  bool show_source_device = true;
  bool deliver_latest_on_reconnect = false;
  std::uint64_t min_free_space_margin = weftline_protocol::settings::kMinFreeSpaceMarginDefault;
  std::optional<std::string> incoming_dir;
  bool incoming_dir_fixed = false;
  friend bool operator==(const SettingsView&, const SettingsView&) = default;
};

struct PairingView {
  std::string handle;  // 32 lowercase hexadecimal digits
  ipc::PairingRole role = ipc::PairingRole::Inviter;
  ipc::PairingState state = ipc::PairingState::Waiting;
  std::optional<std::uint64_t> expires_at;
  std::optional<std::uint64_t> decision_deadline;
  std::optional<std::string> sas;
  std::optional<std::string> remote_fingerprint;
  std::optional<std::string> remote_name;
  std::optional<ipc::PairRelayClass> relay_class;  // the key is left out when absent
  friend bool operator==(const PairingView&, const PairingView&) = default;
};

inline constexpr std::string_view kPlatform = "linux";

struct EngineSnapshot {
  std::uint64_t revision = 0;
  Phase phase = Phase::Starting;
  std::optional<Mode> mode;
  Connection connection = Connection::Connected;
  std::uint32_t reconnect_attempt = 0;
  std::optional<Failure> failure;
  std::string platform{kPlatform};
  bool in_app_update = false;
  std::optional<OwnDevice> own;
  std::optional<std::string> engine_version;
  std::vector<PeerView> peers;
  RelaySummary relay = RelaySummary::NotConfigured;
  std::vector<RelayView> relays;
  std::vector<ipc::Condition> conditions;
  std::optional<ClipboardView> clipboard;
  std::optional<SettingsView> settings;
  std::uint32_t active_transfers = 0;
  std::vector<PairingView> pairings;
  // Never serialised.
  std::vector<PendingOffer> pending_offers;
  std::vector<std::string> ended_pairings;

  friend bool operator==(const EngineSnapshot&, const EngineSnapshot&) = default;
};

// Everything but the revision back to the form a new start cycle shows.
void reset_to_starting_form(EngineSnapshot& s);
// Adds one, staying at the largest value.
void raise_revision(EngineSnapshot& s) noexcept;

// The names the user interface reads.
std::string_view name(Phase v) noexcept;
std::string_view name(Mode v) noexcept;
std::string_view name(Connection v) noexcept;
std::string_view name(FailureKind v) noexcept;
std::string_view name(ClipboardDirection v) noexcept;
std::string_view name(RelaySummary v) noexcept;
std::string_view name(ipc::PeerStatus v) noexcept;
std::string_view name(ipc::LinkState v) noexcept;
std::string_view name(ipc::AcceptMode v) noexcept;
std::string_view name(ipc::Platform v) noexcept;
std::string_view name(ipc::RelayFailReason v) noexcept;
std::string_view name(ipc::ProvisionState v) noexcept;
std::string_view name(ipc::Condition v) noexcept;
std::string_view name(ipc::ClipboardMode v) noexcept;
std::string_view name(ipc::ClipboardReason v) noexcept;
std::string_view name(ipc::PairingRole v) noexcept;
std::string_view name(ipc::PairingState v) noexcept;
std::string_view name(ipc::PairRelayClass v) noexcept;

// The JSON forms, keys in the user interface's order.
Json to_json(const Failure& f);
Json to_json(const PeerView& p);
Json to_json(const RelayView& r);
Json to_json(const PairingView& p);
Json to_json(const EngineSnapshot& s);

// Compact text of a JSON value; invalid UTF-8 is replaced, never thrown on. None when the
// writer fails anyway, and the caller then drops what it was about to send.
std::optional<std::string> dump(const Json& j) noexcept;

// Bytes as lowercase hexadecimal digits, two per byte (ids: 32 digits).
std::string hex(std::span<const std::uint8_t> bytes);

// The bridge's one snapshot behind its mutex. Writers change, raise the revision and clone in
// one critical section; the clone is reported after the lock is gone.
class SharedSnapshot {
 public:
  EngineSnapshot snapshot() const {
    std::lock_guard lock(mutex_);
    return snapshot_;
  }

  // Runs `f` on the snapshot under the lock, raises the revision and returns the clone.
  template <typename F>
  EngineSnapshot change(F&& f) {
    std::lock_guard lock(mutex_);
    f(snapshot_);
    raise_revision(snapshot_);
    return snapshot_;
  }

  // Runs `f` under the lock; the revision rises (and a clone comes back) only when the
  // snapshot differs afterwards.
  template <typename F>
  std::optional<EngineSnapshot> change_if(F&& f) {
    std::lock_guard lock(mutex_);
    EngineSnapshot before = snapshot_;
    f(snapshot_);
    if (snapshot_ == before) return std::nullopt;
    raise_revision(snapshot_);
    return snapshot_;
  }

  // Read access under the lock without a clone.
  template <typename F>
  auto read(F&& f) const {
    std::lock_guard lock(mutex_);
    return f(snapshot_);
  }

 private:
  mutable std::mutex mutex_;
  EngineSnapshot snapshot_;
};

}  // namespace quillmar_desktop::engine_bridge::model
