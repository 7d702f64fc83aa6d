// One engine event folded into the snapshot, and what the request loop reports after it.
#pragma once

#include <cstdint>
#include <optional>
#include <utility>
#include <vector>

#include "quillmar_desktop/engine_bridge/activity.hpp"
#include "quillmar_desktop/engine_bridge/conversions.hpp"
#include "quillmar_desktop/engine_bridge/sink.hpp"

namespace quillmar_desktop::engine_bridge::fold {

namespace ipc = weftline_protocol::ipc;

struct Limits {
  std::size_t ended_pairings = 16;
};

// What follows a fold besides the snapshot change.
struct Effects {
  bool status_refresh = false;
  bool discard_preview = false;
  std::optional<TransferProgress> progress;
  std::optional<ipc::events::PairingDone> pairing_ended;
  std::optional<std::pair<transfer_ui::TransferRow, bool>> transfer;  // the row, and whether it is an offer
  std::optional<model::PendingOffer> new_offer;
  bool clipboard = false;  // a clipboard event: the loop records the activity
};

// Applies one event to the snapshot and to the loop's own relay records (matched by URL and
// supplying peer together, so a configured relay and a peer's relay with the same URL stay
// apart). Never touches the revision.
Effects apply(model::EngineSnapshot& s, std::vector<ipc::RelayInfo>& relays, const ipc::IpcEvent& event,
              const Limits& limits = {});

// The pairing outcome for the page; `peer` is the engine's record of the new peer, when the
// loop could fetch it.
PairingOutcome pairing_outcome(const ipc::events::PairingDone& done, const std::optional<ipc::PeerInfo>& peer);

// The notice that goes with a received, applied text: the sender's cached name unless the
// settings hide source names.
std::optional<ClipboardNotice> clipboard_notice(const model::ClipboardActivity& activity,
                                                const std::optional<model::SettingsView>& settings,
                                                const std::optional<std::string>& sender_name);

// Folds an event and reports it: `state` only when the snapshot changed, then the event's own
// reports in the page's order. A pairing end is reported with `peer` (fetched by the caller);
// a clipboard event is recorded in the log first.
struct Folder {
  model::SharedSnapshot& snapshot;
  model::SharedActivityLog& log;
  EventSink& sink;
  std::vector<ipc::RelayInfo>& relays;
  Limits limits{};

  Effects fold(const ipc::IpcEvent& event);
  // The reports after `fold`; `now_ms` stamps a clipboard entry.
  void report(const ipc::IpcEvent& event, const Effects& effects, const std::optional<ipc::PeerInfo>& new_peer,
              std::uint64_t now_ms);
};

}  // namespace quillmar_desktop::engine_bridge::fold
