// How the bridge reports to the user interface: one EventSink, shared by the host, the request
// loop and the device reset. PortSink is the implementation; the window, the tray, the update
// notice, the send flow and the notifications are ports it calls.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "quillmar_desktop/engine_bridge/activity.hpp"
#include "quillmar_desktop/engine_bridge/conversions.hpp"
#include "quillmar_desktop/engine_bridge/model.hpp"
#include "quillmar_desktop/transfer_ui/transfer_row.hpp"

namespace quillmar_desktop::engine_bridge {

namespace event_name {
inline constexpr std::string_view kState = "engine-state";
inline constexpr std::string_view kTransferProgress = "engine-transfer-progress";
inline constexpr std::string_view kPairingDone = "engine-pairing-done";
inline constexpr std::string_view kTransfer = "engine-transfer";
inline constexpr std::string_view kTransfersReset = "engine-transfers-reset";
inline constexpr std::string_view kClipboardActivity = "engine-clipboard-activity";
inline constexpr std::string_view kClipboardReset = "engine-clipboard-reset";
}  // namespace event_name

struct TransferProgress {
  std::string transfer_id;
  std::string peer_id;
  std::uint64_t transferred = 0;
  std::uint64_t durable = 0;
  std::uint64_t rate = 0;
  bool incoming = false;
  friend bool operator==(const TransferProgress&, const TransferProgress&) = default;
};

struct PairingPeer {
  std::string peer_id;
  std::string name;
  weftline_protocol::ipc::AcceptMode accept_mode = weftline_protocol::ipc::AcceptMode::Ask;
  bool clip_send = false;
  bool clip_receive = false;
  std::optional<weftline_protocol::ipc::Platform> platform;
  friend bool operator==(const PairingPeer&, const PairingPeer&) = default;
};

struct PairingOutcome {
  std::string handle;
  bool success = false;
  std::optional<std::string> error;  // error_code_text of the engine's code
  std::optional<PairingPeer> peer;
  std::optional<weftline_protocol::ipc::PairRelayClass> relay_class;
  friend bool operator==(const PairingOutcome&, const PairingOutcome&) = default;
};

struct ClipboardNotice {
  std::optional<std::string> sender_name;
  std::uint32_t length = 0;
  friend bool operator==(const ClipboardNotice&, const ClipboardNotice&) = default;
};

// The payloads, keys in the page's order.
TransferProgress transfer_progress_of(const weftline_protocol::ipc::events::TransferProgress& e);
PairingPeer pairing_peer_of(const weftline_protocol::ipc::PeerInfo& record);
model::Json to_json(const TransferProgress& p);
model::Json to_json(const PairingOutcome& o);
model::Json transfer_payload(const transfer_ui::TransferRow& row, bool offer);

class EventSink {
 public:
  virtual ~EventSink() = default;
  virtual void state(const model::EngineSnapshot& snapshot) = 0;
  virtual void transfer_progress(const TransferProgress& progress) = 0;
  virtual void pairing_done(const PairingOutcome& outcome) = 0;
  virtual void transfer(const transfer_ui::TransferRow& row, bool offer) = 0;
  virtual void offer_received(const model::PendingOffer& offer, const std::optional<std::string>& peer_name) = 0;
  virtual void transfers_reset() = 0;
  virtual void clipboard_activity(const model::ClipboardActivity& activity,
                                  const std::optional<ClipboardNotice>& notice) = 0;
  virtual void clipboard_reset() = 0;
};

// What the sink drives. Every port is optional; a missing one is skipped.
struct SinkPorts {
  // Hands one event with its JSON text to every web view; false when the shell refused it.
  std::function<bool(std::string_view event, const std::string& payload)> emit;
  // TrayState::set_snapshot.
  std::function<void(const model::EngineSnapshot&)> tray;
  // UpdateNotice::on_engine_running: once per process, with the first running snapshot.
  std::function<void(const model::EngineSnapshot&)> update_offer;
  // prune_default_target: with every running snapshot.
  std::function<void(const model::EngineSnapshot&)> default_target;
  // notify::offer and notify::clipboard (shown on the blocking pool by the notifier).
  std::function<void(const model::PendingOffer&, const std::optional<std::string>&)> notify_offer;
  std::function<void(const ClipboardNotice&)> notify_clipboard;
};

class PortSink final : public EventSink {
 public:
  explicit PortSink(SinkPorts ports) : ports_(std::move(ports)) {}

  void state(const model::EngineSnapshot& snapshot) override;
  void transfer_progress(const TransferProgress& progress) override;
  void pairing_done(const PairingOutcome& outcome) override;
  void transfer(const transfer_ui::TransferRow& row, bool offer) override;
  void offer_received(const model::PendingOffer& offer, const std::optional<std::string>& peer_name) override;
  void transfers_reset() override;
  void clipboard_activity(const model::ClipboardActivity& activity,
                          const std::optional<ClipboardNotice>& notice) override;
  void clipboard_reset() override;

 private:
  // Writes and emits; a payload that cannot be written, or an event the shell refuses, is dropped.
  void emit(std::string_view event, const model::Json& payload) noexcept;

  SinkPorts ports_;
  std::atomic<bool> running_seen_{false};
};

// The full refresh under the snapshot's lock, then `state` with the clone.
void update_cache(model::SharedSnapshot& shared, EventSink& sink, const model::RefreshBundle& bundle);

}  // namespace quillmar_desktop::engine_bridge
