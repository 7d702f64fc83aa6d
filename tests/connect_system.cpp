// Engines that find each other: test-host processes on loopback, driven and read through their
// engine.sock. Trust is seeded by writing the rows pairing writes, while the hosts are stopped.
// Where the direct road is closed they meet through the test relay.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include "free_port.hpp"
#include "host_support.hpp"
#include "pair_list.hpp"
#include "netns_harness.hpp"
#include "temp_dir.hpp"
#include "test_relay.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"
#include "weftline_async/timeout.hpp"
#include "weftline_core/engine/dbq/meta.hpp"
#include "weftline_core/engine/dbq/relays.hpp"
#include "weftline_core/ipc/client.hpp"
#include "weftline_core/ipc/endpoint.hpp"
#include "weftline_core/keystore_os.hpp"
#include "weftline_core/state.hpp"
#include "weftline_crypto/identity.hpp"

// The in-process test relay can still hold a connection in its TLS handshake when the
// program exits; that scaffolding's memory is not the engines' (they run as processes of their
// own, where every leak still counts).
extern "C" const char* __lsan_default_suppressions() {
  return "leak:weftline_relay_testing\nleak:libcrypto.so\n";
}

namespace {

namespace asio = boost::asio;
namespace client = weftline_core::ipc::client;
namespace pipc = weftline_protocol::ipc;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

std::string hex(std::span<const std::uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  for (auto b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 15];
  }
  return out;
}

struct Node {
  std::string name;
  std::filesystem::path dir;
  std::string id;
  std::array<std::uint8_t, 32> key{};
  std::uint16_t port = 0;
  // The network namespace it runs in; none for loopback. With `mdns` it listens on every
  // address there and runs discovery.
  std::string netns;
  bool mdns = false;
  // The test relay's CA, trusted besides the built-in roots.
  std::optional<std::filesystem::path> relay_root;
  std::string dead_peer = "30";
  host_support::Child child;
  std::optional<client::Client::Attached> api;
};

class Engines : public ::testing::Test {
 protected:
  static constexpr seconds kBackoffCap{2};

  ~Engines() override {
    for (auto& n : nodes) stop_hard(*n);
  }

  // Makes the device (its keys and state.db) without running it.
  Node& make(std::string name) {
    auto n = std::make_unique<Node>();
    n->name = std::move(name);
    n->dir = tmp.path() / n->name;
    n->port = test_ports::free_udp_port();
    auto opened = open(*n);
    n->id = weftline_crypto::identity::peer_id(opened.identity.public_key());
    const auto pub = opened.identity.public_key();
    std::copy(pub.begin(), pub.end(), n->key.begin());
    nodes.push_back(std::move(n));
    return *nodes.back();
  }

  weftline_core::state::LocalState open(const Node& n) {
    auto store = weftline_core::keystore_os::select(true, n.dir);
    EXPECT_TRUE(store);
    auto opened = weftline_core::state::LocalState::open_stepped(n.dir, **store);
    if (!opened) throw std::runtime_error(opened.error().error.message());
    return std::move(*opened);
  }

  // `at` trusts `peer` as a finished pairing leaves it: the peer's key, its discovery secret, the
  // pair's relay rendezvous key and, unless told otherwise, its link address (on `port` when
  // given, else the peer's own).
  void trust(const Node& at, const Node& peer, bool with_address = true, std::uint16_t port = 0) {
    std::vector<std::uint8_t> secret, rendezvous;
    {
      auto theirs = open(peer);
      auto own = weftline_core::engine::dbq::own_discovery_secret(theirs.db);
      ASSERT_TRUE(own);
      auto state = open(at);
      auto sealed = state.db.seal("peers", "discovery_secret_enc", peer.id, own->bytes());
      ASSERT_TRUE(sealed);
      secret = std::move(*sealed);
      auto& key = rendezvous_keys[std::minmax(at.id, peer.id)];
      if (key.empty()) {
        key.resize(32);
        ASSERT_EQ(::getentropy(key.data(), key.size()), 0);
      }
      auto sealed_key = state.db.seal("peers", "relay_rendezvous_key_enc", peer.id, key);
      ASSERT_TRUE(sealed_key);
      rendezvous = std::move(*sealed_key);
    }
    auto state = open(at);
    std::string sql =
        "INSERT INTO peers(peer_id, static_public, display_name, status, paired_at, discovery_secret_enc, "
        "relay_rendezvous_key_enc) VALUES ('" +
        peer.id + "', x'" + hex(peer.key) + "', '" + peer.name + "', 'trusted', 1, x'" + hex(secret) + "', x'" +
        hex(rendezvous) + "');";
    if (with_address)
      sql += "INSERT INTO peer_addresses(peer_id, address, source) VALUES ('" + peer.id +
             "', '127.0.0.1:" + std::to_string(port != 0 ? port : peer.port) + "', 'pairing');";
    auto done = state.db.connection().execute_batch(sql);
    ASSERT_TRUE(done);
  }

