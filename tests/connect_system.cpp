// Engines that find each other: test-host processes on loopback, driven and read through their
// engine.sock. Trust is seeded by writing the rows pairing writes, while the hosts are stopped.
// Where the direct road is closed they meet through the test relay.
#include <gtest/gtest.h>

#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iostream>
#include <map>
#include <string>
#include <thread>
#include <vector>

#include "filtered_engines.hpp"
#include "free_port.hpp"
#include "host_engines.hpp"
#include "host_support.hpp"
#include "netns_harness.hpp"
#include "pair_list.hpp"
#include "temp_dir.hpp"
#include "test_relay.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"
#include "weftline_async/timeout.hpp"
#include "weftline_core/db/dbq/meta.hpp"
#include "weftline_core/db/dbq/relays.hpp"
#include "weftline_core/ipc/client.hpp"
#include "weftline_core/ipc/endpoint.hpp"
#include "weftline_core/keystore/os.hpp"
#include "weftline_core/state/state.hpp"
#include "weftline_crypto/identity.hpp"

// The in-process test relay can still hold a connection in its TLS handshake when the
// program exits; that scaffolding's memory is not the engines' (they run as processes of their
// own, where every leak still counts).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:weftline_relay_testing\nleak:libcrypto.so\n";
}

namespace {

using namespace host_engines;

TEST_F(Engines, TwoStartedTogetherSettleOnOneDirectSessionWithoutChurn) {
  auto [a, b] = started_pair();
  // Both dial each other at once; the arbiter leaves one session.
  ASSERT_TRUE(eventually([&] { return both_direct(a, b); }, seconds(15)));
  const auto settled = Clock::now();
  while (Clock::now() < settled + seconds(3)) {
    ASSERT_TRUE(both_direct(a, b));
    std::this_thread::sleep_for(milliseconds(100));
  }
}

TEST_F(Engines, RestartedPeerIsDirectAgainSoonAfterItsReadyLine) {
  auto [a, b] = started_pair();
  ASSERT_TRUE(eventually([&] { return both_direct(a, b); }));

  stop_asking(b);
  start(b);
  const auto ready = Clock::now();
  ASSERT_TRUE(eventually([&] { return both_direct(a, b); }));
  // A second on an idle machine; the margin is for a loaded one.
  EXPECT_LT(Clock::now() - ready, seconds(5));

  // Killed without a goodbye: A's old session is still up when B comes back, long before its
  // 30-s dead-peer limit.
  stop_hard(b);
  const auto killed = Clock::now();
  start(b);
  ASSERT_TRUE(eventually([&] { return both_direct(a, b); }));
  EXPECT_LT(Clock::now() - killed, seconds(30));
}

TEST_F(Engines, OnlyOneSideKnowsTheAddressAndStoresItsSuccess) {
  auto& a = make("alpha");
  auto& b = make("bravo");
  trust(a, b);
  trust(b, a, false);
  start(b);
  start(a);
  ASSERT_TRUE(eventually([&] { return both_direct(a, b); }));
  // The dialing side stored when the address last worked.
  stop_asking(a);
  auto state = open(a);
  auto st = state.db.connection().prepare("SELECT last_success_at FROM peer_addresses WHERE peer_id = ?1");
  ASSERT_TRUE(st);
  ASSERT_TRUE(st->bind(1, std::string_view(b.id)));
  ASSERT_TRUE(st->step().value_or(false));
  EXPECT_GT(st->column_opt_int(0).value_or(std::nullopt).value_or(0), 1'600'000'000'000);
}

// A field of an answer's map.
const weftline_protocol::cbor::Value* field(const weftline_protocol::cbor::Value& v, std::uint64_t key) {
  if (const auto* map = v.as_map())
    for (const auto& e : *map)
      if (e.key == key) return &e.value;
  return nullptr;
}

TEST_F(Engines, PairedThroughTheApiTheyConnectDirectly) {
  auto& a = make("alpha");
  auto& b = make("bravo");
  start(a);
  start(b);
  using weftline_protocol::cbor::Value;
  auto call = [&](Node& n, client::Method m, pipc::MapEntries params) {
    auto r = weftline_async::block_on(rt.executor(), n.api->client.call_with_result(m, std::move(params)));
    EXPECT_TRUE(r) << (r ? "" : r.error().message());
    return r ? std::move(*r) : Value::null();
  };
  const auto invited = call(a, client::Method::PairInvite, {{1, Value::uint(60)}});
  const auto* link = field(invited, 2);
  ASSERT_TRUE(link && link->as_text());
  const auto joined = call(b, client::Method::PairJoin, {{1, Value::text(*link->as_text())}});

  // Each side confirms the pairing it shows once both show the code.
  auto at_sas = [&](Node& n) -> std::optional<Value> {
    auto r = weftline_async::block_on(rt.executor(), n.api->client.call_with_result(client::Method::PairList, {}));
    return r ? test_support::handle_at_sas(*r) : std::nullopt;
  };
  std::optional<Value> ha, hb;
  ASSERT_TRUE(eventually([&] { return (ha = at_sas(a)) && (hb = at_sas(b)); }));
  ASSERT_TRUE(field(invited, 1) && field(joined, 1));
  EXPECT_EQ(*ha->as_bytes(), *field(invited, 1)->as_bytes());
  EXPECT_EQ(*hb->as_bytes(), *field(joined, 1)->as_bytes());
  for (auto [n, h] : {std::pair{&a, &*ha}, std::pair{&b, &*hb}}) {
    auto r = weftline_async::block_on(
        rt.executor(), n->api->client.call(client::Method::PairConfirm, {{1, *h}, {2, Value::boolean(true)}}));
    ASSERT_TRUE(r) << r.error().message();
  }
  ASSERT_TRUE(eventually([&] { return both_direct(a, b); }));
}

class MdnsEngines : public NamespacedEngines {
 protected:
  // Two devices that trust each other without knowing an address, each in its namespace.
  std::pair<Node&, Node&> strangers_by_address(const std::string& dead_peer = "30") {
    auto& a = make("alpha");
    auto& b = make("bravo");
    a.netns = pair_.a;
    b.netns = pair_.b;
    a.mdns = b.mdns = true;
    a.dead_peer = b.dead_peer = dead_peer;
    trust(a, b, false);
    trust(b, a, false);
    start(a);
    start(b);
    return {a, b};
  }

