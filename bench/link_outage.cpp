// A transfer across a link that goes silent: two test hosts in two network namespaces joined by a
// veth pair (no mDNS, each storing the other's address), A sending one file to B over a link held
// to a rate (a token bucket on both ends) so the transfer outlasts every round. Each round, once
// B's row moves, an nftables rule in both namespaces drops every UDP datagram arriving there (the
// senders see nothing: their datagrams leave and vanish, as on a dead Wi-Fi), for the outage; then
// the rule goes and the round reports how long until B's row takes bytes again, and whether either
// host stopped listing the other meanwhile (the session's dead-peer limit, 30 s after B last
// heard from A, would end it 10 s after a 20-s outage; a new session is not what is measured).
//
// A Google Test program over the connect system tests' harness; needs root and nft.
//   QUILLMAR_BENCH_OUTAGE_ROUNDS  rounds (default 10)
//   QUILLMAR_BENCH_OUTAGE_S       seconds the link stays silent (default 20)
//   QUILLMAR_BENCH_LINK_RATE      the link's rate as tc names it (default 40mbit)
//   QUILLMAR_BENCH_LINK_QUEUE     the longest a packet waits in the link's queue, as tc names it
//                                 (default 20ms; a longer queue lengthens QUIC's probe time)
//   QUILLMAR_BENCH_MIB            size of the file in MiB (default 1024)
#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <random>
#include <string>
#include <thread>
#include <vector>

#include "filtered_engines.hpp"
#include "link_bench.hpp"

