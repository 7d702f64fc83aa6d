// A local client's request for a token that a relay issues to this device ("relay.provision"):
// one registration per relay at a time (later requests for the same relay wait for it and
// answer its result), the relay stored as a configured relay with a relay-issued token, and
// the relay's record as the relay list shows it.
#pragma once

#include <expected>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/awaitable.hpp>

#include "weftline_core/engine/api/error.hpp"
#include "weftline_core/engine/relay.hpp"
#include "weftline_protocol/ipc/status_records.hpp"

namespace weftline_core::engine::provision {

using weftline_protocol::ipc::RelayProvisionResult;

inline constexpr std::string_view kUrlFormText = "a relay URL must be wss:// without query or fragment";
inline constexpr std::string_view kNotRelayUrlText = "not a relay URL";
inline constexpr std::string_view kEnteredTokenText = "this relay has a token that was entered: remove it first";

boost::asio::awaitable<std::expected<RelayProvisionResult, api::ApiError>> provision_relay(
    std::shared_ptr<relay::RelayEngine> engine, std::string url);

// The record of a configured relay as the relay list shows it.
weftline_protocol::ipc::RelayInfo info_of(relay::RelayEngine& engine, const std::string& url);

}  // namespace weftline_core::engine::provision
