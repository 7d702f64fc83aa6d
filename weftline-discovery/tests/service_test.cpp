#include <gtest/gtest.h>

#include <atomic>
#include <functional>
#include <mutex>
#include <thread>

#include "weftline_async/runtime.hpp"
#include "support.hpp"
#include "weftline_crypto/derive.hpp"
#include "weftline_discovery/service.hpp"
#include "weftline_protocol/secret.hpp"

namespace {

using namespace weftline_discovery;
using test::secret_of;
using test::tag;
using namespace std::chrono_literals;
using boost::asio::ip::make_address;
using service::Discovery;
using service::DiscoveryEvent;
using service::Gone;
using service::Seen;

// What the fake backend saw, shared with the test thread.
struct BackendLog {
  std::mutex mu;
  std::vector<std::string> calls;  // "publish <instance> <tag> <port>" or "withdraw"
  bool refuse = false;

  std::vector<std::string> snapshot() {
    std::lock_guard lock(mu);
    return calls;
  }
};

class FakeBackend final : public backend::MdnsBackend {
 public:
  explicit FakeBackend(std::shared_ptr<BackendLog> log) : log_(std::move(log)) {}
  std::expected<void, error::DiscoveryError> publish(const record::LocalRecord& r) override {
    std::lock_guard lock(log_->mu);
    if (log_->refuse) return std::unexpected(error::DiscoveryError::backend("refused"));
    log_->calls.push_back("publish " + r.instance + " " + r.tag + " " + std::to_string(r.port));
    return {};
  }
  std::expected<void, error::DiscoveryError> withdraw() override {
    std::lock_guard lock(log_->mu);
    log_->calls.push_back("withdraw");
    return {};
  }

 private:
  std::shared_ptr<BackendLog> log_;
};

struct Wall final : service::Clock {
  std::atomic<std::uint64_t> secs{0};
  std::uint64_t now_secs() const override { return secs.load(); }
};

bool eventually(const std::function<bool()>& pred) {
  for (int i = 0; i < 5000; ++i) {
    if (pred()) return true;
    std::this_thread::sleep_for(1ms);
  }
  return pred();
}

constexpr std::uint64_t kHour = 500000;

class ServiceTest : public ::testing::Test {
 protected:
  weftline_async::Runtime rt{weftline_async::Runtime::Options{.workers = 2, .blocking_threads = 1}};
  std::shared_ptr<BackendLog> log = std::make_shared<BackendLog>();
  std::shared_ptr<Wall> wall = std::make_shared<Wall>();
  std::shared_ptr<weftline_async::VirtualClock> clock = std::make_shared<weftline_async::VirtualClock>();
  std::optional<weftline_async::Sender<record::BrowseEvent>> browse;
  std::shared_ptr<Discovery> d;
  std::optional<weftline_async::Receiver<DiscoveryEvent>> events;

  // Peers "alice" (secret 1) and "bob" (secret 2); this device's own secret is 9.
  std::expected<void, error::DiscoveryError> start(std::uint64_t now = kHour * 3600 + 100) {
    wall->secs = now;
    auto [tx, rx] = weftline_async::channel<record::BrowseEvent>(64);
    browse = std::move(tx);
    std::vector<matcher::PeerSecret> peers;
    peers.push_back({"alice", secret_of(1)});
    peers.push_back({"bob", secret_of(2)});
    auto r = Discovery::start(rt.executor(), std::make_unique<FakeBackend>(log), std::move(rx), 4433, secret_of(9),
                              peers, Discovery::Options{wall, clock});
    if (!r) return std::unexpected(r.error());
    d = std::move(r->first);
    events = std::move(r->second);
    return {};
  }

  void resolve(const std::string& instance, const std::string& t, std::vector<const char*> addrs = {"192.0.2.2"}) {
    record::Resolved r{instance, {{"v", "1"}, {"t", t}}, {}, 4433};
    for (const char* a : addrs) r.addrs.push_back(make_address(a));
    ASSERT_TRUE(browse->try_send(std::move(r)));
  }
  void remove(const std::string& instance) { ASSERT_TRUE(browse->try_send(record::Removed{instance})); }

