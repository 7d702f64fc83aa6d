// Engines that find each other: test-host processes on loopback, driven and read through their
// engine.sock. Trust is seeded by writing the rows pairing writes, while the hosts are stopped.
#include <gtest/gtest.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "free_port.hpp"
#include "host_support.hpp"
#include "temp_dir.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"
#include "weftline_core/ipc/client.hpp"
#include "weftline_core/ipc/endpoint.hpp"
#include "weftline_core/keystore_os.hpp"
#include "weftline_core/state.hpp"
#include "weftline_crypto/identity.hpp"

namespace {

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
  host_support::Child child;
  std::optional<client::Client::Attached> api;
};

class Engines : public ::testing::Test {
 protected:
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

  // `at` trusts `peer` as a finished pairing leaves it, with the peer's link address.
  void trust(const Node& at, const Node& peer, bool with_address = true) {
    auto state = open(at);
    std::string sql = "INSERT INTO peers(peer_id, static_public, display_name, status, paired_at) VALUES ('" +
                      peer.id + "', x'" + hex(peer.key) + "', '" + peer.name + "', 'trusted', 1);";
    if (with_address)
      sql += "INSERT INTO peer_addresses(peer_id, address, source) VALUES ('" + peer.id + "', '127.0.0.1:" +
             std::to_string(peer.port) + "', 'pairing');";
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
    // As a daemon: engine.stop ends it.
    n.child = host_support::spawn_host({n.dir.string(), "--no-discovery", "--listen",
                                        "127.0.0.1:" + std::to_string(n.port), "--keepalive", "1", "--dead-peer",
                                        "30", "--backoff-cap", "2"});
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
      host_support::wait_exit(n.child);
    }
    n.child = {};
  }
  void stop_asking(Node& n) {
    (void)weftline_async::block_on(rt.executor(), n.api->client.call(client::Method::EngineStop, {}));
    n.api.reset();
    // Read to the end: a host that dialed may still be closing client endpoints when it exits,
    // which the leak checker of a sanitizer build reports on standard error.
    (void)host_support::read_all(n.child.err);
    (void)host_support::wait_exit(n.child);
    n.child = {};
  }

  std::uint32_t connected(Node& n) {
    auto s = weftline_async::block_on(rt.executor(), n.api->client.status());
    return s ? s->connected_peers : 0;
  }
  // The link state `at` shows for `peer`.
  std::optional<pipc::LinkState> link(Node& at, const Node& peer) {
    auto r = weftline_async::block_on(rt.executor(), at.api->client.call(client::Method::PeerList, {}));
    if (!r || !*r) return std::nullopt;
    const auto* map = (**r).as_map();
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

}  // namespace
