/*
 * Turns engine snapshots, transfers, pairing outcomes and clipboard activity into JSON events and
 * calls on the ports. The PortSink methods build a payload and pass it to emit(), the one place
 * that writes it out as text and calls the emit port; some also call a port of their own with the
 * unconverted values. A port may be unset, so each is checked before its call. update_cache()
 * feeds this path by applying a refresh to the shared snapshot and giving the resulting copy to
 * the sink.
 */
#include "quillmar_desktop/engine_bridge/sink.hpp"

namespace quillmar_desktop::engine_bridge {

using model::Json;

TransferProgress transfer_progress_of(const weftline_protocol::ipc::events::TransferProgress& e) {
  return TransferProgress{model::hex(e.transfer_id.bytes), e.peer_id.text, e.transferred, e.durable, e.rate,
                          e.direction == weftline_protocol::ipc::Direction::Incoming};
}

PairingPeer pairing_peer_of(const weftline_protocol::ipc::PeerInfo& record) {
  const auto view = model::peer_view(record);
  return PairingPeer{view.peer_id, view.name, view.policy.accept_mode, view.policy.clip_send, view.policy.clip_receive,
                     view.platform};
}

Json to_json(const TransferProgress& p) {
  Json j = Json::object();
  j["transferId"] = p.transfer_id;
  j["peerId"] = p.peer_id;
  j["incoming"] = p.incoming;
  j["transferred"] = p.transferred;
  j["durable"] = p.durable;
  j["rate"] = p.rate;
  return j;
}

Json to_json(const PairingOutcome& o) {
  Json j = Json::object();
  j["handle"] = o.handle;
  j["success"] = o.success;
  // The error and peer keys are present in either case, with null for an absent value.
  j["error"] = o.error ? Json(*o.error) : Json(nullptr);
  if (o.peer) {
    Json p = Json::object();
    p["peerId"] = o.peer->peer_id;
    p["name"] = o.peer->name;
    p["acceptMode"] = model::name(o.peer->accept_mode);
    p["clipSend"] = o.peer->clip_send;
    p["clipReceive"] = o.peer->clip_receive;
    p["platform"] = o.peer->platform ? Json(model::name(*o.peer->platform)) : Json(nullptr);
    j["peer"] = std::move(p);
  } else {
    j["peer"] = nullptr;
  }
  // Unlike error and peer, this key is left out altogether when there is no value.
  if (o.relay_class) j["relayClass"] = model::name(*o.relay_class);
  return j;
}

Json transfer_payload(const transfer_ui::TransferRow& row, bool offer) {
  Json j = Json::object();
  j["offer"] = offer;
  j["transfer"] = transfer_ui::to_json(row);
  return j;
}

// A payload that can't be turned into text is dropped before the port is called. Since this is
// noexcept, an exception leaving the port would end the process if it were not caught here.
void PortSink::emit(std::string_view event, const Json& payload) noexcept {
  if (!ports_.emit) return;
  const auto text = model::dump(payload);
  if (!text) return;
  try {
    (void)ports_.emit(event, *text);
  } catch (...) {
    // A refused or failed emission drops this event only.
  }
}

// The order is fixed: the page event first, then the tray, and for a running engine the update
// offer before the default target.
void PortSink::state(const model::EngineSnapshot& snapshot) {
  Json payload;
  try {
    payload = model::to_json(snapshot);
  } catch (...) {
    // Back to null, which skips only the page event; the tray and the other ports still receive
    // the snapshot.
    payload = Json();
  }
  if (!payload.is_null()) emit(event_name::kState, payload);
  if (ports_.tray) ports_.tray(snapshot);
  if (snapshot.phase != model::Phase::Running) return;
  // exchange() returns the earlier value, so only the first running snapshot sees false and makes
  // the offer. With no port set the flag is not touched.
  if (ports_.update_offer && !running_seen_.exchange(true)) ports_.update_offer(snapshot);
  if (ports_.default_target) ports_.default_target(snapshot);
}

void PortSink::transfer_progress(const TransferProgress& progress) {
  emit(event_name::kTransferProgress, to_json(progress));
}

void PortSink::pairing_done(const PairingOutcome& outcome) { emit(event_name::kPairingDone, to_json(outcome)); }

void PortSink::transfer(const transfer_ui::TransferRow& row, bool offer) {
  emit(event_name::kTransfer, transfer_payload(row, offer));
}

void PortSink::offer_received(const model::PendingOffer& offer, const std::optional<std::string>& peer_name) {
  if (ports_.notify_offer) ports_.notify_offer(offer, peer_name);
}

// The event name says it all, so the payload is a plain null, which emit() sends like any other
// value.
void PortSink::transfers_reset() { emit(event_name::kTransfersReset, Json(nullptr)); }

void PortSink::clipboard_activity(const model::ClipboardActivity& activity,
                                  const std::optional<ClipboardNotice>& notice) {
  emit(event_name::kClipboardActivity, model::to_json(activity));
  if (notice && ports_.notify_clipboard) ports_.notify_clipboard(*notice);
}

void PortSink::clipboard_reset() { emit(event_name::kClipboardReset, Json(nullptr)); }

// The sink gets the copy that change() returns, so the ports run after the change is complete and
// not inside it.
void update_cache(model::SharedSnapshot& shared, EventSink& sink, const model::RefreshBundle& bundle) {
  auto clone = shared.change([&](model::EngineSnapshot& s) { model::full_refresh(s, bundle); });
  sink.state(clone);
}

}  // namespace quillmar_desktop::engine_bridge
