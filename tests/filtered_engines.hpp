// Test hosts in network namespaces a test makes, and the test relay's program run beside two of
// them in one namespace where rules can close a road: shared by the connect system tests and the
// relay outage benchmark.
#pragma once

#include <signal.h>
#include <unistd.h>

#include <cstdio>
#include <filesystem>
#include <functional>
#include <initializer_list>
#include <string>
#include <utility>

#include "host_engines.hpp"
#include "host_support.hpp"
#include "netns_harness.hpp"
#include "weftline_async/task.hpp"
#include "weftline_core/ipc/client.hpp"

namespace host_engines {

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
    relay_ = host_support::spawn(
        QUILLMAR_TEST_RELAY, {"--ca-der", der.string(), "--ca-pem", (tmp.path() / "relay-ca.pem").string()}, pair_.a);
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

  // The addresses `n` keeps for its peers moved to 203.0.113.1 (a documentation network), to
  // which the namespace has no route: the kernel refuses every datagram to them. Run while `n` is
  // stopped.
  void stored_addresses_without_route(const Node& n) {
    auto state = open(n);
    ASSERT_TRUE(
        state.db.connection().execute_batch("UPDATE peer_addresses SET address = '203.0.113.1:' || "
                                            "substr(address, instr(address, ':') + 1)"));
  }

  // The relay and two hosts that trust each other, both started and provisioned; `before_start`
  // runs on them first.
  std::pair<Node&, Node&> relayed_pair(const std::function<void(Node&, Node&)>& before_start) {
    start_relay();
    auto& a = make_filtered("alpha");
    auto& b = make_filtered("bravo");
    trust(a, b);
    trust(b, a);
    before_start(a, b);
    start(a);
    start(b);
    provision(a);
    provision(b);
    return {a, b};
  }

  // Rules in front of the local table that drop UDP to these ports.
  void block(std::initializer_list<std::uint16_t> ports) {
    using quillmar_test::netns::sh;
    rules_before_local();
    const std::string in = "ip -n " + pair_.a + " rule ";
    for (auto p : ports) ASSERT_EQ(sh(in + "add pref 10 ipproto udp dport " + std::to_string(p) + " blackhole"), 0);
  }
  // The local table moved behind pref 10, where the blocking rules go, once.
  void rules_before_local() {
    using quillmar_test::netns::sh;
    if (local_moved_) return;
    const std::string in = "ip -n " + pair_.a + " rule ";
    ASSERT_EQ(sh(in + "add pref 100 table local"), 0);
    ASSERT_EQ(sh(in + "del pref 0"), 0);
    local_moved_ = true;
  }
  void unblock() {
    using quillmar_test::netns::sh;
    while (sh("ip -n " + pair_.a + " rule del pref 10") == 0) {
    }
  }

  host_support::Child relay_;
  std::string url_;
  std::filesystem::path root_;
  bool local_moved_ = false;
};

}  // namespace host_engines
