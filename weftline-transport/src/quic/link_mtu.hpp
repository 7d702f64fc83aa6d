// The packet size a peer on one of this host's own links can take.
#pragma once

#include <cstddef>
#include <optional>

#include "weftline_transport/quic.hpp"

namespace weftline_transport::quic::detail {

// For a peer inside the subnet of one of this host's interfaces (reached without a router):
// the largest UDP payload its route carries, the route's MTU less the IP and UDP headers, at
// most `cap`. None for a peer beyond a router, whose path is unknown past the first hop, and for
// a link too small for QUIC's 1,200 bytes. Looked up in the calling thread's network namespace.
std::optional<std::size_t> on_link_udp_payload(const SocketAddr& peer, std::size_t cap);

}  // namespace weftline_transport::quic::detail