  // Two devices that trust each other and know each other's address, both running.
  std::pair<Node&, Node&> started_pair() {
    auto& a = make("alpha");
    auto& b = make("bravo");
    trust(a, b);
    trust(b, a);
    start(a);
    start(b);
    return {a, b};
  }

  void start(Node& n) {
    // As a daemon: engine.stop ends it. On loopback without discovery; in a namespace on every
    // address there, found by mDNS.
    const std::string cap = std::to_string(kBackoffCap.count());
    std::vector<std::string> args{n.dir.string(), "--keepalive", "1", "--dead-peer", n.dead_peer, "--backoff-cap", cap};
    if (!n.mdns) {
      args.insert(args.end(), {"--no-discovery", "--listen", "127.0.0.1:" + std::to_string(n.port)});
    } else {
      args.insert(args.end(), {"--listen", "0.0.0.0:" + std::to_string(n.port)});
    }
    if (n.relay_root) args.insert(args.end(), {"--extra-root", n.relay_root->string()});
    n.child = host_support::spawn_host(args, n.netns);
    const auto ready = host_support::ready_line(n.child);
    ASSERT_TRUE(ready.starts_with("ready ")) << host_support::read_all(n.child.err);
    auto stream = weftline_core::ipc::endpoint::unix::connect((n.dir / "engine.sock").string(), rt.executor());
    ASSERT_TRUE(stream);
    auto attached = client::Client::attach(std::move(*stream), clock);
    ASSERT_TRUE(attached);
    n.api.emplace(std::move(*attached));
    ASSERT_TRUE(weftline_async::block_on(rt.executor(), n.api->client.hello()));
  }
  void stop_hard(Node& n) {
    n.api.reset();
    if (n.child.pid > 0 && n.child.out) {
      ::kill(n.child.pid, SIGKILL);
      // What the host logged, when the test failed.
      if (HasFailure()) std::cerr << n.name << ":\n" << host_support::read_all(n.child.err);
      host_support::wait_exit(n.child);
    }
    n.child = {};
  }
  void stop_asking(Node& n) {
    (void)ask(n, n.api->client.call(client::Method::EngineStop, {}));
    n.api.reset();
    // Read to the end: a child blocked writing to a full pipe would never exit.
    std::string text;
    if (!host_support::exits_within(n.child, seconds(60), text))
      ADD_FAILURE() << n.name << " did not end within 60 s of engine.stop:\n" << text;
    n.child = {};
  }

  // An engine's answer, failing the test when none comes within 30 s.
  template <class T>
  std::optional<T> ask(const Node& n, asio::awaitable<T> question) {
    auto r = weftline_async::block_on(rt.executor(), weftline_async::timeout(*clock, seconds(30), std::move(question)));
    if (!r) {
      ADD_FAILURE() << n.name << " did not answer within 30 s";
      return std::nullopt;
    }
    return std::move(*r);
  }
  std::uint32_t connected(Node& n) {
    auto s = ask(n, n.api->client.status());
    return s && *s ? (*s)->connected_peers : 0;
  }
  // The link state `at` shows for `peer`.
  std::optional<pipc::LinkState> link(Node& at, const Node& peer) {
    auto r = ask(at, at.api->client.call(client::Method::PeerList, {}));
    if (!r || !*r || !**r) return std::nullopt;
    const auto* map = (***r).as_map();
    if (!map) return std::nullopt;
    for (const auto& entry : *map) {
      const auto* list = entry.value.as_array();
      if (entry.key != 1 || !list) continue;
      for (const auto& v : *list) {
        auto info = pipc::PeerInfo::from_value(v, 1);
        if (info && info->peer_id.text == peer.id) return info->link;
      }
    }
    return std::nullopt;
  }
  bool both_direct(Node& a, Node& b) {
    return link(a, b) == pipc::LinkState::Direct && link(b, a) == pipc::LinkState::Direct && connected(a) == 1 &&
           connected(b) == 1;
  }
  // Each shows the other linked `how`.
  bool linked(Node& a, Node& b, pipc::LinkState how) { return link(a, b) == how && link(b, a) == how; }

  static bool eventually(const std::function<bool()>& f, milliseconds limit = seconds(30)) {
    const auto until = Clock::now() + limit;
    while (Clock::now() < until) {
      if (f()) return true;
      std::this_thread::sleep_for(milliseconds(20));
    }
    return f();
  }

