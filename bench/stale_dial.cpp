// A dial to a stale address on the link: one that no host holds any more, on the subnet of an
// interface. Two namespaces A and B joined by veth0 (192.0.2.1 and .2, default neighbour
// settings); from A, in each round:
//   kernel   a plain UDP socket with IP_RECVERR sends one datagram to 192.0.2.9 and waits for
//            the kernel's report in its error queue (the failed neighbour resolution's host
//            unreachable): the baseline, when the kernel knows
//   quic     the transport's dial to 192.0.2.9, until it fails (its handshake limit is 10 s)
// The neighbour entry is flushed before each, so each starts from nothing. Printed: seconds per
// round, medians, and the ratio quic / kernel.
//
// Needs root; the namespaces go when it ends.
//   cmake --preset bench && cmake --build --preset bench --target bench_stale_dial
//   build/bench/bench/bench_stale_dial
// Environment: QUILLMAR_BENCH_ROUNDS (default 3).
#include <arpa/inet.h>
#include <linux/errqueue.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <boost/asio.hpp>
#include <chrono>
#include <cstdio>
#include <string>
#include <thread>
#include <vector>

#include "exit_guard.hpp"
#include "link_bench.hpp"
#include "netns_harness.hpp"
#include "weftline_transport/quic.hpp"

namespace {

namespace asio = boost::asio;
namespace quic = weftline_transport::quic;
namespace netns = quillmar_test::netns;
using Clock = std::chrono::steady_clock;

constexpr const char* kStale = "192.0.2.9";
constexpr std::uint16_t kPort = 4433;

double seconds_since(Clock::time_point t0) { return std::chrono::duration<double>(Clock::now() - t0).count(); }

// Seconds until the kernel reports the datagram undeliverable; negative when it never does.
double kernel_report() {
  const int fd = ::socket(AF_INET, SOCK_DGRAM | SOCK_CLOEXEC, 0);
  const int on = 1;
  ::setsockopt(fd, SOL_IP, IP_RECVERR, &on, sizeof on);
  sockaddr_in to{};
  to.sin_family = AF_INET;
  to.sin_port = htons(kPort);
  ::inet_pton(AF_INET, kStale, &to.sin_addr);
  const char byte = 0;
  const auto t0 = Clock::now();
  ::sendto(fd, &byte, 1, 0, reinterpret_cast<const sockaddr*>(&to), sizeof to);
  pollfd p{fd, 0, 0};
  const int ready = ::poll(&p, 1, 15'000);
  const double took = seconds_since(t0);
  ::close(fd);
  return ready > 0 && (p.revents & POLLERR) ? took : -1;
}

// Seconds until the dial fails, and its error.
std::pair<double, std::string> quic_dial() {
  asio::io_context io;
  std::pair<double, std::string> out{-1, "did not end"};
  asio::co_spawn(
      io,
      [&]() -> asio::awaitable<void> {
        const auto t0 = Clock::now();
        auto s = co_await quic::connect({asio::ip::make_address(kStale), kPort});
        out = {seconds_since(t0), s ? "connected" : s.error().display()};
      },
      asio::detached);
  io.run_for(std::chrono::seconds(20));
  return out;
}

double median(std::vector<double> v) {
  std::ranges::sort(v);
  return v.empty() ? 0 : v[v.size() / 2];
}

}  // namespace

int main() {
  bench_exit::Guard guard;
  if (!bench_link::running_as_root("bench_stale_dial", "network namespaces")) return 2;
  const long rounds = bench_link::env_or("QUILLMAR_BENCH_ROUNDS", 3L);
  netns::Pair pair;
  const auto made = pair.make();
  guard.netns(pair.a);
  guard.netns(pair.b);
  if (made) {
    std::fprintf(stderr, "%s\n", made->c_str());
    return 1;
  }
  const auto setting = [&](const char* name) {
    return netns::sh_out("ip netns exec " + pair.a + " sysctl -n net.ipv4.neigh.veth0." + name);
  };
  std::printf("%s; load %s\nneighbour settings in A: mcast_solicit %s, retrans_time_ms %s", bench_link::cpu_model().c_str(),
              bench_link::load().c_str(), setting("mcast_solicit").substr(0, 1).c_str(),
              setting("retrans_time_ms").c_str());
  std::vector<double> kernel, dial;
  // Only this thread moves into A: its sockets are A's.
  std::thread inside([&] {
    bench_link::enter_netns(pair.a);
    for (long r = 1; r <= rounds; ++r) {
      netns::sh("ip neigh flush dev veth0");
      kernel.push_back(kernel_report());
      netns::sh("ip neigh flush dev veth0");
      const auto [took, error] = quic_dial();
      dial.push_back(took);
      std::printf("round %ld: kernel report %.2f s, quic dial failed after %.2f s: %s (load %s)\n", r, kernel.back(),
                  took, error.c_str(), bench_link::load().c_str());
      std::fflush(stdout);
    }
  });
  inside.join();
  std::printf("medians: kernel report %.2f s, quic dial %.2f s; quic / kernel %.2f\n", median(kernel), median(dial),
              median(dial) / median(kernel));
  return 0;
}
