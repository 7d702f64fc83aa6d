// Reconnection after a relay outage: the relay program and two test hosts in one network
// namespace, where the hosts' stored addresses for each other have no route, so they meet only
// through the relay. Each round closes the relay's TCP port both ways with a blackhole rule
// (the relay itself runs on: restarted, it would come back with a new CA and no tokens), waits
// out the outage, opens the port again and reports how long until both hosts list each other as
// connected through the relay again (peer.list and status over engine.sock, polled every 20 ms).
// The baseline of the same round: how long until both hosts' relay listeners are registered at
// the relay again (status over engine.sock shows the relay connected), which no dial can beat;
// the dial side's own share is the time from there until both are connected.
//
// A Google Test program over the connect system tests' harness; needs root for the namespace.
//   QUILLMAR_BENCH_OUTAGE_ROUNDS  rounds (default 5)
//   QUILLMAR_BENCH_OUTAGE_S       seconds the relay stays unreachable (default 20)
//   QUILLMAR_BENCH_OUTAGE_RESET   1: the outage also aborts every TCP connection to and from the
//                                 relay's port (`ss -K`), as a relay host that goes down
//                                 does; the listeners then register again after it. Without
//                                 it their connections stall and survive an outage shorter
//                                 than their 70-s idle limit, and only the dial tasks failed.
//   QUILLMAR_BENCH_OUTAGE_BACKOFF_CAP  the hosts' dial back-off cap in seconds (default 60, the
//                                 engine's own; 0 keeps the harness's 2 s)
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <thread>
#include <vector>

#include "filtered_engines.hpp"
#include "link_bench.hpp"

namespace {

using namespace host_engines;

using bench_link::env_or;

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class RelayOutage : public FilteredEngines {
 protected:
  // The relay's port, from the URL it printed (wss://host:port/...).
  std::string relay_port() const {
    const auto after_scheme = url_.substr(std::string("wss://").size());
    const auto slash = after_scheme.find('/');
    const auto authority = after_scheme.substr(0, slash);
    return authority.substr(authority.rfind(':') + 1);
  }
  // Segments to and from the relay's port go nowhere: every host's connection to it stalls
  // without a reset, as when the relay's network is gone, and a new connect fails at once.
  void relay_unreachable(bool reset) {
    using quillmar_test::netns::sh;
    rules_before_local();
    const std::string in = "ip -n " + pair_.a + " rule add pref 10 ipproto tcp ";
    ASSERT_EQ(sh(in + "dport " + relay_port() + " blackhole"), 0);
    ASSERT_EQ(sh(in + "sport " + relay_port() + " blackhole"), 0);
    if (reset) {
      const auto port = relay_port();
      ASSERT_EQ(sh("ip netns exec " + pair_.a + " ss -K -t '( dport = :" + port + " or sport = :" + port +
                   " )' >/dev/null"),
                0);
    }
  }
  bool both_relayed(Node& a, Node& b) {
    return linked(a, b, pipc::LinkState::Relay) && connected(a) == 1 && connected(b) == 1;
  }
  // The host's relay listener is registered at the relay.
  bool listening(Node& n) {
    auto s = ask(n, n.api->client.status());
    return s && *s && (*s)->relay == pipc::RelayLinkStatus::Connected;
  }
};

TEST_F(RelayOutage, BothHostsListEachOtherAgainSoonAfterTheRelayIsBack) {
  const long rounds = env_or("QUILLMAR_BENCH_OUTAGE_ROUNDS", 5L);
  const seconds outage{env_or("QUILLMAR_BENCH_OUTAGE_S", 20L)};
  const long cap = env_or("QUILLMAR_BENCH_OUTAGE_BACKOFF_CAP", 60L);
  const bool reset = env_or("QUILLMAR_BENCH_OUTAGE_RESET", 0L) != 0;
  auto pair = relayed_pair([&](Node& x, Node& y) {
    for (Node* n : {&x, &y}) {
      // After the harness's own cap, so this one counts.
      if (cap > 0) n->extra = {"--backoff-cap", std::to_string(cap)};
      stored_addresses_without_route(*n);
    }
  });
  ASSERT_FALSE(HasFatalFailure());
  Node& a = pair.first;
  Node& b = pair.second;
  ASSERT_TRUE(eventually([&] { return both_relayed(a, b); }, seconds(60)));
  std::printf("relay %s; outage %lld s%s; %ld rounds; dial back-off cap %ld s\n", url_.c_str(),
              static_cast<long long>(outage.count()), reset ? ", its connections aborted" : ", its connections stalled",
              rounds, cap > 0 ? cap : static_cast<long>(kBackoffCap.count()));

  std::vector<double> back;
  std::vector<double> shares;
  for (long round = 1; round <= rounds; ++round) {
    // Settled on one relayed session before the relay goes.
    ASSERT_TRUE(eventually([&] { return both_relayed(a, b); }, seconds(120))) << "round " << round;
    std::this_thread::sleep_for(seconds(2));

    relay_unreachable(reset);
    ASSERT_FALSE(HasFatalFailure());
    const auto gone = Clock::now();
    // When each host stops listing the other (the session's dead-peer limit is 5 s here).
    std::optional<Clock::duration> a_lost, b_lost;
    while (Clock::now() < gone + outage) {
      if (!a_lost && connected(a) == 0) a_lost = Clock::now() - gone;
      if (!b_lost && connected(b) == 0) b_lost = Clock::now() - gone;
      std::this_thread::sleep_for(milliseconds(100));
    }
    unblock();
    const auto is_back = Clock::now();
    std::optional<Clock::duration> a_listens, b_listens;
    const bool met = eventually(
        [&] {
          if (!a_listens && listening(a)) a_listens = Clock::now() - is_back;
          if (!b_listens && listening(b)) b_listens = Clock::now() - is_back;
          return both_relayed(a, b);
        },
        seconds(180));
    const auto took = Clock::now() - is_back;
    // A listener seen registered only with the session: no later than that.
    const double registered = secs(std::max(a_listens.value_or(took), b_listens.value_or(took)));
    std::printf(
        "round %ld: lost by A %s s, by B %s s; both listeners registered again %.3f s and both connected again "
        "%.3f s after the relay was back (%.2fx; the dial's share %.3f s)%s\n",
        round, a_lost ? std::to_string(secs(*a_lost)).c_str() : "never",
        b_lost ? std::to_string(secs(*b_lost)).c_str() : "never", registered, secs(took),
        registered > 0 ? secs(took) / registered : 0.0, secs(took) - registered, met ? "" : " (NOT MET)");
    std::fflush(stdout);
    ASSERT_TRUE(met) << "round " << round;
    back.push_back(secs(took));
    shares.push_back(secs(took) - registered);
  }

  auto summary = [](std::vector<double> v, const char* what) {
    std::ranges::sort(v);
    const auto n = v.size();
    const double median = n % 2 ? v[n / 2] : (v[n / 2 - 1] + v[n / 2]) / 2;
    std::printf("%s: min %.3f s, median %.3f s, max %.3f s over %zu rounds\n", what, v.front(), median, v.back(), n);
  };
  summary(back, "reconnected after the relay was back");
  summary(shares, "of that after both listeners were registered");
}

}  // namespace
