// The settings map and the parameters of "settings.get", "settings.set" and
// "clip.send_current": builders for the client side (they do not fail) and readers for the
// engine side (every failure is a DecodeError, which the engine API answers as parameters that
// do not match the schema). The builders write each setting id once: where a list repeats an
// id, its last entry is the one written.
#pragma once

#include <cstdint>
#include <expected>
#include <optional>
#include <vector>

#include "weftline_protocol/cbor.hpp"
#include "weftline_protocol/ipc/ids.hpp"
#include "weftline_protocol/ipc/ipc_message.hpp"
#include "weftline_protocol/ipc/peer_records.hpp"
#include "weftline_protocol/settings.hpp"

namespace weftline_protocol::ipc {

// Client side.
MapEntries settings_get_params(const std::optional<std::vector<std::uint16_t>>& ids);
MapEntries settings_set_params(const std::vector<settings::SettingChange>& changes);
MapEntries clip_send_current_params(const std::optional<std::vector<PeerId>>& peers);
std::expected<std::vector<settings::SettingItem>, DecodeError> settings_map_from_value(cbor::Value value,
                                                                                       std::uint64_t key);

// Engine side. Each consumes the request's params; entries it does not use are wiped.
std::expected<std::optional<std::vector<std::uint16_t>>, DecodeError> parse_settings_get_params(MapEntries params);
std::expected<std::vector<settings::SettingChange>, DecodeError> parse_settings_set_params(MapEntries params);
std::expected<std::optional<std::vector<PeerId>>, DecodeError> clip_send_current_peers(MapEntries params);

// Only the items a receiver at `minor` may see (ids 1 to 6 whose minimum minor is at most
// `minor`), in the order given.
std::vector<settings::SettingItem> settings_visible_at(const std::vector<settings::SettingItem>& items, IpcMinor minor);
cbor::Value settings_map_to_value(const std::vector<settings::SettingItem>& items);

}  // namespace weftline_protocol::ipc