  std::optional<DiscoveryEvent> next_event() {
    std::optional<DiscoveryEvent> out;
    eventually([&] {
      auto r = events->try_recv();
      if (r) out = std::move(*r);
      return out.has_value();
    });
    return out;
  }
  // Nothing queued once a marker resolution (an instance of bob) has come through.
  void expect_no_event_before_marker() {
    resolve("marker", tag(2, kHour));
    auto e = next_event();
    ASSERT_TRUE(e);
    EXPECT_EQ(std::get<Seen>(*e).peer, "bob") << "an unexpected event came first";
  }
  std::vector<std::string> publishes() {
    std::vector<std::string> out;
    for (auto& c : log->snapshot()) {
      if (c.starts_with("publish")) out.push_back(c);
    }
    return out;
  }
  template <class T>
  T run(boost::asio::awaitable<T> a) {
    return weftline_async::block_on(rt.executor(), std::move(a));
  }
};

TEST_F(ServiceTest, PublishesAtStartAndRefusalIsTheBackendsError) {
  ASSERT_TRUE(start());
  auto p = publishes();
  ASSERT_EQ(p.size(), 1u);
  EXPECT_TRUE(p[0].ends_with(" " + tag(9, kHour) + " 4433")) << p[0];

  log->refuse = true;
  auto r = start();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "mDNS backend: refused");
  EXPECT_TRUE(browse->is_closed());  // nothing runs: the browse receiver is gone
}

TEST_F(ServiceTest, NeedsTheRunTime) {
  auto [tx, rx] = weftline_async::channel<record::BrowseEvent>(1);
  auto r = Discovery::start({}, std::make_unique<FakeBackend>(log), std::move(rx), 4433, secret_of(9), {});
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().display(), "mDNS backend: no async runtime found");
  EXPECT_TRUE(log->snapshot().empty());
}

TEST_F(ServiceTest, RandomnessFailureAtStart) {
  weftline_protocol::secret::set_entropy_source_for_testing([](std::span<std::uint8_t>) { return false; });
  auto r = start();
  weftline_protocol::secret::set_entropy_source_for_testing(nullptr);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error(), error::DiscoveryError::randomness());
  EXPECT_TRUE(log->snapshot().empty());
}

