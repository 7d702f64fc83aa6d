// Faults on the link between two benchmark namespaces, the same for every tool that crosses it.
// This kernel has no netem, so:
//   loss   an nftables table in each namespace drops that share of the IPv4 packets arriving
//          there at random (`numgen random`), so each direction loses it;
//   delay  the veth is replaced by a tap in each namespace: a vde hub owns A's, and wirefilter
//          joins the hub to B's, holding each packet half the round trip in each direction.
//          wirefilter copies every packet through user space; it runs on the cores given (the
//          bench's own, not the sides').
// Debian's nftables and vde2. The processes go into `cg`, which the bench's exit guard empties.
#pragma once

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>

#include "netns_harness.hpp"

namespace bench_faults {

using quillmar_test::netns::sh;
using quillmar_test::netns::sh_out;

// Drops `percent` of the IPv4 packets entering `ns`; the reason when it could not.
inline std::optional<std::string> add_loss(const std::string& ns, long percent) {
  const std::string nft = "ip netns exec " + ns + " nft ";
  if (sh(nft + "add table ip bench_loss") != 0 ||
      sh(nft + "'add chain ip bench_loss input { type filter hook input priority 0; }'") != 0 ||
      sh(nft + "add rule ip bench_loss input numgen random mod 100 '<' " + std::to_string(percent) + " drop") != 0)
    return "nft in " + ns + " (apt-get install nftables)";
  return std::nullopt;
}

// Replaces the veth `veth` between `a` and `b` by taps named `tap` on each side, addressed
// `addr_a` and `addr_b` (address/prefix), joined through a vde hub and wirefilter that adds
// `rtt_ms` of round trip. `dir` holds the hub's socket and the programs' logs; `cores` where they
// run; `cg_procs` the cgroup.procs file they go into (none when empty).
inline std::optional<std::string> add_delay(const std::string& a, const std::string& b, const std::string& veth,
                                            const std::string& tap, const std::string& addr_a,
                                            const std::string& addr_b, long rtt_ms, const std::filesystem::path& dir,
                                            const std::string& cores, const std::string& cg_procs) {
  std::filesystem::create_directories(dir);
  const std::string sock = (dir / "hub").string();
  const std::string into = cg_procs.empty() ? "" : "echo $$ > " + cg_procs + " && ";
  auto in_ns = [&](const std::string& ns) { return "ip netns exec " + ns + " taskset -c " + cores + " "; };
  if (sh("ip -n " + a + " link del " + veth) != 0) return "cannot remove " + veth;
  const std::string& dev = tap;
  if (sh("sh -c '" + into + "exec " + in_ns(a) + "vde_switch --daemon --hub --tap " + dev + " --sock " + sock +
         "' </dev/null >" + (dir / "switch.log").string() + " 2>&1") != 0)
    return "vde_switch (apt-get install vde2)";
  // Each direction held half the round trip; wirefilter keeps reading its console, so its
  // standard input stays open.
  const std::string half = std::to_string(rtt_ms / 2);
  if (sh("setsid -f sh -c '" + into + "sleep infinity | " + in_ns(b) + "wirefilter -v " + sock + ":tap://" + dev +
         " -d " + half + "' </dev/null >" + (dir / "wirefilter.log").string() + " 2>&1") != 0)
    return "wirefilter";
  const std::pair<std::string, std::string> sides[] = {{a, addr_a}, {b, addr_b}};
  for (const auto& [ns, addr] : sides) {
    bool there = false;
    for (int i = 0; i < 500 && !there; ++i) {
      there = sh("ip -n " + ns + " link show " + dev) == 0;
      if (!there) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    if (!there || sh("ip -n " + ns + " addr add " + addr + " dev " + dev) != 0 ||
        sh("ip -n " + ns + " link set " + dev + " mtu 1500 up") != 0)
      return "tap " + dev + " in " + ns;
  }
  // Until the first packets cross (the hub learns nothing; wirefilter may take a moment).
  const std::string to = addr_b.substr(0, addr_b.find('/'));
  for (int i = 0; i < 100; ++i)
    if (sh("ip netns exec " + a + " ping -c 1 -W 1 " + to) == 0) return std::nullopt;
  return "no ping across the delayed link";
}

// A router between `a` and `b` in place of their veth `veth0`: namespace `r` (made here) joined
// to `a` by a veth on 10.201.0.0/24 (A .1, R .254) and to `b` by one named `rb` in R on
// 10.202.0.0/24 (B .2, R .254), forwarding, each side's default route through it. A peer behind
// a router is what the transport treats as a network path (its packet size discovered).
inline std::optional<std::string> add_router(const std::string& a, const std::string& b, const std::string& r) {
  const std::string cmds[] = {
      "ip netns add " + r,
      "ip -n " + r + " link set lo up",
      "ip netns exec " + r + " sysctl -qw net.ipv4.ip_forward=1",
      "ip -n " + a + " link del veth0",
      "ip -n " + a + " link add veth0 type veth peer name ra netns " + r,
      "ip -n " + r + " link add rb type veth peer name veth0 netns " + b,
      "ip -n " + a + " addr add 10.201.0.1/24 dev veth0",
      "ip -n " + r + " addr add 10.201.0.254/24 dev ra",
      "ip -n " + r + " addr add 10.202.0.254/24 dev rb",
      "ip -n " + b + " addr add 10.202.0.2/24 dev veth0",
      "ip -n " + a + " link set veth0 mtu 1500 up",
      "ip -n " + r + " link set ra mtu 1500 up",
      "ip -n " + r + " link set rb mtu 1500 up",
      "ip -n " + b + " link set veth0 mtu 1500 up",
      "ip -n " + a + " route add default via 10.201.0.254",
      "ip -n " + b + " route add default via 10.202.0.254",
  };
  for (const auto& c : cmds)
    if (sh(c) != 0) return "router: " + c;
  for (int i = 0; i < 100; ++i)
    if (sh("ip netns exec " + a + " ping -c 1 -W 1 10.202.0.2") == 0) return std::nullopt;
  return "no ping through the router";
}

// The round trip between the namespaces as ping sees it at rest ("min/avg/max" ms).
inline std::string ping_rtt(const std::string& from, const std::string& to) {
  const auto out = sh_out("ip netns exec " + from + " ping -q -c 5 -i 0.2 " + to + " 2>/dev/null");
  const auto at = out.find(" = ");
  return at == std::string::npos ? "unknown" : out.substr(at + 3, out.find(" ms", at) - at - 3);
}

}  // namespace bench_faults
