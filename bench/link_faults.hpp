// Faults on the link between two benchmark namespaces, the same for every tool that crosses it.
// This kernel has no netem, so:
//   loss   an nftables table in each namespace drops that share of the IPv4 packets arriving
//          there at random (`numgen random`), so each direction loses it;
//   delay  the veth is replaced by a tap in each namespace: a vde hub owns A's, and wirefilter
//          joins the hub to B's, holding each packet half the round trip in each direction.
//          wirefilter copies every packet through user space; it runs on the cores given (the
//          bench's own, not the sides').
//   tunnel the veth is replaced by a tun device in each namespace (no Ethernet framing, as over
//          WireGuard or PPP), joined by the bench's own forwarder, which also holds each packet
//          half the round trip asked for in each direction.
// Debian's nftables and vde2. The processes go into `cg`, which the bench's exit guard empties.
#pragma once

#include <fcntl.h>
#include <linux/if_tun.h>
#include <net/if.h>
#include <poll.h>
#include <sys/ioctl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstring>
#include <deque>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "link_bench.hpp"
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

// A tun device `dev` in each of `a` and `b` in place of their veth `veth`, addressed `addr_a` and
// `addr_b` (address/prefix, one subnet), and two threads of the bench copying packets between
// them, each packet held `rtt_ms / 2` in each direction. The devices go with the object. The
// threads run where the bench's own threads run (not on the sides' cores).
class TunLink {
 public:
  TunLink() = default;
  TunLink(const TunLink&) = delete;
  TunLink& operator=(const TunLink&) = delete;
  ~TunLink() {
    stop_ = true;
    for (auto& t : threads_) t.join();
    for (const int fd : fds_)
      if (fd >= 0) ::close(fd);
  }

  std::optional<std::string> open(const std::string& a, const std::string& b, const std::string& veth,
                                  const std::string& dev, const std::string& addr_a, const std::string& addr_b,
                                  long rtt_ms) {
    if (sh("ip -n " + a + " link del " + veth) != 0) return "cannot remove " + veth;
    const std::pair<std::string, std::string> sides[] = {{a, addr_a}, {b, addr_b}};
    for (int i = 0; i < 2; ++i) {
      const auto& [ns, addr] = sides[i];
      std::thread([&, i] {
        bench_link::enter_netns(ns);
        fds_[i] = make_tun(dev);
      }).join();
      if (fds_[i] < 0) return "tun " + dev + " in " + ns + " (/dev/net/tun)";
      if (sh("ip -n " + ns + " addr add " + addr + " dev " + dev) != 0 ||
          sh("ip -n " + ns + " link set " + dev + " mtu 1500 up") != 0)
        return "address on " + dev + " in " + ns;
    }
    const auto hold = std::chrono::milliseconds(rtt_ms / 2);
    threads_.emplace_back([this, hold] { forward(fds_[0], fds_[1], hold); });
    threads_.emplace_back([this, hold] { forward(fds_[1], fds_[0], hold); });
    return std::nullopt;
  }

 private:
  static int make_tun(const std::string& dev) {
    const int fd = ::open("/dev/net/tun", O_RDWR | O_CLOEXEC | O_NONBLOCK);
    if (fd < 0) return -1;
    ifreq req{};
    req.ifr_flags = IFF_TUN | IFF_NO_PI;
    std::strncpy(req.ifr_name, dev.c_str(), IFNAMSIZ - 1);
    if (::ioctl(fd, TUNSETIFF, &req) != 0) {
      ::close(fd);
      return -1;
    }
    return fd;
  }

  // Packets read from `from` are written to `to` once `hold` has passed since they were read.
  void forward(int from, int to, std::chrono::milliseconds hold) {
    using Clock = std::chrono::steady_clock;
    std::deque<std::pair<Clock::time_point, std::vector<unsigned char>>> held;
    std::vector<unsigned char> buf(65536);
    while (!stop_) {
      const auto now = Clock::now();
      while (!held.empty() && held.front().first <= now) {
        (void)::write(to, held.front().second.data(), held.front().second.size());
        held.pop_front();
      }
      int wait_ms = 100;
      if (!held.empty())
        wait_ms = static_cast<int>(std::chrono::ceil<std::chrono::milliseconds>(held.front().first - now).count());
      pollfd p{from, POLLIN, 0};
      if (::poll(&p, 1, wait_ms) <= 0) continue;
      for (int i = 0; i < 64; ++i) {
        const ssize_t n = ::read(from, buf.data(), buf.size());
        if (n <= 0) break;
        if (hold.count() == 0) {
          (void)::write(to, buf.data(), static_cast<std::size_t>(n));
          continue;
        }
        held.emplace_back(Clock::now() + hold, std::vector<unsigned char>(buf.begin(), buf.begin() + n));
      }
    }
  }

  int fds_[2] = {-1, -1};
  std::vector<std::thread> threads_;
  std::atomic<bool> stop_{false};
};

// The round trip between the namespaces as ping sees it at rest ("min/avg/max" ms).
inline std::string ping_rtt(const std::string& from, const std::string& to) {
  const auto out = sh_out("ip netns exec " + from + " ping -q -c 5 -i 0.2 " + to + " 2>/dev/null");
  const auto at = out.find(" = ");
  return at == std::string::npos ? "unknown" : out.substr(at + 3, out.find(" ms", at) - at - 3);
}

}  // namespace bench_faults