  // The mDNS addresses `at` keeps for `peer`, read while `at` is stopped.
  std::vector<std::string> stored_addresses(const Node& at, const Node& peer) {
    auto state = open(at);
    auto st = state.db.connection().prepare(
        "SELECT address FROM peer_addresses WHERE peer_id = ?1 AND source = 'mdns' ORDER BY address");
    std::vector<std::string> out;
    if (!st || !st->bind(1, std::string_view(peer.id))) return out;
    while (st->step().value_or(false)) out.push_back(st->column_text(0).value_or(""));
    return out;
  }
};

TEST_F(MdnsEngines, TrustedEnginesFindEachOtherAndConnectWithoutStoredAddresses) {
  auto [a, b] = strangers_by_address();
  ASSERT_TRUE(eventually([&] { return both_direct(a, b); }));

  // What A learnt is kept as B's mDNS addresses, on B's port.
  stop_asking(a);
  const auto found = stored_addresses(a, b);
  EXPECT_FALSE(found.empty());
  for (const auto& addr : found) EXPECT_TRUE(addr.ends_with(":" + std::to_string(b.port))) << addr;
}

TEST_F(MdnsEngines, AfterAnAddressChangeTheyReconnectWithinTheDeadPeerLimitAndOneBackoff) {
  auto [a, b] = strangers_by_address("5");
  ASSERT_TRUE(eventually([&] { return both_direct(a, b); }));

  // A's end of the link gets other addresses, its link-local one included (a new hardware
  // address).
  using quillmar_test::netns::sh;
  const std::string in_a = "ip -n " + pair_.a + " ";
  ASSERT_EQ(sh(in_a + "link set veth0 down"), 0);
  const auto changed = Clock::now();
  ASSERT_EQ(sh(in_a + "addr flush dev veth0"), 0);
  ASSERT_EQ(sh(in_a + "link set veth0 address 02:00:00:00:0a:11"), 0);
  ASSERT_EQ(sh(in_a + "addr add 192.0.2.11/24 dev veth0"), 0);
  ASSERT_EQ(sh(in_a + "addr add 2001:db8::11/64 dev veth0 nodad"), 0);
  ASSERT_EQ(sh(in_a + "link set veth0 up"), 0);

  // B learns the new addresses by mDNS; whether the old session dies or moves, they are
  // direct again within five seconds of dead peer and one back-off (the rest is margin for a
  // loaded machine).
  std::this_thread::sleep_for(seconds(1));
  ASSERT_TRUE(eventually([&] { return both_direct(a, b); }));
  EXPECT_LT(Clock::now() - changed, seconds(5) + kBackoffCap + seconds(8));
  // Its second announcement comes a second after the first.
  std::this_thread::sleep_for(seconds(2));
  stop_asking(b);
  const auto known = stored_addresses(b, a);
  EXPECT_TRUE(std::ranges::any_of(known, [&](const std::string& s) {
    return s == "192.0.2.11:" + std::to_string(a.port) || s == "[2001:db8::11]:" + std::to_string(a.port);
  })) << known.size();
}

// Hosts that can use the test relay running in this process, each with a token it issued.
class RelayedEngines : public Engines {
 protected:
  void SetUp() override {
    relay_ = weftline_relay_testing::TestRelay::start(rt.executor());
    root_ = tmp.path() / "relay-ca.der";
    std::ofstream out(root_, std::ios::binary);
    out.write(reinterpret_cast<const char*>(relay_->ca().der().data()),
              static_cast<std::streamsize>(relay_->ca().der().size()));
  }
  // The hosts go before the relay they use.
  void TearDown() override {
    for (auto& n : nodes) stop_hard(*n);
    relay_.reset();
  }

