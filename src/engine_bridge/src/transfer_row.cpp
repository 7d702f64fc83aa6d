/*
 * Gives a transfer row its JSON form, with the state written as a name looked up by its numeric
 * value. Absent optional values become null, so each row has the same keys.
 */
#include "quillmar_desktop/transfer_ui/transfer_row.hpp"

#include <array>

#include "quillmar_desktop/engine_bridge/value_forms.hpp"

namespace quillmar_desktop::transfer_ui {

std::string_view name(weftline_protocol::ipc::TransferState s) noexcept {
  // The order must match the numeric values of TransferState: 7 gives "failed" and 12 gives
  // "queued". Any value past the end, such as 13, reads as "unknown", so a new state needs its
  // entry at its own index.
  static constexpr std::array<std::string_view, 13> kNames{
      "unknown", "pendingAccept", "receiving", "paused",  "verifying",      "completed", "cancelled",
      "failed",  "hashing",       "offered",   "sending", "awaitingVerify", "queued"};
  const auto i = static_cast<std::size_t>(s);
  return i < kNames.size() ? kNames[i] : kNames[0];
}

nlohmann::ordered_json to_json(const TransferRow& row) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["transferId"] = row.transfer_id;
  // Anything but Incoming is written as "outgoing".
  j["direction"] = row.direction == weftline_protocol::ipc::Direction::Incoming ? "incoming" : "outgoing";
  j["peerId"] = row.peer_id;
  j["fileName"] = row.file_name;
  j["fileSize"] = row.file_size;
  j["offset"] = row.offset;
  j["state"] = name(row.state);
  j["reason"] = row.reason ? nlohmann::ordered_json(*row.reason) : nlohmann::ordered_json(nullptr);
  j["hasPath"] = row.has_path;
  j["createdAt"] = row.created_at;
  j["updatedAt"] = row.updated_at;
  j["expiresAt"] = row.expires_at ? nlohmann::ordered_json(*row.expires_at) : nlohmann::ordered_json(nullptr);
  j["senderPaused"] = row.sender_paused;
  j["receiverPaused"] = row.receiver_paused;
  j["pauseReason"] = row.pause_reason ? nlohmann::ordered_json(engine_bridge::model::name(*row.pause_reason))
                                      : nlohmann::ordered_json(nullptr);
  return j;
}

}  // namespace quillmar_desktop::transfer_ui
