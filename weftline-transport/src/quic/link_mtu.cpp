#include "quic/link_mtu.hpp"

#include <ifaddrs.h>
#include <linux/ethtool.h>
#include <linux/sockios.h>
#include <net/if.h>
#include <net/if_arp.h>
#include <netinet/in.h>
#include <sys/ioctl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cstring>
#include <filesystem>
#include <string>
#include <string_view>

namespace weftline_transport::quic::detail {

namespace {

namespace ip = boost::asio::ip;

constexpr std::size_t kMinUdpPayload = 1200;

// IPv4 carried on an IPv6 socket is judged as IPv4.
ip::address plain(const ip::address& a) {
  if (a.is_v6() && a.to_v6().is_v4_mapped()) return ip::make_address_v4(ip::v4_mapped, a.to_v6());
  return a;
}

template <std::size_t N>
bool same_subnet(const std::array<unsigned char, N>& a, const std::array<unsigned char, N>& b,
                 const std::array<unsigned char, N>& mask) {
  for (std::size_t i = 0; i < N; ++i) {
    if ((a[i] & mask[i]) != (b[i] & mask[i])) return false;
  }
  return true;
}

bool in_subnet(const ip::address& peer, const ifaddrs& ifa) {
  if (peer.is_v4()) {
    if (ifa.ifa_addr->sa_family != AF_INET) return false;
    const auto bytes = [](const sockaddr* sa) {
      return ip::address_v4(ntohl(reinterpret_cast<const sockaddr_in*>(sa)->sin_addr.s_addr)).to_bytes();
    };
    return same_subnet(peer.to_v4().to_bytes(), bytes(ifa.ifa_addr), bytes(ifa.ifa_netmask));
  }
  if (ifa.ifa_addr->sa_family != AF_INET6) return false;
  const auto bytes = [](const sockaddr* sa) {
    ip::address_v6::bytes_type out;
    std::memcpy(out.data(), &reinterpret_cast<const sockaddr_in6*>(sa)->sin6_addr, out.size());
    return out;
  };
  const auto v6 = peer.to_v6();
  // A link-local peer is on the link its scope names (every link has the same prefix).
  if (v6.is_link_local() && v6.scope_id() != 0 && v6.scope_id() != ::if_nametoindex(ifa.ifa_name)) return false;
  return same_subnet(v6.to_bytes(), bytes(ifa.ifa_addr), bytes(ifa.ifa_netmask));
}

// The name of the interface whose subnet holds `peer`; none where no interface's does.
std::optional<std::string> link_to(const ip::address& peer) {
  ifaddrs* list = nullptr;
  if (::getifaddrs(&list) != 0) return std::nullopt;
  std::optional<std::string> found;
  for (const ifaddrs* ifa = list; ifa && !found; ifa = ifa->ifa_next) {
    if (!ifa->ifa_addr || !ifa->ifa_netmask || !(ifa->ifa_flags & IFF_UP) || (ifa->ifa_flags & IFF_LOOPBACK)) continue;
    if (in_subnet(peer, *ifa)) found = ifa->ifa_name;
  }
  ::freeifaddrs(list);
  return found;
}

// Wireless extensions' name request (SIOCGIWNAME): answered only by a wireless interface. Its
// request block begins with the interface name and is smaller than an ifreq.
constexpr unsigned long kWirelessName = 0x8B01;

// Ethernet framing, no radio and no user-space forwarder behind it. Wi-Fi interfaces frame as
// Ethernet too: they answer the wireless request, or show a radio in sysfs (a driver without
// wireless extensions). Most tunnels (WireGuard, tun, PPP) have no Ethernet framing; a tap does,
// but its frames go to a program (a VPN in bridge mode such as OpenVPN's tap or ZeroTier, a
// user-space switch) that may carry them across the Internet, so a peer on a tap's subnet is a
// network path behind an interface like a tun's. Both kinds answer the driver request as "tun".
bool wired_ethernet(const std::string& name) {
  if (name.size() >= IFNAMSIZ) return false;
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return false;
  ifreq req{};
  std::memcpy(req.ifr_name, name.data(), name.size());
  const bool ether = ::ioctl(fd, SIOCGIFHWADDR, &req) == 0 && req.ifr_hwaddr.sa_family == ARPHRD_ETHER;
  ifreq wireless{};
  std::memcpy(wireless.ifr_name, name.data(), name.size());
  const bool radio = ::ioctl(fd, kWirelessName, &wireless) == 0;
  ethtool_drvinfo driver{};
  driver.cmd = ETHTOOL_GDRVINFO;
  ifreq info{};
  std::memcpy(info.ifr_name, name.data(), name.size());
  info.ifr_data = reinterpret_cast<char*>(&driver);
  const bool tap = ::ioctl(fd, SIOCETHTOOL, &info) == 0 && std::string_view(driver.driver) == "tun";
  ::close(fd);
  if (!ether || radio || tap) return false;
  std::error_code ec;
  const std::filesystem::path sys = std::filesystem::path("/sys/class/net") / name;
  return !std::filesystem::exists(sys / "wireless", ec) && !std::filesystem::exists(sys / "phy80211", ec);
}

// The MTU of the route the kernel takes to `peer` (its interface's, or the route's own).
std::optional<std::size_t> route_mtu(const ip::address& peer, std::uint16_t port) {
  const ip::udp::endpoint to(peer, port == 0 ? 9 : port);
  const int fd = ::socket(peer.is_v4() ? AF_INET : AF_INET6, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return std::nullopt;
  int mtu = 0;
  socklen_t len = sizeof mtu;
  // Connecting a datagram socket sends nothing: it only picks the route.
  const bool ok = ::connect(fd, to.data(), static_cast<socklen_t>(to.size())) == 0 &&
                  (peer.is_v4() ? ::getsockopt(fd, SOL_IP, IP_MTU, &mtu, &len)
                                : ::getsockopt(fd, SOL_IPV6, IPV6_MTU, &mtu, &len)) == 0;
  ::close(fd);
  if (!ok || mtu <= 0) return std::nullopt;
  return static_cast<std::size_t>(mtu);
}

}  // namespace

std::optional<OnLink> on_link(const SocketAddr& peer, std::size_t cap) {
  const auto addr = plain(peer.address());
  const auto link = link_to(addr);
  if (!link) return std::nullopt;
  const auto mtu = route_mtu(addr, peer.port());
  const std::size_t headers = addr.is_v4() ? 20 + 8 : 40 + 8;
  if (!mtu || *mtu < kMinUdpPayload + headers) return std::nullopt;
  return OnLink{std::min(*mtu - headers, cap), wired_ethernet(*link)};
}

}  // namespace weftline_transport::quic::detail
