#include "weftline_core/engine/linkaddr.hpp"

#include <gtest/gtest.h>

namespace weftline_core::engine::linkaddr {
namespace {

using boost::asio::ip::make_address;
using boost::asio::ip::udp;
constexpr std::uint16_t P = 4433;

NetInterface nic(const char* name, const char* addr, bool up = true, bool p2p = false) {
  return NetInterface{name ? std::optional<std::string>(name) : std::nullopt, make_address(addr), p2p, up};
}
std::vector<std::string> texts(const std::vector<SocketAddress>& v) {
  std::vector<std::string> out;
  for (const auto& a : v) out.push_back(a.to_string());
  return out;
}
udp::endpoint any4() { return {udp::v4(), P}; }
udp::endpoint any6() { return {udp::v6(), P}; }

TEST(LinkAddr, VirtualNames) {
  using N = InterfaceNaming;
  const struct {
    const char* name;
    N naming;
    bool virt;
  } cases[] = {
      // Linux
      {"docker0", N::Linux, true},     {"wg0", N::Linux, true},          {"wg", N::Linux, true},
      {"w", N::Linux, false},          {"veth1a2b", N::Linux, true},     {"br-5f3a", N::Linux, true},
      {"tailscale0", N::Linux, true},  {"Tailscale0", N::Linux, true},   {"dumm", N::Linux, false},
      {"dummy", N::Linux, true},       {"eth0", N::Linux, false},        {"wlan0", N::Linux, false},
      {"enp3s0", N::Linux, false},     {"bridge100", N::Linux, false},   {"utun3", N::Linux, false},
      {"ZT1", N::Linux, true},         {"\xC3\x9C" "tun", N::Linux, false},
      // macOS
      {"utun3", N::MacOs, true},       {"awdl0", N::MacOs, true},        {"docker0", N::MacOs, true},
      {"ap1", N::MacOs, true},         {"ap", N::MacOs, false},          {"ap1x", N::MacOs, false},
      {"bridge100", N::MacOs, true},   {"bridge99", N::MacOs, false},    {"bridge0", N::MacOs, false},
      {"bridge", N::MacOs, false},     {"bridge99999999999999999999", N::MacOs, false},
      {"BRIDGE101", N::MacOs, true},   {"en0", N::MacOs, false},
      // Android
      {"rmnet_data0", N::Android, true}, {"wlan0", N::Android, false},  {"v4-rmnet", N::Android, true},
      {"docker0", N::Android, false},
      // Windows
      {"vEthernet (Default Switch)", N::Windows, true}, {"Local Area Connection* 2", N::Windows, true},
      {"Local Area Connection 2", N::Windows, false},   {"Ethernet", N::Windows, false},
      {"Wi-Fi Direct Virtual Adapter", N::Windows, true}, {"Wi-Fi", N::Windows, false},
  };
  for (const auto& c : cases) EXPECT_EQ(is_virtual_name(c.name, c.naming), c.virt) << c.name;
}

TEST(LinkAddr, SortedByRankThenValue) {
  std::vector<IpAddr> in;
  for (const char* a : {"fd00::1", "8.8.8.8", "172.17.0.2", "172.20.0.1", "10.0.0.2", "192.168.1.2", "10.0.0.1",
                        "192.168.1.2", "172.32.0.1", "172.15.0.1"})
    in.push_back(make_address(a));
  std::vector<IpAddr> want;
  for (const char* a : {"192.168.1.2", "10.0.0.1", "10.0.0.2", "172.20.0.1", "172.17.0.2", "8.8.8.8", "172.15.0.1",
                        "172.32.0.1", "fd00::1"})
    want.push_back(make_address(a));
  EXPECT_EQ(sorted(in), want);
}

TEST(LinkAddr, Selection) {
  const struct {
    const char* what;
    udp::endpoint listen;
    std::vector<NetInterface> interfaces;
    InterfaceNaming naming;
    std::vector<std::string> want;
  } cases[] = {
      {"a tunnel beside a LAN", any4(), {nic("en0", "192.168.1.20"), nic("utun3", "100.100.1.1")}, InterfaceNaming::MacOs,
       {"192.168.1.20:4433"}},
      {"linux: tailscale beside ethernet", any4(), {nic("eth0", "192.168.1.20"), nic("tailscale0", "100.100.1.1")},
       InterfaceNaming::Linux, {"192.168.1.20:4433"}},
      {"linux: virtual by name", any4(),
       {nic("docker0", "172.17.0.1"), nic("wg0", "10.8.0.2"), nic("veth12", "10.9.0.1"), nic("eth0", "10.0.0.5")},
       InterfaceNaming::Linux, {"10.0.0.5:4433"}},
      {"only point-to-point, by rank", any4(),
       {nic("ppp0", "8.8.4.4", true, true), nic("x", "10.1.1.1", true, true), nic("y", "192.168.9.9", true, true)},
       InterfaceNaming::Linux, {"192.168.9.9:4433", "10.1.1.1:4433", "8.8.4.4:4433"}},
      {"loopback only, v4 listener", any4(), {nic("lo", "127.0.0.1"), nic("lo", "::1")}, InterfaceNaming::Linux,
       {"127.0.0.1:4433"}},
      {"loopback only, v6 listener", any6(), {nic("lo", "::1"), nic("lo", "127.0.0.1")}, InterfaceNaming::Linux,
       {"127.0.0.1:4433", "[::1]:4433"}},
      {"loopback down", any4(), {nic("lo", "127.0.0.1", false)}, InterfaceNaming::Linux, {}},
      {"down, link-local, multicast and CGNAT-only skipped", any6(),
       {nic("eth0", "192.168.1.3", false), nic("eth0", "169.254.1.1"), nic("eth0", "fe80::1"), nic("eth0", "ff02::1"),
        nic("eth0", "224.0.0.1"), nic("eth0", "fd00::7"), nic("eth0", "192.168.1.4")},
       InterfaceNaming::Linux, {"192.168.1.4:4433", "[fd00::7]:4433"}},
      {"v4 listener ignores IPv6", any4(), {nic("eth0", "fd00::7")}, InterfaceNaming::Linux, {}},
      {"one address on two interfaces, and in virtual too", any4(),
       {nic("eth0", "192.168.1.5"), nic("eth1", "192.168.1.5"), nic("wg0", "192.168.1.5")}, InterfaceNaming::Linux,
       {"192.168.1.5:4433"}},
      {"unnamed entries are never virtual by name", any4(), {nic(nullptr, "10.0.0.9")}, InterfaceNaming::Linux,
       {"10.0.0.9:4433"}},
      {"ten addresses give eight", any6(),
       {nic("e", "fd00::1"), nic("e", "8.8.8.8"), nic("e", "172.17.0.2"), nic("e", "172.20.0.1"), nic("e", "10.0.0.2"),
        nic("e", "192.168.1.2"), nic("e", "10.0.0.1"), nic("e", "192.168.1.1"), nic("e", "9.9.9.9"),
        nic("e", "fd00::2")},
       InterfaceNaming::Linux,
       {"192.168.1.1:4433", "192.168.1.2:4433", "10.0.0.1:4433", "10.0.0.2:4433", "172.20.0.1:4433",
        "172.17.0.2:4433", "8.8.8.8:4433", "9.9.9.9:4433"}},
      // A listener bound to one address.
      {"bound link-local", {make_address("169.254.3.4"), P}, {}, InterfaceNaming::Linux, {}},
      {"bound to a down interface", {make_address("192.168.1.20"), P}, {nic("eth0", "192.168.1.20", false)},
       InterfaceNaming::Linux, {}},
      {"bound, down and up", {make_address("192.168.1.20"), P},
       {nic("eth0", "192.168.1.20", false), nic("eth1", "192.168.1.20")}, InterfaceNaming::Linux, {"192.168.1.20:4433"}},
      {"bound to an unlisted address", {make_address("10.1.2.3"), P}, {}, InterfaceNaming::Linux, {"10.1.2.3:4433"}},
      {"bound loopback", {make_address("127.0.0.1"), P}, {}, InterfaceNaming::Linux, {"127.0.0.1:4433"}},
      {"bound v6 loopback", {make_address("::1"), P}, {}, InterfaceNaming::Linux, {"[::1]:4433"}},
      {"bound v6 link-local", {make_address("fe80::1"), P}, {}, InterfaceNaming::Linux, {}},
      {"bound v6 multicast", {make_address("ff02::1"), P}, {}, InterfaceNaming::Linux, {}},
      {"bound broadcast", {make_address("255.255.255.255"), P}, {}, InterfaceNaming::Linux, {}},
  };
  for (const auto& c : cases) EXPECT_EQ(texts(select_link_addrs(c.listen, c.interfaces, c.naming)), c.want) << c.what;
}

// mDNS answers carry the addresses of these families only (the default listener is IPv4's).
TEST(LinkAddr, ServedFamilies) {
  const struct {
    udp::endpoint listen;
    Families want;
  } cases[] = {
      {any4(), {true, false}},
      {{make_address("192.168.1.20"), P}, {true, false}},
      {any6(), {true, true}},
      {{make_address("fd00::7"), P}, {false, true}},
      {{make_address("::1"), P}, {false, true}},
  };
  for (const auto& c : cases) EXPECT_EQ(served_families(c.listen), c.want) << c.listen;
}

}  // namespace
}  // namespace weftline_core::engine::linkaddr
