/*
 * Applies engine events to the cached snapshot and works out what else must happen because of
 * them. Folder::fold runs apply, which picks one fold function by event type, changes the snapshot
 * and collects follow-up work in an Effects value. Folder::report then takes the same event and
 * those effects and tells the sink. The two are separate so that the caller can fetch the new
 * peer's record in between; report must come second, since it looks up names and settings in the
 * snapshot that fold has just updated.
 */
#include "quillmar_desktop/engine_bridge/fold.hpp"

#include <algorithm>

namespace quillmar_desktop::engine_bridge::fold {

namespace ev = ipc::events;

namespace {

void fold_peer(model::EngineSnapshot& s, const ev::Peer& e) {
  auto view = model::peer_view(e.peer);
  auto it = std::find_if(s.peers.begin(), s.peers.end(), [&](const model::PeerView& p) { return p.peer_id == view.peer_id; });
  if (it != s.peers.end())
    *it = std::move(view);
  else
    s.peers.push_back(std::move(view));
  // Both a replaced and an added peer can change the order, so the list is put in order again
  // after either.
  model::order_peers(s.peers);
}

void fold_sas(model::EngineSnapshot& s, const ev::SasShown& e) {
  const auto handle = model::hex(e.handle.bytes);
  for (auto& p : s.pairings) {
    // A pairing already at or past Sas is skipped, so a late or repeated event cannot move it
    // back. An unknown handle changes nothing.
    if (p.handle != handle || p.state >= ipc::PairingState::Sas) continue;
    p.state = ipc::PairingState::Sas;
    p.sas = e.sas;
    p.remote_fingerprint = e.remote_fingerprint;
    p.remote_name = e.remote_name;
  }
}

// Removes the pairing and remembers its handle, so that a PairingChanged arriving afterwards
// cannot bring it back; fold_pairing checks this list.
void fold_pairing_done(model::EngineSnapshot& s, const ev::PairingDone& e, const Limits& limits) {
  const auto handle = model::hex(e.handle.bytes);
  std::erase_if(s.pairings, [&](const model::PairingView& p) { return p.handle == handle; });
  auto& ended = s.ended_pairings;
  // A handle that is already listed keeps its place, so a repeated event does not push out another
  // one.
  if (std::find(ended.begin(), ended.end(), handle) != ended.end()) return;
  while (!ended.empty() && ended.size() >= limits.ended_pairings) ended.erase(ended.begin());
  // The oldest handles went first: with a limit of 2, a list of a, b becomes b, c when c ends. The
  // newest handle is kept even if the limit is 0.
  ended.push_back(handle);
}

// Returns the offer only when it is new, which is what makes report announce it. Peer id and
// transfer id together identify an offer.
std::optional<model::PendingOffer> fold_transfer(model::EngineSnapshot& s, const ipc::TransferInfo& t) {
  auto& offers = s.pending_offers;
  auto same = [&](const model::PendingOffer& o) { return o.peer_id == t.peer_id.text && o.transfer_id == t.transfer_id; };
  if (t.direction == ipc::Direction::Incoming && t.state == ipc::TransferState::PendingAccept) {
    // The same offer can come through TransferOffer and again through TransferChanged; the second
    // one must not be announced again.
    if (std::any_of(offers.begin(), offers.end(), same)) return std::nullopt;
    model::PendingOffer offer{t.peer_id.text, t.file_name, t.transfer_id, t.file_size};
    offers.push_back(offer);
    return offer;
  }
  // Any other state or direction means that nothing is left to accept, so a stored offer is
  // dropped. Without a match this does nothing.
  std::erase_if(offers, same);
  return std::nullopt;
}

void fold_pairing(model::EngineSnapshot& s, const ev::PairingChanged& e) {
  auto view = model::pairing_view(e.pairing);
  const auto& ended = s.ended_pairings;
  if (std::find(ended.begin(), ended.end(), view.handle) != ended.end()) return;
  auto it = std::find_if(s.pairings.begin(), s.pairings.end(),
                         [&](const model::PairingView& p) { return p.handle == view.handle; });
  // States only move forward here: an event with an earlier state than the stored one is ignored,
  // while an equal state still replaces the view, as its other fields may have changed.
  if (it == s.pairings.end()) {
    s.pairings.push_back(std::move(view));
  } else if (view.state >= it->state) {
    *it = std::move(view);
  }
}

void fold_relay(model::EngineSnapshot& s, std::vector<ipc::RelayInfo>& relays, const ev::RelayChanged& e) {
  // The URL alone is not the key: the same URL from two suppliers makes two records, and removing
  // one leaves the other.
  auto it = std::find_if(relays.begin(), relays.end(), [&](const ipc::RelayInfo& r) {
    return r.url == e.relay.url && r.supplied_by == e.relay.supplied_by;
  });
  if (e.removed) {
    if (it != relays.end()) relays.erase(it);
  } else if (it != relays.end()) {
    *it = e.relay;
  } else {
    relays.push_back(e.relay);
  }
  // Both snapshot fields are derived from the full record list, so they are rebuilt after each
  // change to it.
  s.relays = model::collect_records(relays);
  s.relay = model::relay_summary(relays);
}

void fold_condition(model::EngineSnapshot& s, const ev::ConditionChanged& e) {
  // Erasing first keeps a condition from being listed twice; one that is reported active again
  // moves to the end.
  std::erase(s.conditions, e.condition);
  if (e.active) s.conditions.push_back(e.condition);
}

}  // namespace

Effects apply(model::EngineSnapshot& s, std::vector<ipc::RelayInfo>& relays, const ipc::IpcEvent& event,
              const Limits& limits) {
  Effects fx;
  std::visit(
      [&](const auto& e) {
        using E = std::decay_t<decltype(e)>;
        if constexpr (std::is_same_v<E, ev::Peer>) {
          fold_peer(s, e);
          fx.status_refresh = true;
        } else if constexpr (std::is_same_v<E, ev::SasShown>) {
          fold_sas(s, e);
        } else if constexpr (std::is_same_v<E, ev::PairingDone>) {
          fold_pairing_done(s, e, limits);
          fx.discard_preview = true;
          fx.pairing_ended = e;
        } else if constexpr (std::is_same_v<E, ev::TransferOffer> || std::is_same_v<E, ev::TransferChanged>) {
          fx.new_offer = fold_transfer(s, e.transfer);
          // The flag is true for TransferOffer and false for TransferChanged; report passes it on
          // to the sink.
          fx.transfer.emplace(model::transfer_row(e.transfer), std::is_same_v<E, ev::TransferOffer>);
          fx.status_refresh = true;
        } else if constexpr (std::is_same_v<E, ev::TransferProgress>) {
          fx.progress = transfer_progress_of(e);
        } else if constexpr (std::is_same_v<E, ev::PairingChanged>) {
          fold_pairing(s, e);
        } else if constexpr (std::is_same_v<E, ev::RelayChanged>) {
          fold_relay(s, relays, e);
        } else if constexpr (std::is_same_v<E, ev::SettingsChanged>) {
          // Until settings have been loaded there is nothing to merge the change into, so it is
          // skipped.
          if (s.settings) model::apply_settings(*s.settings, e.settings);
        } else if constexpr (std::is_same_v<E, ev::ConditionChanged>) {
          fold_condition(s, e);
          fx.status_refresh = e.condition == ipc::Condition::ClipboardBackendFailed;
        } else if constexpr (std::is_same_v<E, ev::ClipboardReceived> || std::is_same_v<E, ev::ClipboardSent>) {
          fx.clipboard = true;
        }
      },
      event.event);
  return fx;
}

PairingOutcome pairing_outcome(const ev::PairingDone& done, const std::optional<ipc::PeerInfo>& peer) {
  PairingOutcome o;
  o.handle = model::hex(done.handle.bytes);
  o.success = done.success;
  if (done.error_code) o.error = model::error_code_text(*done.error_code);
  if (peer) o.peer = pairing_peer_of(*peer);
  o.relay_class = done.relay_class;
  return o;
}

std::optional<ClipboardNotice> clipboard_notice(const model::ClipboardActivity& activity,
                                                const std::optional<model::SettingsView>& settings,
                                                const std::optional<std::string>& sender_name) {
  // Sent items and items received but not applied give no notice.
  if (activity.kind != model::ActivityKind::Received || !activity.applied) return std::nullopt;
  ClipboardNotice notice;
  notice.length = activity.len;
  // With no settings loaded, the sender's name is shown.
  const bool show = !settings || settings->show_source_device;
  if (show) notice.sender_name = sender_name;
  return notice;
}

Effects Folder::fold(const ipc::IpcEvent& event) {
  Effects fx;
  // The effects are carried out of the callback through fx. The sink gets a new state only when
  // change_if hands back a snapshot.
  auto clone = snapshot.change_if([&](model::EngineSnapshot& s) { fx = apply(s, relays, event, limits); });
  if (clone) sink.state(*clone);
  return fx;
}

void Folder::report(const ipc::IpcEvent& event, const Effects& fx, const std::optional<ipc::PeerInfo>& new_peer,
                    std::uint64_t now_ms) {
  if (fx.progress) sink.transfer_progress(*fx.progress);
  if (fx.pairing_ended) sink.pairing_done(pairing_outcome(*fx.pairing_ended, new_peer));
  if (fx.transfer) sink.transfer(fx.transfer->first, fx.transfer->second);
  if (fx.clipboard) {
    // The settings are copied out of the snapshot, so they can be used after the read has ended.
    const auto settings = snapshot.read([](const model::EngineSnapshot& s) { return s.settings; });
    const std::uint64_t limit = settings ? settings->max_clipboard_size : 0;
    if (auto activity = log.record(event, limit, now_ms)) {
      std::optional<std::string> sender;
      // A received activity may list no peers; front() on an empty list would be undefined, so the
      // sender then stays unknown.
      if (activity->kind == model::ActivityKind::Received && !activity->peers.empty())
        sender = model::cached_peer_field(snapshot, activity->peers.front());
      sink.clipboard_activity(*activity, clipboard_notice(*activity, settings, sender));
    }
  }
  if (fx.new_offer) sink.offer_received(*fx.new_offer, model::cached_peer_field(snapshot, fx.new_offer->peer_id));
}

}  // namespace quillmar_desktop::engine_bridge::fold
