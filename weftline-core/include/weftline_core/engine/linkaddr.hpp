// The direct addresses a pairing link carries: at most eight, ordinary local networks first,
// virtual, tunnel and point-to-point interfaces only when nothing better exists, loopback only
// as a last resort.
#pragma once

#include <cstdint>
#include <string_view>
#include <vector>

#include <boost/asio/ip/udp.hpp>

#include "weftline_core/engine/netmon.hpp"
#include "weftline_protocol/pairing_link.hpp"

namespace weftline_core::engine::linkaddr {

using netmon::IpAddr;
using netmon::NetInterface;
using weftline_protocol::uri::SocketAddress;

// Whose interface-name rules apply. This build runs on Linux and passes Linux.
enum class InterfaceNaming : std::uint8_t { Linux = 0, MacOs = 1, Android = 2, Windows = 3 };

inline constexpr std::size_t kMaxLinkAddrs = 8;

// True when the name belongs to a virtual machine, container, VPN, tunnel or similar device
// (compared after Unicode lower-casing).
bool is_virtual_name(std::string_view name, InterfaceNaming naming);

// Ordered by rank (192.168/16, 10/8, 172.16/12 but 172.17/16, 172.17/16, other IPv4, IPv6),
// then by value; duplicates removed.
std::vector<IpAddr> sorted(std::vector<IpAddr> addrs);

// The address families a QUIC listener bound at `listen` serves, and so the only ones whose
// addresses links and mDNS answers may carry: an IPv4 address serves IPv4 alone, the IPv6
// wildcard both (the listener's socket is not IPv6-only), any other IPv6 address IPv6.
struct Families {
  bool v4 = false;
  bool v6 = false;
  friend bool operator==(const Families&, const Families&) = default;
};
Families served_families(const boost::asio::ip::udp::endpoint& listen);

// The link addresses for a listener at `listen`; pure.
std::vector<SocketAddress> select_link_addrs(const boost::asio::ip::udp::endpoint& listen,
                                             const std::vector<NetInterface>& interfaces, InterfaceNaming naming);

}  // namespace weftline_core::engine::linkaddr
