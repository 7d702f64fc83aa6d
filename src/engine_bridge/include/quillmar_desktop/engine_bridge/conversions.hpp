// The engine's records turned into the user interface's, and the engine's answers folded into
// the snapshot. Pure functions of what they read; the callers hold the snapshot's lock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "quillmar_desktop/engine_bridge/model.hpp"
#include "quillmar_desktop/transfer_ui/transfer_row.hpp"

namespace quillmar_desktop::engine_bridge::model {

PeerView peer_view(const ipc::PeerInfo& record);
// Connected trusted peers first, then the other trusted ones, then those needing repair, then
// the revoked; within a group by lowercased name, then peer id, bytewise.
void order_peers(std::vector<PeerView>& peers);

std::vector<RelayView> collect_records(const std::vector<ipc::RelayInfo>& records);
RelaySummary relay_summary(const std::vector<ipc::RelayInfo>& records) noexcept;

PairingView pairing_view(const ipc::PairingInfo& record);
// The records in order, less those whose handle a refresh must not show again.
std::vector<PairingView> visible_pairings(const std::vector<ipc::PairingInfo>& records,
                                          const std::vector<std::string>& ended);

transfer_ui::TransferRow transfer_row(const ipc::TransferInfo& record);

// The wire code's name; "E_UNKNOWN" for a number outside the table.
std::string error_code_name(std::uint32_t code);
// The wire code's name; "error N" for a number outside the table.
std::string error_code_text(std::uint32_t code);

// A status answer folded into the snapshot: counts, own name, and the conditions and clipboard
// only when the answer carries them.
void apply_status(EngineSnapshot& s, const ipc::StatusResult& status);
// Entries applied in order; an unknown id or a value of the wrong type is skipped.
void apply_settings(SettingsView& view, const std::vector<weftline_protocol::settings::SettingItem>& entries);

ClipboardView clipboard_view(const ipc::ClipboardStatus& status);

// What a full refresh collected from the engine.
struct RefreshBundle {
  std::vector<PendingOffer> pending_offers;
  std::optional<std::string> engine_version;
  ipc::StatusResult status;
  std::vector<ipc::PeerInfo> peers;
  std::vector<ipc::RelayInfo> relays;
  std::vector<weftline_protocol::settings::SettingItem> settings;
  std::vector<ipc::PairingInfo> pairings;
};

// Rebuilds the engine's parts of the snapshot and moves it to "running" (the revision is the
// caller's).
void full_refresh(EngineSnapshot& s, const RefreshBundle& bundle);

// The cached name of the peer with exactly this id.
std::optional<std::string> cached_peer_field(const SharedSnapshot& shared, std::string_view peer_id);

}  // namespace quillmar_desktop::engine_bridge::model
