// The pairing that waits at the six-digit code in a pair.list answer, as the handle bytes that
// pair.confirm takes; none while no pairing shows the code.
#pragma once

#include <optional>
#include <span>

#include "weftline_protocol/cbor.hpp"
#include "weftline_protocol/ipc/status_records.hpp"

namespace test_support {

inline std::optional<weftline_protocol::cbor::Value> handle_at_sas(const weftline_protocol::cbor::Value& pair_list) {
  const auto* list = pair_list.as_array();
  if (!list) return std::nullopt;
  for (const auto& v : *list) {
    auto info = weftline_protocol::ipc::PairingInfo::from_value(v, 0);
    if (info && info->state == weftline_protocol::ipc::PairingState::Sas)
      return weftline_protocol::cbor::Value::bytes(std::span<const std::uint8_t>(info->handle.bytes));
  }
  return std::nullopt;
}

}  // namespace test_support
