/*
 * Chooses the socket addresses to offer for a listening endpoint. A specific bound address is
 * returned alone or rejected; an unspecified one is expanded from the interface list, whose usable
 * addresses are split into normal, virtual and loopback groups. The first non-empty group, in that
 * order, is ranked, deduplicated, cut to kMaxLinkAddrs and given the listening port. IPv6 scopes
 * are stripped before addresses are compared.
 */
#include "weftline_core/engine/linkaddr.hpp"

#include <unicode/locid.h>
#include <unicode/unistr.h>

#include <algorithm>
#include <array>
#include <charconv>
#include <string>

namespace weftline_core::engine::linkaddr {

using netmon::is_loopback;

namespace {

constexpr std::array<std::string_view, 21> kLinuxPrefixes = {
    "docker", "wg",   "zt",  "br-", "veth", "virbr",  "vnet",      "vmnet", "vboxnet", "lxc",  "lxd",
    "podman", "cni",  "flannel", "cali", "kube", "tun", "tap", "tailscale", "ppp",   "dummy"};
constexpr std::array<std::string_view, 7> kMacOsPrefixes = {"utun", "awdl", "llw", "gif", "stf", "anpi", "feth"};
constexpr std::array<std::string_view, 6> kAndroidPrefixes = {"tun", "rmnet", "ccmni", "v4-", "dummy", "p2p"};
constexpr std::array<std::string_view, 19> kWindowsParts = {
    "vethernet", "hyper-v",  "virtualbox", "vmware",      "docker", "wsl",          "tailscale",
    "zerotier",  "wireguard", "openvpn",   "tap-windows", "wintun", "bluetooth",    "teredo",
    "isatap",    "6to4",     "loopback",   "wi-fi direct", "local area connection*"};

// The root locale makes the result independent of the system language. Under Turkish rules
// "WINTUN" would get a dotless i and miss its entry in the table.
std::string lower(std::string_view name) {
  std::string out;
  icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<std::int32_t>(name.size())))
      .toLower(icu::Locale::getRoot())
      .toUTF8String(out);
  return out;
}

template <std::size_t N>
bool any_prefix(std::string_view name, const std::array<std::string_view, N>& prefixes) {
  return std::any_of(prefixes.begin(), prefixes.end(), [name](std::string_view p) { return name.starts_with(p); });
}

// `prefix` followed by one or more decimal digits and nothing else: their value.
std::optional<std::uint64_t> numbered(std::string_view name, std::string_view prefix, bool& too_large) {
  too_large = false;
  if (!name.starts_with(prefix) || name.size() == prefix.size()) return std::nullopt;
  const auto digits = name.substr(prefix.size());
  if (!std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '9'; })) return std::nullopt;
  std::uint64_t value = 0;
  const auto [end, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), value);
  // Everything after the prefix is known to be a digit here, so what fails is a number beyond 64
  // bits. The flag lets the caller tell that from a name that does not match.
  if (ec != std::errc() || end != digits.data() + digits.size()) {
    too_large = true;
    return std::nullopt;
  }
  return value;
}

// Lower ranks come first: 192.168.x.x, then 10.x.x.x, 172.16 to 172.31, 172.17, other IPv4, and
// last IPv6.
int rank(const IpAddr& a) {
  if (!a.is_v4()) return 5;
  const auto b = a.to_v4().to_bytes();
  if (b[0] == 192 && b[1] == 168) return 0;
  if (b[0] == 10) return 1;
  // Must precede the wider test below, which also matches 172.17, since 17 & 0xF0 is 16.
  if (b[0] == 172 && b[1] == 17) return 3;
  if (b[0] == 172 && (b[1] & 0xF0) == 16) return 2;
  return 4;
}

bool v4_unusable(const boost::asio::ip::address_v4& a) {
  const auto b = a.to_bytes();
  return (b[0] == 169 && b[1] == 254) || a.to_uint() == 0 || a.to_uint() == 0xFFFFFFFFu || (b[0] & 0xF0) == 224;
}

// Rejects link-local fe80::/10, the unspecified address and multicast ff00::/8.
bool v6_unusable(const boost::asio::ip::address_v6& a) {
  const auto b = a.to_bytes();
  return (b[0] == 0xfe && (b[1] & 0xC0) == 0x80) || a.is_unspecified() || b[0] == 0xff;
}

SocketAddress with_port(const IpAddr& a, std::uint16_t port) {
  if (a.is_v4()) return SocketAddress::v4(a.to_v4().to_bytes(), port);
  return SocketAddress::v6(a.to_v6().to_bytes(), port);
}

// IPv6 addresses compare without their scope.
IpAddr plain(const IpAddr& a) {
  if (a.is_v4()) return a;
  // Rebuilding from the bytes drops the scope, so fe80::1 seen on two interfaces compares equal.
  return boost::asio::ip::address_v6(a.to_v6().to_bytes());
}

}  // namespace

