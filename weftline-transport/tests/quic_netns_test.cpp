// QUIC in network namespaces of the test's own (root only): a dial to an address on the link that
// no host holds, and an IPv4 client of a `[::]` listener where new IPv6 sockets are v6-only.
#include <fcntl.h>
#include <sched.h>

#include "netns_harness.hpp"
#include "quic_test_support.hpp"

namespace weftline_transport::quic::testing {
namespace {

namespace netns = quillmar_test::netns;

// Runs `body` on a pool whose threads live in namespace `ns`: the sockets it opens are that
// namespace's (a thread starts in its creator's namespace; only this thread moves).
template <typename F>
void run_in_netns(const std::string& ns, F body) {
  std::thread inside([&] {
    const int fd = ::open(("/var/run/netns/" + ns).c_str(), O_RDONLY | O_CLOEXEC);
    const bool entered = fd >= 0 && ::setns(fd, CLONE_NEWNET) == 0;
    if (fd >= 0) ::close(fd);
    if (!entered) {
      ADD_FAILURE() << "cannot enter " << ns;
      return;
    }
    run_on_pool(std::move(body));
  });
  inside.join();
}

struct NetnsQuic : ::testing::Test {
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root (network namespaces)";
    if (auto failed = pair.make()) GTEST_SKIP() << *failed;
  }
  netns::Pair pair;  // A 192.0.2.1 and 2001:db8::1, B .2 and ::2, on veth0
};

// The kernel's neighbour resolution of an address on the link fails (shortened here to two
// probes 200 ms apart; about 3 s by default) and reports host unreachable: the dial ends then,
// with that reason, not at the handshake's limit, for IPv4 and IPv6 alike.
TEST_F(NetnsQuic, DialToAnAddressNobodyHoldsOnTheLinkEndsAtTheKernelsReport) {
  ASSERT_EQ(netns::sh("ip netns exec " + pair.a +
                      " sysctl -qw net.ipv4.neigh.veth0.mcast_solicit=2 net.ipv4.neigh.veth0.retrans_time_ms=200"
                      " net.ipv6.neigh.veth0.mcast_solicit=2 net.ipv6.neigh.veth0.retrans_time_ms=200"),
            0);
  run_in_netns(pair.a, []() -> asio::awaitable<void> {
    for (const char* nobody : {"192.0.2.9", "2001:db8::9"}) {
      const SocketAddr to{asio::ip::make_address(nobody), 4433};
      const auto t0 = std::chrono::steady_clock::now();
      auto s = co_await connect(to);
      const auto took = std::chrono::steady_clock::now() - t0;
      CO_ASSERT(!s);
      EXPECT_NE(s.error().display().find("unreachable"), std::string::npos) << nobody << ": " << s.error().display();
      // The handshake's own limit is 10 s; the report comes after about 0.4 s.
      EXPECT_LT(took, 6s) << nobody;
    }
  });
}

// With net.ipv6.bindv6only=1, a `[::]` socket serves only IPv6 unless it says otherwise.
TEST_F(NetnsQuic, AnIpv4ClientReachesAnAllAddressesIpv6ListenerWhereSocketsDefaultToV6Only) {
  ASSERT_EQ(netns::sh("ip netns exec " + pair.a + " sysctl -qw net.ipv6.bindv6only=1"), 0);
  run_in_netns(pair.a, []() -> asio::awaitable<void> {
    auto listener = QuicListener::bind(co_await asio::this_coro::executor, {asio::ip::address_v6::any(), 0});
    CO_ASSERT(listener);
    const auto port = listener->local_addr()->port();
    auto* l = &*listener;
    auto accept = [l]() -> asio::awaitable<bool> {
      auto incoming = co_await l->accept();
      if (!incoming) co_return false;
      auto s = co_await accept_stream(std::move(*incoming));
      co_return s.has_value();
    };
    auto dial = [port]() -> asio::awaitable<std::string> {
      auto s = co_await connect({asio::ip::make_address("192.0.2.1"), port});
      if (!s) co_return s.error().display();
      if (!co_await write_all(*s, bytes_of("\x02"))) co_return "write failed";
      // Held open until the listener has the stream: a stream closed at once can close the
      // connection before its first bytes reach the listener.
      asio::steady_timer hold(co_await asio::this_coro::executor, std::chrono::seconds(10));
      co_await hold.async_wait(asio::as_tuple(asio::use_awaitable));
      co_return "the listener never took the stream";
    };
    // Whichever ends first: the accepted stream, or the dial (with its error, if any).
    const auto first = co_await (accept() || dial());
    if (first.index() == 0) {
      EXPECT_TRUE(std::get<0>(first));
    } else {
      EXPECT_EQ(std::get<1>(first), "");
    }
  });
}

}  // namespace
}  // namespace weftline_transport::quic::testing
