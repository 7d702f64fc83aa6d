// One transfer as the user interface lists it, and its JSON form.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

#include <nlohmann/json.hpp>

#include "weftline_protocol/ipc/peer_records.hpp"

namespace quillmar_desktop::transfer_ui {

// Filled by transfer_row in conversions.cpp from the engine's TransferInfo.
struct TransferRow {
  std::string transfer_id;  // 32 lowercase hexadecimal digits
  weftline_protocol::ipc::Direction direction = weftline_protocol::ipc::Direction::Incoming;
  std::string peer_id;
  std::string file_name;
  std::uint64_t file_size = 0;
  std::uint64_t offset = 0;
  weftline_protocol::ipc::TransferState state = weftline_protocol::ipc::TransferState::Unknown;
  // No code leaves it empty, while a code outside the known table becomes "E_UNKNOWN".
  std::optional<std::string> reason;  // an error code's name
  // transfer_row sets it only for an incoming transfer in state Completed whose record has a path;
  // the path itself is not part of the row.
  bool has_path = false;
  std::uint64_t created_at = 0;
  std::uint64_t updated_at = 0;
  std::optional<std::uint64_t> expires_at;
  bool sender_paused = false;
  bool receiver_paused = false;
  // Copied without looking at receiver_paused, so neither field may be inferred from the other.
  std::optional<weftline_protocol::ipc::ReceiverPauseReason> pause_reason;
  friend bool operator==(const TransferRow&, const TransferRow&) = default;
};

std::string_view name(weftline_protocol::ipc::TransferState s) noexcept;

nlohmann::ordered_json to_json(const TransferRow& row);

}  // namespace quillmar_desktop::transfer_ui
