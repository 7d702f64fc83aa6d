// The canonical forms under which relays are compared and remembered.
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace weftline_core::engine::relay_gate {

// The origin of a relay URL: "wss://", the host in ASCII lower case (an IPv6 address keeps its
// brackets), and ":port" unless the URL gave no port or port 443. Nothing when the URL has none.
std::optional<std::string> origin_of(std::string_view url);

// The key under which the engine keeps what it knows about one relay: the origin of a URL that
// is nothing but "wss://" and an authority (with at most one trailing "/"), else the URL itself.
std::string record_key(std::string_view url);

}  // namespace weftline_core::engine::relay_gate
