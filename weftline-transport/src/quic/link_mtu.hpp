// What a peer on one of this host's own links is reached over: packet size and kind of link.
#pragma once

#include <cstddef>
#include <optional>

#include "weftline_transport/quic.hpp"

namespace weftline_transport::quic::detail {

// A peer inside the subnet of one of this host's interfaces (reached without a router).
struct OnLink {
  // The largest UDP payload its route carries: the route's MTU less the IP and UDP headers, at
  // most the cap asked for.
  std::size_t udp_payload = 0;
  // The interface is wired Ethernet (a veth, a bridge or a cable), not wireless and not a tunnel
  // (tun or tap): a link that loses hardly anything and answers within a millisecond.
  bool wired = false;
};

// None for a peer beyond a router, whose path is unknown past the first hop, and for a link too
// small for QUIC's 1,200 bytes. Looked up in the calling thread's network namespace.
std::optional<OnLink> on_link(const SocketAddr& peer, std::size_t cap);

}  // namespace weftline_transport::quic::detail
