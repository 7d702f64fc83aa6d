// The transfer direction as a command argument.
#pragma once

#include <expected>
#include <nlohmann/json.hpp>
#include <string>

#include "weftline_protocol/ipc/peer_records.hpp"

namespace quillmar_desktop::transfer_ui {

using Direction = weftline_protocol::ipc::Direction;

// "incoming" or "outgoing", or the one-key form {"incoming": null}; the failure text says why.
std::expected<Direction, std::string> read_direction(const nlohmann::json& value);

}  // namespace quillmar_desktop::transfer_ui