  weftline_core::test_support::TempDir tmp;
  weftline_async::Runtime rt{weftline_async::Runtime::Options{2, 1}};
  std::shared_ptr<weftline_async::SystemClock> clock = std::make_shared<weftline_async::SystemClock>(rt.executor());
  std::vector<std::unique_ptr<Node>> nodes;
  // One relay rendezvous key per pair of devices, as pairing leaves both with.
  std::map<std::pair<std::string, std::string>, std::vector<std::uint8_t>> rendezvous_keys;
};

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

// Hosts in network namespaces the test makes (two, joined by a veth pair).
class NamespacedEngines : public Engines {
 protected:
  void SetUp() override {
    if (::geteuid() != 0) GTEST_SKIP() << "needs root to make network namespaces";
    if (auto why = pair_.make()) {
      if (*why == "ip netns add failed") GTEST_SKIP() << *why;
      FAIL() << *why;
    }
  }
  // The hosts go before their namespaces.
  void TearDown() override {
    for (auto& n : nodes) stop_hard(*n);
  }

  quillmar_test::netns::Pair pair_;
};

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
    ASSERT_TRUE(weftline_core::engine::dbq::relay_add(state.db, relay_->url(), token, std::nullopt, 1));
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

// Hosts and the test relay in one namespace, where a rule can close the direct road: UDP to a
// host's port goes nowhere while the relay's TCP goes on.
class FilteredEngines : public NamespacedEngines {
 protected:
  void TearDown() override {
    NamespacedEngines::TearDown();
    stop_relay();
  }

  // The relay program in the namespace, trusted by the hosts made after it.
  void start_relay() {
    const auto der = tmp.path() / "relay-ca.der";
    relay_ = host_support::spawn(QUILLMAR_TEST_RELAY,
                                 {"--ca-der", der.string(), "--ca-pem", (tmp.path() / "relay-ca.pem").string()},
                                 pair_.a);
    char line[256] = {};
    ASSERT_NE(std::fgets(line, sizeof line, relay_.out), nullptr) << host_support::read_all(relay_.err);
    url_ = line;
    while (!url_.empty() && (url_.back() == '\n' || url_.back() == '\r')) url_.pop_back();
    ASSERT_TRUE(url_.starts_with("wss://")) << url_;
    root_ = der;
  }
  // Killed: the relay program does not end on SIGTERM while connections are open, and a killed
  // process closes them all the same.
  void stop_relay() {
    if (relay_.pid > 0 && relay_.out) {
      ::kill(relay_.pid, SIGKILL);
      host_support::wait_exit(relay_);
    }
    relay_ = {};
  }

  Node& make_filtered(std::string name) {
    auto& n = make(std::move(name));
    n.netns = pair_.a;
    n.relay_root = root_;
    n.dead_peer = "5";
    return n;
  }

  // The relay's token service registers the host and the listener starts with that token.
  void provision(Node& n) {
    using weftline_protocol::cbor::Value;
    auto r = weftline_async::block_on(
        rt.executor(), n.api->client.call_with_result(client::Method::RelayProvision, {{1, Value::text(url_)}}));
    ASSERT_TRUE(r) << r.error().message();
    auto result = pipc::RelayProvisionResult::from_value(std::move(*r));
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome, pipc::ProvisionOutcome::Registered);
  }

  // Rules in front of the local table that drop UDP to these ports.
  void block(std::initializer_list<std::uint16_t> ports) {
    using quillmar_test::netns::sh;
    const std::string in = "ip -n " + pair_.a + " rule ";
    ASSERT_EQ(sh(in + "add pref 100 table local"), 0);
    ASSERT_EQ(sh(in + "del pref 0"), 0);
    for (auto p : ports) ASSERT_EQ(sh(in + "add pref 10 ipproto udp dport " + std::to_string(p) + " blackhole"), 0);
  }
  void unblock() {
    using quillmar_test::netns::sh;
    while (sh("ip -n " + pair_.a + " rule del pref 10") == 0) {
    }
  }

  host_support::Child relay_;
  std::string url_;
  std::filesystem::path root_;
};

TEST_F(FilteredEngines, BlockedTheyMeetThroughTheRelayWhichStaysUntilItEndsThenTheyAreDirect) {
  start_relay();
  auto& a = make_filtered("alpha");
  auto& b = make_filtered("bravo");
  trust(a, b);
  trust(b, a);
  block({a.port, b.port});
  start(a);
  start(b);
  provision(a);
  provision(b);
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
