/*
 * Converts the engine's IPC records into the views held in the cached EngineSnapshot, and into
 * transfer rows. full_refresh rebuilds the snapshot from a RefreshBundle through the per-record
 * helpers, while apply_status and apply_settings patch in only what their input carries. From the
 * old snapshot the refresh reads just the listen address and the ended pairings. These functions
 * change the objects they are handed without locking, so a caller that shares a snapshot must
 * guard it; cached_peer_field goes through SharedSnapshot::read instead.
 */
#include "quillmar_desktop/engine_bridge/conversions.hpp"

#include <algorithm>
#include <tuple>

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include "weftline_protocol/error.hpp"

namespace quillmar_desktop::engine_bridge::model {

namespace {

// The full Unicode lowercase mapping (not locale-tailored).
std::string lowercase(std::string_view text) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(text.data(), static_cast<std::int32_t>(text.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

// The first sort key of order_peers, lowest first. The link matters only for trusted peers: linked
// directly or by relay gives 0, otherwise 1. A revoked peer stays in 3 even if its link is up.
int group_of(const PeerView& p) noexcept {
  switch (p.state) {
    case ipc::PeerStatus::Trusted:
      return p.link == ipc::LinkState::Direct || p.link == ipc::LinkState::Relay ? 0 : 1;
    case ipc::PeerStatus::NeedsRepair:
      return 2;
    case ipc::PeerStatus::Revoked:
      return 3;
  }
  // Reached only by a status outside the enumeration, which then sorts last with the revoked
  // peers.
  return 3;
}

}  // namespace

PeerView peer_view(const ipc::PeerInfo& r) {
  PeerView v;
  v.peer_id = r.peer_id.text;
  v.name = r.name;
  v.state = r.status;
  v.link = r.link;
  v.last_seen_at = r.last_seen_at;
  v.fingerprint = r.fingerprint;
  v.paired_at = r.paired_at;
  v.device_name = r.display_name;
  v.alias = r.alias;
  v.platform = r.platform;
  // Policy fields the engine leaves out get defaults here: ask before accepting, no byte limits, 8
  // pending transfers, and no clipboard in either direction.
  v.policy.accept_mode = r.policy.accept_mode.value_or(ipc::AcceptMode::Ask);
  v.policy.max_file_size = r.policy.max_file_size.value_or(ipc::kNoLimit);
  v.policy.max_incomplete_bytes = r.policy.max_incomplete_bytes.value_or(ipc::kNoLimit);
  v.policy.max_pending_transfers = r.policy.max_pending_transfers.value_or(8);
  v.policy.clip_send = r.policy.clip_send.value_or(false);
  v.policy.clip_receive = r.policy.clip_receive.value_or(false);
  const bool send = v.policy.clip_send;
  const bool receive = v.policy.clip_receive;
  // Derived from the defaulted flags, so it cannot disagree with the policy beside it: send true
  // and receive missing gives SendOnly.
  v.clipboard = send && receive ? ClipboardDirection::Both
                : send          ? ClipboardDirection::SendOnly
                : receive       ? ClipboardDirection::ReceiveOnly
                                : ClipboardDirection::Off;
  return v;
}

// Sorts by group, lowercased name, peer id and finally old position. "Zoe" linked directly, with
// "Bob" and "anna" trusted but not linked, comes out as Zoe, anna, Bob. Names compare byte by byte
// after lowercasing, not by a language's collation, so "é" follows "z".
void order_peers(std::vector<PeerView>& peers) {
  if (peers.size() < 2) return;
  struct Keyed {
    int group;
    std::string lower;
    std::size_t position;
    PeerView peer;
  };
  std::vector<Keyed> keyed;
  keyed.reserve(peers.size());
  for (std::size_t i = 0; i < peers.size(); ++i) {
    const int group = group_of(peers[i]);
    // Computed once per peer, since the comparator would otherwise convert names again and again,
    // and before the next line moves the peer and its name away.
    std::string lower = lowercase(peers[i].name);
    keyed.push_back(Keyed{group, std::move(lower), i, std::move(peers[i])});
  }
  std::sort(keyed.begin(), keyed.end(), [](const Keyed& a, const Keyed& b) {
    // The position makes every key distinct, so the result is fixed even though std::sort does not
    // keep the order of equal elements.
    return std::tie(a.group, a.lower, a.peer.peer_id, a.position) <
           std::tie(b.group, b.lower, b.peer.peer_id, b.position);
  });
  for (std::size_t i = 0; i < keyed.size(); ++i) peers[i] = std::move(keyed[i].peer);
}

std::vector<RelayView> collect_records(const std::vector<ipc::RelayInfo>& records) {
  std::vector<RelayView> out;
  out.reserve(records.size());
  for (const auto& r : records) {
    RelayView v;
    v.url = r.url;
    v.shared = r.shared;
    v.connected = r.status == ipc::RelayLinkStatus::Connected;
    if (r.supplied_by) v.supplied_by = r.supplied_by->text;
    v.reason = r.reason;
    v.provision = r.provision;
    out.push_back(std::move(v));
  }
  return out;
}

// One connected relay is enough: three records with one connected give Connected. An empty list is
// NotConfigured, kept apart from relays that exist but are all down.
RelaySummary relay_summary(const std::vector<ipc::RelayInfo>& records) noexcept {
  if (records.empty()) return RelaySummary::NotConfigured;
  const bool any = std::any_of(records.begin(), records.end(),
                               [](const ipc::RelayInfo& r) { return r.status == ipc::RelayLinkStatus::Connected; });
  return any ? RelaySummary::Connected : RelaySummary::Disconnected;
}

PairingView pairing_view(const ipc::PairingInfo& r) {
  PairingView v;
  v.handle = hex(r.handle.bytes);
  v.role = r.role;
  v.state = r.state;
  v.expires_at = r.expires_at;
  v.decision_deadline = r.decision_deadline;
  v.sas = r.sas;
  v.remote_fingerprint = r.remote_fingerprint;
  v.remote_name = r.remote_name;
  v.relay_class = r.relay_class;  // the decoder already dropped classes outside the table
  return v;
}

std::vector<PairingView> visible_pairings(const std::vector<ipc::PairingInfo>& records,
                                          const std::vector<std::string>& ended) {
  std::vector<PairingView> out;
  for (const auto& r : records) {
    // Converted before the check because the ended handles are compared as text; they must be in
    // the form hex() gives, or the pairing stays visible.
    auto v = pairing_view(r);
    if (std::find(ended.begin(), ended.end(), v.handle) != ended.end()) continue;
    out.push_back(std::move(v));
  }
  return out;
}

transfer_ui::TransferRow transfer_row(const ipc::TransferInfo& r) {
  transfer_ui::TransferRow row;
  row.transfer_id = hex(r.transfer_id.bytes);
  row.direction = r.direction;
  row.peer_id = r.peer_id.text;
  row.file_name = r.file_name;
  row.file_size = r.file_size;
  row.offset = r.offset;
  row.state = r.state;
  if (r.reason) row.reason = error_code_name(*r.reason);
  // A path on an outgoing or unfinished transfer is ignored.
  row.has_path =
      r.direction == ipc::Direction::Incoming && r.state == ipc::TransferState::Completed && r.path.has_value();
  row.created_at = r.created_at;
  row.updated_at = r.updated_at;
  row.expires_at = r.expires_at;
  // A pause flag the engine did not send counts as not paused.
  row.sender_paused = r.sender_paused.value_or(false);
  row.receiver_paused = r.receiver_paused.value_or(false);
  row.pause_reason = r.receiver_pause_reason;
  return row;
}

// For rows: every unknown code shares one fixed name, so the number is lost. error_code_text keeps
// it.
std::string error_code_name(std::uint32_t code) {
  const auto known = weftline_protocol::error::from_code(code);
  return known ? std::string(weftline_protocol::error::as_str(*known)) : std::string("E_UNKNOWN");
}

// For text: an unknown code such as 99999 becomes "error 99999".
std::string error_code_text(std::uint32_t code) {
  const auto known = weftline_protocol::error::from_code(code);
  return known ? std::string(weftline_protocol::error::as_str(*known)) : "error " + std::to_string(code);
}

ClipboardView clipboard_view(const ipc::ClipboardStatus& status) {
  return ClipboardView{status.mode, status.apply, status.reason, status.concealed};
}

// A partial update: conditions or clipboard missing from the status keep their cached values,
// whereas full_refresh empties them. Without an own device the display name is dropped, as the
// other fields of OwnDevice are not filled here.
void apply_status(EngineSnapshot& s, const ipc::StatusResult& status) {
  s.active_transfers = status.active_transfers;
  if (s.own) s.own->name = status.display_name;
  if (status.conditions) s.conditions = *status.conditions;
  if (status.clipboard) s.clipboard = clipboard_view(*status.clipboard);
}

// Overlays entries on the view. An unknown id is skipped, a value of the wrong type leaves the
// field as it was, and for a repeated id the last usable value wins.
void apply_settings(SettingsView& view, const std::vector<weftline_protocol::settings::SettingItem>& entries) {
  using weftline_protocol::settings::SettingSource;
  for (const auto& e : entries) {
    const auto& v = e.value;
    switch (e.id) {
      case 1:
        if (v.is_bool()) view.clipboard_sync = v.as_bool();
        break;
      case 2:
        if (v.is_int()) view.max_clipboard_size = v.as_int();
        break;
      case 3:
        if (v.is_bool()) view.show_source_device = v.as_bool();
        break;
      case 4:
        if (v.is_bool()) view.deliver_latest_on_reconnect = v.as_bool();
        break;
      case 5:
        if (v.is_text()) view.incoming_dir = v.as_text();
        // Follows the entry's source even when its value is not text.
        view.incoming_dir_fixed = e.source == SettingSource::Fixed;
        break;
      case 6:
        if (v.is_int()) view.min_free_space_margin = v.as_int();
        break;
      default:
        break;
    }
  }
}

void full_refresh(EngineSnapshot& s, const RefreshBundle& b) {
  s.phase = Phase::Running;
  s.failure.reset();
  // Saved before s.own is replaced below: the bundle's status is not used for the listen address,
  // so it would be lost on each refresh.
  std::optional<std::string> listen = s.own ? s.own->listen : std::nullopt;
  s.own = OwnDevice{b.status.display_name, b.status.peer_id.text, b.status.fingerprint, std::move(listen)};
  s.active_transfers = b.status.active_transfers;
  s.conditions = b.status.conditions.value_or(std::vector<ipc::Condition>{});
  s.clipboard = b.status.clipboard ? std::optional(clipboard_view(*b.status.clipboard)) : std::nullopt;
  s.peers.clear();
  s.peers.reserve(b.peers.size());
  for (const auto& p : b.peers) s.peers.push_back(peer_view(p));
  order_peers(s.peers);
  s.relay = relay_summary(b.relays);
  s.relays = collect_records(b.relays);
  s.pending_offers = b.pending_offers;
  // Starts from a default view, so a setting missing from the bundle falls back to its default and
  // does not keep a stale value.
  SettingsView settings;
  apply_settings(settings, b.settings);
  s.settings = std::move(settings);
  s.engine_version = b.engine_version;
  // ended_pairings survives the refresh, so a pairing already marked as ended does not reappear
  // while the engine still lists it.
  s.pairings = visible_pairings(b.pairings, s.ended_pairings);
}

std::optional<std::string> cached_peer_field(const SharedSnapshot& shared, std::string_view peer_id) {
  // The name is copied out inside the callback, so the caller holds no reference into the
  // snapshot. An unknown id gives nullopt, distinct from a peer with an empty name.
  return shared.read([&](const EngineSnapshot& s) -> std::optional<std::string> {
    for (const auto& p : s.peers)
      if (p.peer_id == peer_id) return p.name;
    return std::nullopt;
  });
}

}  // namespace quillmar_desktop::engine_bridge::model