bool is_virtual_name(std::string_view raw, InterfaceNaming naming) {
  const std::string name = lower(raw);
  switch (naming) {
    case InterfaceNaming::Linux:
      return any_prefix(name, kLinuxPrefixes);
    case InterfaceNaming::MacOs: {
      if (any_prefix(name, kLinuxPrefixes) || any_prefix(name, kMacOsPrefixes)) return true;
      bool too_large = false;
      // "ap1" counts as virtual but "apple0" does not. A number too large to parse still has the
      // right form, so it counts too.
      if (numbered(name, "ap", too_large) || too_large) return true;
      const auto bridge = numbered(name, "bridge", too_large);
      // bridge100 and up are virtual; bridge0 is treated as an ordinary interface.
      return bridge && *bridge >= 100;
    }
    case InterfaceNaming::Android:
      return any_prefix(name, kAndroidPrefixes);
    case InterfaceNaming::Windows:
      // Windows adapter names are descriptive, so the part may stand anywhere, as in "vEthernet
      // (WSL)".
      return std::any_of(kWindowsParts.begin(), kWindowsParts.end(),
                         [&](std::string_view p) { return name.find(p) != std::string::npos; });
  }
  return false;
}

std::vector<IpAddr> sorted(std::vector<IpAddr> addrs) {
  for (auto& a : addrs) a = plain(a);
  // Ties in rank fall back to the address itself, which puts duplicates side by side as
  // std::unique requires.
  std::stable_sort(addrs.begin(), addrs.end(), [](const IpAddr& x, const IpAddr& y) {
    const int rx = rank(x), ry = rank(y);
    return rx != ry ? rx < ry : x < y;
  });
  addrs.erase(std::unique(addrs.begin(), addrs.end()), addrs.end());
  return addrs;
}

// Returns IPv4 first, then IPv6. An unspecified IPv6 socket is taken to serve both families, a
// specific IPv6 address just its own.
Families served_families(const boost::asio::ip::udp::endpoint& listen) {
  const IpAddr bound = listen.address();
  if (bound.is_v4()) return {true, false};
  return {bound.is_unspecified(), true};
}

std::vector<SocketAddress> select_link_addrs(const boost::asio::ip::udp::endpoint& listen,
                                             const std::vector<NetInterface>& interfaces, InterfaceNaming naming) {
  const IpAddr bound = plain(listen.address());
  const std::uint16_t port = listen.port();
  if (!bound.is_unspecified()) {
    bool listed = false, listed_up = false;
    for (const auto& i : interfaces) {
      if (plain(i.addr) != bound) continue;
      listed = true;
      listed_up = listed_up || i.up;
    }
    // An address listed only on interfaces that are down gives no result. One that is not listed
    // at all still goes through the checks below.
    if (listed && !listed_up) return {};
    // Loopback is accepted here because the endpoint was bound to it explicitly.
    const bool ok = bound.is_v4() ? (is_loopback(bound) || !v4_unusable(bound.to_v4()))
                                  : (is_loopback(bound) || !v6_unusable(bound.to_v6()));
    if (!ok) return {};
    return {with_port(bound, port)};
  }

  const Families served = served_families(listen);
  std::vector<IpAddr> normal, virt, loopback;
  for (const auto& i : interfaces) {
    const IpAddr a = plain(i.addr);
    if (a.is_v4() ? !served.v4 : !served.v6) continue;
    if (is_loopback(a)) {
      if (i.up) loopback.push_back(a);
      continue;
    }
    if (!i.up) continue;
    if (a.is_v4() ? v4_unusable(a.to_v4()) : v6_unusable(a.to_v6())) continue;
    if (a.is_v4() && a.to_v4().to_bytes()[0] == 100 && (a.to_v4().to_bytes()[1] & 0xC0) == 64) {
      virt.push_back(a);
    } else if (i.point_to_point || (i.name && is_virtual_name(*i.name, naming))) {
      virt.push_back(a);
    } else {
      normal.push_back(a);
    }
  }
  normal = sorted(std::move(normal));
  virt = sorted(std::move(virt));
  std::erase_if(virt, [&](const IpAddr& a) { return std::find(normal.begin(), normal.end(), a) != normal.end(); });
  const auto& chosen = !normal.empty() ? normal : !virt.empty() ? virt : (loopback = sorted(std::move(loopback)));
  std::vector<SocketAddress> out;
  for (std::size_t k = 0; k < chosen.size() && k < kMaxLinkAddrs; ++k) out.push_back(with_port(chosen[k], port));
  return out;
}

}  // namespace weftline_core::engine::linkaddr
