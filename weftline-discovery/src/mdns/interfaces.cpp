/*
 * Takes a snapshot of the network interfaces usable for multicast, with their addresses gathered
 * by interface index, and opens the kernel socket that reports link and address changes. Nothing
 * is kept between calls: each snapshot is read afresh from the system. The prefix lengths stored
 * with the addresses later decide whether a sender's address belongs to an interface's link.
 */
#include "mdns/interfaces.hpp"

#include <fmt/format.h>
#include <ifaddrs.h>
#include <linux/netlink.h>
#include <linux/rtnetlink.h>
#include <net/if.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <bit>
#include <cerrno>
#include <cstring>

namespace weftline_discovery::mdns {

namespace {

unsigned prefix_of(const sockaddr* mask) {
  if (!mask) return 0;
  unsigned bits = 0;
  if (mask->sa_family == AF_INET) {
    const auto* m = reinterpret_cast<const sockaddr_in*>(mask);
    bits = static_cast<unsigned>(std::popcount(m->sin_addr.s_addr));
  } else if (mask->sa_family == AF_INET6) {
    const auto* m = reinterpret_cast<const sockaddr_in6*>(mask);
    for (std::uint8_t b : m->sin6_addr.s6_addr) bits += static_cast<unsigned>(std::popcount(b));
  }
  return bits;
}

template <std::size_t N>
bool same_prefix(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b, unsigned prefix) {
  for (std::size_t i = 0; i < N && prefix > 0; ++i) {
    const unsigned take = std::min(prefix, 8u);
    const auto mask = static_cast<unsigned char>(0xff << (8 - take));
    if ((a[i] & mask) != (b[i] & mask)) return false;
    prefix -= take;
  }
  return true;
}

}  // namespace

bool Interface::serves_v6() const {
  for (const auto& a : v6) {
    if (a.addr.to_v6().is_link_local()) return true;
  }
  return false;
}

bool Interface::on_link(const boost::asio::ip::address& src) const {
  if (src.is_v4()) {
    const auto b = src.to_v4().to_bytes();
    if (b[0] == 169 && b[1] == 254) return true;
    for (const auto& a : v4) {
      if (same_prefix(a.addr.to_v4().to_bytes(), b, a.prefix)) return true;
    }
    return false;
  }
  const auto v6addr = src.to_v6();
  // An IPv4-mapped address is judged by the IPv4 rules; the recursion goes one level deep, since
  // its argument is then plain IPv4.
  if (v6addr.is_v4_mapped()) return on_link(boost::asio::ip::make_address_v4(boost::asio::ip::v4_mapped, v6addr));
  if (v6addr.is_link_local()) return true;
  const auto b = v6addr.to_bytes();
  for (const auto& a : v6) {
    if (same_prefix(a.addr.to_v6().to_bytes(), b, a.prefix)) return true;
  }
  return false;
}

// Asio's comparison includes the IPv6 scope id, and read_interfaces stores addresses without one.
bool Interface::owns(const boost::asio::ip::address& addr) const {
  for (const auto* list : {&v4, &v6}) {
    for (const auto& a : *list) {
      if (a.addr == addr) return true;
    }
  }
  return false;
}

std::map<int, Interface> read_interfaces() {
  std::map<int, Interface> out;
  ifaddrs* list = nullptr;
  // A failure gives an empty map, the same result as a host with no usable interface.
  if (::getifaddrs(&list) != 0) return out;
  for (ifaddrs* ifa = list; ifa; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr || !ifa->ifa_name) continue;
    const unsigned flags = ifa->ifa_flags;
    if (!(flags & IFF_UP) || !(flags & IFF_RUNNING) || !(flags & IFF_MULTICAST)) continue;
    if (flags & (IFF_LOOPBACK | IFF_POINTOPOINT)) continue;
    const int family = ifa->ifa_addr->sa_family;
    if (family != AF_INET && family != AF_INET6) continue;
    const int index = static_cast<int>(::if_nametoindex(ifa->ifa_name));
    // The lookup gives 0 when the interface has gone since the list was taken.
    if (index <= 0) continue;
    // The list has one entry per address, so entries with the same index add to one Interface.
    Interface& iface = out[index];
    iface.index = index;
    iface.name = ifa->ifa_name;
    if (family == AF_INET) {
      const auto* sin = reinterpret_cast<const sockaddr_in*>(ifa->ifa_addr);
      boost::asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sin->sin_addr, 4);
      iface.v4.push_back({boost::asio::ip::address_v4(b), prefix_of(ifa->ifa_netmask)});
    } else {
      const auto* sin6 = reinterpret_cast<const sockaddr_in6*>(ifa->ifa_addr);
      boost::asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sin6->sin6_addr, 16);
      iface.v6.push_back({boost::asio::ip::address_v6(b), prefix_of(ifa->ifa_netmask)});
    }
  }
  ::freeifaddrs(list);
  // Must wait until the whole list is read, as a link-local address may follow a global one. It
  // drops interfaces that have only IPv6 addresses, none of them link-local.
  std::erase_if(out, [](const auto& kv) { return !kv.second.serves_v4() && !kv.second.serves_v6(); });
  return out;
}

// On success the caller owns the descriptor and must close it.
std::expected<int, std::string> open_netlink() {
  const int fd = ::socket(AF_NETLINK, SOCK_RAW | SOCK_CLOEXEC | SOCK_NONBLOCK, NETLINK_ROUTE);
  if (fd < 0) return std::unexpected(fmt::format("cannot open rtnetlink socket: {}", std::strerror(errno)));
  sockaddr_nl sa{};
  sa.nl_family = AF_NETLINK;
  sa.nl_groups = RTMGRP_LINK | RTMGRP_IPV4_IFADDR | RTMGRP_IPV6_IFADDR;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&sa), sizeof sa) != 0) {
    // Saved first because close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return std::unexpected(fmt::format("cannot subscribe to interface changes: {}", std::strerror(e)));
  }
  return fd;
}

}  // namespace weftline_discovery::mdns