  Node& make_relayed(std::string name) {
    auto& n = make(std::move(name));
    n.relay_root = root_;
    return n;
  }
  // The relay configured with a token it issued, while the host is stopped: a dial task with
  // nothing to try waits a minute, and a relay added later does not wake it.
  void use_relay(const Node& n) {
    auto state = open(n);
    const auto token = relay_->issue_token();
    ASSERT_TRUE(weftline_core::db::dbq::relay_add(state.db, relay_->url(), token, std::nullopt, 1));
  }

  std::unique_ptr<weftline_relay_testing::TestRelay> relay_;
  std::filesystem::path root_;
};

TEST_F(RelayedEngines, WithTheStoredAddressesUnreachableTheyMeetThroughTheRelay) {
  auto& a = make_relayed("alpha");
  auto& b = make_relayed("bravo");
  // Each keeps an address for the other where nobody listens.
  const auto nowhere = test_ports::free_udp_port();
  trust(a, b, true, nowhere);
  trust(b, a, true, nowhere);
  use_relay(a);
  use_relay(b);
  start(a);
  start(b);
  // A direct attempt may take its whole 10 s before the relay is tried.
  ASSERT_TRUE(eventually([&] { return linked(a, b, pipc::LinkState::Relay) && connected(a) == 1 && connected(b) == 1; },
                         seconds(90)));
}

TEST_F(RelayedEngines, ThreeEnginesWhereOneReachesOnlyTheRelay) {
  auto& a = make_relayed("alpha");
  auto& b = make_relayed("bravo");
  auto& c = make_relayed("charlie");
  // A and B share a link; C has no address for them, nor they for C.
  trust(a, b);
  trust(b, a);
  for (Node* x : {&a, &b}) {
    trust(*x, c, false);
    trust(c, *x, false);
  }
  for (Node* x : {&a, &b, &c}) use_relay(*x);
  for (Node* x : {&a, &b, &c}) start(*x);
  const auto settled = [&] {
    return linked(a, b, pipc::LinkState::Direct) && linked(a, c, pipc::LinkState::Relay) &&
           linked(b, c, pipc::LinkState::Relay) && connected(a) == 2 && connected(b) == 2 && connected(c) == 2;
  };
  ASSERT_TRUE(eventually(settled, seconds(90)));
  // And it stays so: no session is replaced or lost.
  const auto since = Clock::now();
  while (Clock::now() < since + seconds(3)) {
    ASSERT_TRUE(settled());
    std::this_thread::sleep_for(milliseconds(100));
  }
}

// The namespace has no route beyond its own network: the kernel refuses every datagram to the
// stored addresses, so a dial pass spends nothing on them and the relay is tried at once (the
// direct attempt's 10-s limit used to come first, in every pass after a relay outage too).
TEST_F(FilteredEngines, WithNoRouteToTheStoredAddressesTheRelayIsTriedAtOnce) {
  auto pair = relayed_pair([this](Node& x, Node& y) {
    for (Node* n : {&x, &y}) stored_addresses_without_route(*n);
  });
  ASSERT_FALSE(HasFatalFailure());
  Node& a = pair.first;
  Node& b = pair.second;
  const auto provisioned = Clock::now();
  ASSERT_TRUE(eventually([&] { return linked(a, b, pipc::LinkState::Relay) && connected(a) == 1; }, seconds(60)));
  const auto took = std::chrono::duration_cast<milliseconds>(Clock::now() - provisioned);
  std::printf("met through the relay %lld ms after both were provisioned\n", static_cast<long long>(took.count()));
  EXPECT_LT(took, seconds(8));
}

TEST_F(FilteredEngines, BlockedTheyMeetThroughTheRelayWhichStaysUntilItEndsThenTheyAreDirect) {
  auto pair = relayed_pair([this](Node& x, Node& y) { block({x.port, y.port}); });
  ASSERT_FALSE(HasFatalFailure());
  Node& a = pair.first;
  Node& b = pair.second;
  ASSERT_TRUE(eventually([&] { return linked(a, b, pipc::LinkState::Relay) && connected(a) == 1; }, seconds(90)));

  // The direct road opens; the live relayed session is not replaced.
  unblock();
  const auto opened = Clock::now();
  while (Clock::now() < opened + seconds(4)) {
    ASSERT_TRUE(linked(a, b, pipc::LinkState::Relay));
    std::this_thread::sleep_for(milliseconds(100));
  }

  // The relay goes, and with it the session; the next one is direct.
  stop_relay();
  ASSERT_TRUE(eventually([&] { return both_direct(a, b); }, seconds(60)));
}

}  // namespace
