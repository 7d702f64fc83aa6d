// The network interfaces the responder serves, read with getifaddrs, and the rtnetlink socket
// that says when they change.
#pragma once

#include <boost/asio/ip/address.hpp>

#include <expected>
#include <map>
#include <string>
#include <vector>

namespace weftline_discovery::mdns {

struct IfAddr {
  boost::asio::ip::address addr;
  unsigned prefix = 0;
  bool operator==(const IfAddr&) const = default;
};

struct Interface {
  int index = 0;
  std::string name;
  std::vector<IfAddr> v4;
  std::vector<IfAddr> v6;

  // IPv4 where the interface has an IPv4 address, IPv6 where it has a link-local one.
  bool serves_v4() const { return !v4.empty(); }
  bool serves_v6() const;
  // True when `src` is on this interface's link: one of its subnets, IPv4 link-local, IPv6
  // link-local, or one of its IPv6 prefixes.
  bool on_link(const boost::asio::ip::address& src) const;
  // True when `addr` is one of this interface's own addresses.
  bool owns(const boost::asio::ip::address& addr) const;
  bool operator==(const Interface&) const = default;
};

// The interfaces that are up, running and multicast-capable, neither loopback nor
// point-to-point, and have an address the responder can use; by index.
std::map<int, Interface> read_interfaces();

// An rtnetlink socket subscribed to link and IPv4/IPv6 address changes (non-blocking,
// close-on-exec), or the error text.
std::expected<int, std::string> open_netlink();

}  // namespace weftline_discovery::mdns
