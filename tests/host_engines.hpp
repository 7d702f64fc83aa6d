// Test hosts as processes of a test: devices made on disk, trusting each other as a finished
// pairing leaves them (rows written while the hosts are stopped), started on loopback or in a
// network namespace, and driven and read through their engine.sock.
#pragma once

#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <filesystem>
#include <functional>
#include <iostream>
#include <map>
#include <memory>
#include <optional>
#include <span>
#include <string>
#include <thread>
#include <vector>

#include "free_port.hpp"
#include "host_support.hpp"
#include "temp_dir.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"
#include "weftline_async/timeout.hpp"
#include "weftline_core/db/dbq/meta.hpp"
#include "weftline_core/ipc/client.hpp"
#include "weftline_core/ipc/endpoint.hpp"
#include "weftline_core/keystore/os.hpp"
#include "weftline_core/state/state.hpp"
#include "weftline_crypto/identity.hpp"

namespace host_engines {

namespace asio = boost::asio;
namespace client = weftline_core::ipc::client;
namespace pipc = weftline_protocol::ipc;
using std::chrono::milliseconds;
using std::chrono::seconds;
using Clock = std::chrono::steady_clock;

inline std::string hex(std::span<const std::uint8_t> bytes) {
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
  // The address it listens on without discovery, and that peers store for it.
  std::string host = "127.0.0.1";
  // The test relay's CA, trusted besides the built-in roots.
  std::optional<std::filesystem::path> relay_root;
  std::string dead_peer = "30";
  // More arguments for the host, and a program it runs under (strace, say).
  std::vector<std::string> extra;
  std::vector<std::string> wrapper;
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
    auto store = weftline_core::keystore::os::select(true, n.dir);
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
      auto own = weftline_core::db::dbq::own_discovery_secret(theirs.db);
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
             "', '" + peer.host + ":" + std::to_string(port != 0 ? port : peer.port) + "', 'pairing');";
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
      args.insert(args.end(), {"--no-discovery", "--listen", n.host + ":" + std::to_string(n.port)});
    } else {
      args.insert(args.end(), {"--listen", "0.0.0.0:" + std::to_string(n.port)});
    }
    if (n.relay_root) args.insert(args.end(), {"--extra-root", n.relay_root->string()});
    args.insert(args.end(), n.extra.begin(), n.extra.end());
    n.child = host_support::spawn(host_program.c_str(), args, n.netns, n.wrapper);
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
      // A wrapper (strace) killed in its place would leave the host running, detached from it:
      // the host itself is killed, and the wrapper ends once it has reaped it.
      const pid_t host = n.wrapper.empty() ? n.child.pid : host_support::first_child(n.child.pid);
      ::kill(host > 0 ? host : n.child.pid, SIGKILL);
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

  // The test host's program; a harness may run an optimised build of it instead.
  std::string host_program = ENGINE_HOST_PATH;
  weftline_core::test_support::TempDir tmp;
  weftline_async::Runtime rt{weftline_async::Runtime::Options{2, 1}};
  std::shared_ptr<weftline_async::SystemClock> clock = std::make_shared<weftline_async::SystemClock>(rt.executor());
  std::vector<std::unique_ptr<Node>> nodes;
  // One relay rendezvous key per pair of devices, as pairing leaves both with.
  std::map<std::pair<std::string, std::string>, std::vector<std::uint8_t>> rendezvous_keys;
};

}  // namespace host_engines