namespace {

using namespace host_engines;
using weftline_protocol::cbor::Value;

using bench_link::env_or;

double secs(Clock::duration d) { return std::chrono::duration<double>(d).count(); }

class LinkOutage : public NamespacedEngines {
 protected:
  void SetUp() override {
    NamespacedEngines::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    if (quillmar_test::netns::sh("command -v nft >/dev/null") != 0) GTEST_SKIP() << "nft is missing";
  }
  void silence(bool on) {
    using quillmar_test::netns::sh;
    for (const auto& ns : {pair_.a, pair_.b}) {
      if (on) {
        ASSERT_EQ(sh("ip netns exec " + ns +
                     " nft 'add table inet qm_outage; add chain inet qm_outage in { type filter hook input priority 0; "
                     "policy accept; }; add rule inet qm_outage in meta l4proto udp drop'"),
                  0);
      } else {
        ASSERT_EQ(sh("ip netns exec " + ns + " nft delete table inet qm_outage"), 0);
      }
    }
  }
  std::optional<pipc::TransferInfo> row(Node& at, const Node& peer, const Value& id, pipc::Direction d) {
    const auto code = static_cast<std::uint64_t>(d) + 1;
    auto got = ask(at, at.api->client.call(client::Method::TransferGet,
                                           {{1, id}, {2, Value::text(peer.id)}, {3, Value::uint(code)}}));
    if (!got || !*got || !**got) return std::nullopt;
    auto info = pipc::TransferInfo::from_value(***got, 0);
    if (!info) return std::nullopt;
    return std::move(*info);
  }
  std::uint64_t received(Node& b, const Node& a, const Value& id) {
    auto r = row(b, a, id, pipc::Direction::Incoming);
    return r ? r->offset : 0;
  }
};

TEST_F(LinkOutage, DataMovesAgainSoonAfterTheLinkIsBackWithoutANewSession) {
  const long rounds = env_or("QUILLMAR_BENCH_OUTAGE_ROUNDS", 10L);
  const seconds outage{env_or("QUILLMAR_BENCH_OUTAGE_S", 20L)};
  const char* rate_env = std::getenv("QUILLMAR_BENCH_LINK_RATE");
  const std::string rate = rate_env && *rate_env ? rate_env : "40mbit";
  const char* queue_env = std::getenv("QUILLMAR_BENCH_LINK_QUEUE");
  const std::string queue = queue_env && *queue_env ? queue_env : "20ms";
  const std::uint64_t bytes = static_cast<std::uint64_t>(env_or("QUILLMAR_BENCH_MIB", 1024L)) << 20;
  using quillmar_test::netns::sh;
  for (const auto& ns : {pair_.a, pair_.b})
    ASSERT_EQ(sh("ip netns exec " + ns + " tc qdisc add dev veth0 root tbf rate " + rate +
                 " burst 64kb latency " + queue),
              0);

  Node& a = make("alpha");
  Node& b = make("bravo");
  a.netns = pair_.a;
  a.host = "192.0.2.1";
  b.netns = pair_.b;
  b.host = "192.0.2.2";
  // The engine's own keep-alive and dead-peer limit, not the harness's short ones.
  for (Node* n : {&a, &b}) n->dead_peer = "30";
  trust(a, b);
  trust(b, a);
  {
    auto state = open(b);
    ASSERT_TRUE(state.db.connection().execute_batch("UPDATE peers SET accept_mode = 'auto'"));
  }
  const auto incoming = b.dir / "incoming";
  std::filesystem::create_directories(incoming);
  a.extra = {"--keepalive", "10"};
  b.extra = {"--keepalive", "10", "--fixed-incoming", incoming.string()};
  start(b);
  start(a);
  ASSERT_TRUE(eventually([&] { return both_direct(a, b); }, seconds(60)));

  const auto file = tmp.path() / "payload.bin";
  {
    std::ofstream out(file, std::ios::binary);
    std::mt19937_64 gen(7);
    std::vector<std::uint64_t> block(1 << 17);
    for (std::uint64_t done = 0; done < bytes; done += block.size() * 8) {
      for (auto& w : block) w = gen();
      out.write(reinterpret_cast<const char*>(block.data()), static_cast<std::streamsize>(block.size() * 8));
    }
  }
  auto sent = ask(a, a.api->client.call(client::Method::TransferSend,
                                        {{1, Value::text(b.id)}, {2, Value::text(file.string())}}));
  ASSERT_TRUE(sent && *sent && **sent && (***sent).as_map());
  const Value id = (*(***sent).as_map())[0].value;
  std::printf("link %s (queue %s), outage %lld s, %ld rounds, %llu MiB; keep-alive 10 s, dead peer 30 s\n",
              rate.c_str(), queue.c_str(), static_cast<long long>(outage.count()), rounds,
              static_cast<unsigned long long>(bytes >> 20));

  std::vector<double> back;
  int within = 0;
  for (long round = 1; round <= rounds; ++round) {
    // Moving before the link goes.
    const auto before = received(b, a, id);
    ASSERT_TRUE(eventually([&] { return received(b, a, id) > before + (1u << 20); }, seconds(60)))
        << "round " << round << ": B's row does not move";
    ASSERT_LT(received(b, a, id), bytes) << "the file is too small for the rounds";

    silence(true);
    ASSERT_FALSE(HasFatalFailure());
    const auto gone = Clock::now();
    bool dropped = false;
    while (Clock::now() < gone + outage) {
      dropped = dropped || connected(a) == 0 || connected(b) == 0;
      std::this_thread::sleep_for(milliseconds(200));
    }
    const auto at_back = received(b, a, id);
    silence(false);
    ASSERT_FALSE(HasFatalFailure());
    const auto is_back = Clock::now();
    const bool moved = eventually(
        [&] {
          dropped = dropped || connected(a) == 0 || connected(b) == 0;
          return received(b, a, id) > at_back;
        },
        seconds(60));
    const auto took = Clock::now() - is_back;
    const bool ok = moved && !dropped;
    within += ok ? 1 : 0;
    std::printf("round %ld: data moves again %.3f s after the link is back%s%s\n", round, secs(took),
                moved ? "" : " (NEVER)", dropped ? ", a host stopped listing its peer meanwhile" : "");
    std::fflush(stdout);
    if (moved) back.push_back(secs(took));
  }
  ASSERT_FALSE(back.empty());
  std::ranges::sort(back);
  std::printf("moving again on the same session in %d of %ld rounds; after the link was back: min %.3f s, median %.3f s, "
              "max %.3f s\n",
              within, rounds, back.front(), back[back.size() / 2], back.back());
  EXPECT_EQ(within, rounds);
}

}  // namespace
