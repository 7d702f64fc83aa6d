// Helpers of the flows that open relay sockets.
#pragma once

#include <cstdint>
#include <optional>
#include <string_view>

namespace weftline_relay_client::flows {

inline constexpr std::string_view kProtocolPrefix = "weftline.v";

// The protocol major of a subprotocol "weftline.v<0..255>"; none for anything else.
std::optional<std::uint8_t> major_of(std::string_view subprotocol);

}  // namespace weftline_relay_client::flows