TEST_F(ServiceTest, TimerRepublishesWhenTheHourTurns) {
  // 30 s before the hour the timer runs exactly to it.
  ASSERT_TRUE(start(kHour * 3600 + 3570));
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(29s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(publishes().size(), 1u);
  wall->secs = (kHour + 1) * 3600;
  clock->advance(1s);
  ASSERT_TRUE(eventually([&] { return publishes().size() == 2; }));
  EXPECT_TRUE(publishes()[1].ends_with(" " + tag(9, kHour + 1) + " 4433"));
  // At the start of an hour the timer runs 60 s and, within the hour, publishes nothing.
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  clock->advance(59s);
  wall->secs = (kHour + 1) * 3600 + 60;
  clock->advance(1s);
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(publishes().size(), 2u);
}

TEST_F(ServiceTest, FailedPublicationIsRepeatedNextCycle) {
  ASSERT_TRUE(start(kHour * 3600 + 3540));
  log->refuse = true;
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  wall->secs = (kHour + 1) * 3600 + 5;
  clock->advance(60s);  // 3540 sleeps the full minute
  ASSERT_TRUE(clock->wait_for_sleepers(1));
  EXPECT_EQ(publishes().size(), 1u);
  log->refuse = false;
  clock->advance(60s);
  ASSERT_TRUE(eventually([&] { return publishes().size() == 2; }));
}

TEST_F(ServiceTest, SeenGoneAndInstances) {
  ASSERT_TRUE(start());
  // The own announcement reported back gives nothing.
  const std::string own = publishes()[0].substr(8, 16);
  resolve(own, tag(9, kHour));
  // A tag of the previous and of the next hour still counts; link-local goes, order is kept.
  resolve("a1", tag(1, kHour - 1), {"2001:db8::1", "fe80::1", "192.0.2.1"});
  auto e = next_event();
  ASSERT_TRUE(e);
  const Seen want{"alice",
                  {{make_address("192.0.2.1"), 4433}, {make_address("2001:db8::1"), 4433}}};
  EXPECT_EQ(std::get<Seen>(*e), want);
  resolve("a2", tag(1, kHour + 1));
  EXPECT_EQ(std::get<Seen>(*next_event()).peer, "alice");
  // A resolution that changes nothing still reports.
  resolve("a2", tag(1, kHour + 1));
  EXPECT_EQ(std::get<Seen>(*next_event()).peer, "alice");
  // Two hours away, a stranger's tag, a malformed one: nothing (a2 was never forgotten).
  resolve("x1", tag(1, kHour + 2));
  resolve("x2", tag(3, kHour));
  resolve("x3", "ABCDEFGHIJKLMN27");
  // One of alice's two instances goes: nothing; the second: Gone.
  remove("a1");
  expect_no_event_before_marker();
  remove("a2");
  EXPECT_EQ(std::get<Gone>(*next_event()).peer, "alice");
  // An instance that turns from alice's tag to bob's: Gone for alice, then Seen for bob.
  resolve("c", tag(1, kHour));
  EXPECT_EQ(std::get<Seen>(*next_event()).peer, "alice");
  resolve("c", tag(2, kHour));
  EXPECT_EQ(std::get<Gone>(*next_event()).peer, "alice");
  EXPECT_EQ(std::get<Seen>(*next_event()).peer, "bob");
  // Malformed now: the instance is forgotten (bob keeps "marker").
  resolve("c", "short");
  expect_no_event_before_marker();
  remove("marker");
  EXPECT_EQ(std::get<Gone>(*next_event()).peer, "bob");
}

TEST_F(ServiceTest, SetPeersForgetsDroppedPeersOnce) {
  ASSERT_TRUE(start());
  resolve("a1", tag(1, kHour));
  resolve("a2", tag(1, kHour));
  resolve("b1", tag(2, kHour));
  for (int i = 0; i < 3; ++i) ASSERT_TRUE(next_event());
  std::vector<matcher::PeerSecret> peers;
  peers.push_back({"bob", secret_of(2)});
  ASSERT_TRUE(run(d->set_peers(peers)));
  EXPECT_EQ(std::get<Gone>(*next_event()).peer, "alice");
  expect_no_event_before_marker();
  // alice's tag matches nobody now.
  resolve("a3", tag(1, kHour));
  expect_no_event_before_marker();
}

TEST_F(ServiceTest, InstanceMapIsBounded) {
  ASSERT_TRUE(start());
  for (int i = 0; i < 255; ++i) {
    resolve("a" + std::to_string(i), tag(1, kHour));
    ASSERT_EQ(std::get<Seen>(*next_event()).peer, "alice");
  }
  resolve("b0", tag(2, kHour));
  EXPECT_EQ(std::get<Seen>(*next_event()).peer, "bob");
  // Full (256): bob has an entry, so his new instance replaces it, silently.
  resolve("b1", tag(2, kHour));
  EXPECT_EQ(std::get<Seen>(*next_event()).peer, "bob");
  remove("b0");  // replaced, so not in the map: nothing
  // A stranger to the map is ignored while it is full.
  std::vector<matcher::PeerSecret> peers;
  peers.push_back({"alice", secret_of(1)});
  peers.push_back({"bob", secret_of(2)});
  peers.push_back({"carol", secret_of(3)});
  ASSERT_TRUE(run(d->set_peers(peers)));
  resolve("c0", tag(3, kHour));
  remove("b1");
  EXPECT_EQ(std::get<Gone>(*next_event()).peer, "bob");
}

TEST_F(ServiceTest, RenewAndNewSecretPublishUnderANewName) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(run(d->renew()));
  ASSERT_TRUE(eventually([&] { return publishes().size() == 2; }));
  auto p = publishes();
  EXPECT_NE(p[0].substr(8, 16), p[1].substr(8, 16));
  ASSERT_TRUE(run(d->set_own_secret(secret_of(8))));
  ASSERT_TRUE(eventually([&] { return publishes().size() == 3; }));
  p = publishes();
  EXPECT_NE(p[1].substr(8, 16), p[2].substr(8, 16));
  EXPECT_TRUE(p[2].ends_with(" " + tag(8, kHour) + " 4433"));
  // Without randomness: renew publishes nothing; a new secret keeps the name, new tag.
  weftline_protocol::secret::set_entropy_source_for_testing([](std::span<std::uint8_t>) { return false; });
  ASSERT_TRUE(run(d->renew()));
  ASSERT_TRUE(run(d->set_own_secret(secret_of(7))));
  const bool published = eventually([&] { return publishes().size() == 4; });
  weftline_protocol::secret::set_entropy_source_for_testing(nullptr);
  ASSERT_TRUE(published);
  p = publishes();
  EXPECT_EQ(p[3], "publish " + p[2].substr(8, 16) + " " + tag(7, kHour) + " 4433");
}

TEST_F(ServiceTest, StopWithdrawsAndLaterOperationsReportStopped) {
  ASSERT_TRUE(start());
  ASSERT_TRUE(run(d->stop()));
  EXPECT_EQ(log->snapshot().back(), "withdraw");
  ASSERT_TRUE(eventually([&] { return d->is_finished(); }));
  EXPECT_EQ(run(d->stop()).error(), error::DiscoveryError::stopped());
  EXPECT_EQ(run(d->renew()).error(), error::DiscoveryError::stopped());
  EXPECT_TRUE(browse->is_closed());
}

TEST_F(ServiceTest, EndsWhenTheEngineDropsTheEvents) {
  ASSERT_TRUE(start());
  events.reset();
  resolve("a1", tag(1, kHour));
  ASSERT_TRUE(eventually([&] { return d->is_finished(); }));
  EXPECT_EQ(log->snapshot().back(), "withdraw");
}

TEST_F(ServiceTest, EndsWhenTheBrowseSideCloses) {
  ASSERT_TRUE(start());
  browse.reset();
  ASSERT_TRUE(eventually([&] { return d->is_finished(); }));
  EXPECT_EQ(log->snapshot().back(), "withdraw");
}

}  // namespace
