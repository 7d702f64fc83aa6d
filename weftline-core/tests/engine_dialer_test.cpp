#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <map>
#include <utility>
#include <chrono>
#include <mutex>
#include <thread>

#include "weftline_async/channel.hpp"
#include "weftline_async/clock.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"
#include "weftline_async/watch.hpp"
#include "weftline_core/engine/dialer.hpp"
#include "weftline_core/engine/inner.hpp"
#include "weftline_core/engine/relay.hpp"
#include "weftline_protocol/secret.hpp"

namespace weftline_core::engine {
namespace {

namespace asio = boost::asio;
using dialer::DialLimits;
using dialer::Trust;
using session::hub::HubError;
using session::hub::InitiatorOutcome;
using std::chrono::milliseconds;
using std::chrono::seconds;

template <class F>
bool poll_until(F f, std::chrono::milliseconds limit = std::chrono::seconds(10)) {
  const auto until = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < until) {
    if (f()) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return f();
}

TEST(Backoff, RangesPerFailureCountAndThreeQuartersWithoutEntropy) {
  struct Case {
    std::uint32_t failures;
    double low, high;  // seconds
  };
  const std::vector<Case> cases{{0, 0.5, 1},  {1, 1, 2},   {2, 2, 4},   {3, 4, 8},       {4, 8, 16},
                                {5, 16, 32}, {6, 30, 60}, {7, 30, 60}, {4'294'967'295u, 30, 60}};
  for (const auto& c : cases) {
    const auto low = dialer::backoff_delay(c.failures, 0);
    const auto high = dialer::backoff_delay(c.failures, 1000);
    EXPECT_EQ(low, std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(c.low)))
        << c.failures;
    EXPECT_EQ(high, std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::duration<double>(c.high)))
        << c.failures;
    const auto base = high;
    EXPECT_EQ(dialer::backoff_delay(c.failures, std::nullopt), base * 3 / 4) << c.failures;
  }
  weftline_protocol::secret::set_entropy_source_for_testing([](std::span<std::uint8_t>) { return false; });
  EXPECT_FALSE(dialer::backoff_jitter());
  weftline_protocol::secret::set_entropy_source_for_testing([](std::span<std::uint8_t> out) {
    for (auto& b : out) b = 0xFF;
    return true;
  });
  EXPECT_EQ(dialer::backoff_jitter(), 65535 % 1001);
  weftline_protocol::secret::set_entropy_source_for_testing(nullptr);
}

TEST(RelayPlan, RendezvousChangesOnTheHourAndMatchesThePeersListener) {
  const std::string a(32, 'a');
  const std::string b(32, 'b');
  std::array<std::uint8_t, 32> filled{};
  filled.fill(7);
  const weftline_protocol::secret::Secret<32> key(filled);
  const std::int64_t hour_ms = 3'600'000;
  const auto before = dialer::dial_rendezvous(a, b, key, 10 * hour_ms - 1).value();
  const auto at = dialer::dial_rendezvous(a, b, key, 10 * hour_ms).value();
  const auto later = dialer::dial_rendezvous(a, b, key, 11 * hour_ms - 1).value();
  EXPECT_FALSE(before == at);
  EXPECT_TRUE(at == later);
  // B's listener registers, for A, the values of B's side at hours 9, 10, 11; A's dial in hour 10
  // is the middle one, and B dialling A uses the other role byte.
  const auto listened = relay::rendezvous_values(b, a, key, 10);
  ASSERT_EQ(listened.size(), 3u);
  EXPECT_TRUE(at == listened[1]);
  const auto other_way = dialer::dial_rendezvous(b, a, key, 10 * hour_ms).value();
  EXPECT_FALSE(other_way == at);
  EXPECT_TRUE(other_way == relay::rendezvous_values(a, b, key, 10)[1]);

  db::dbq::RelaySetup setup;
  EXPECT_FALSE(dialer::relay_plan(a, b, setup, 0));  // no key for b
  setup.rendezvous.emplace_back(b, key.clone());
  EXPECT_FALSE(dialer::relay_plan(a, b, setup, 0));  // no relay
  auto relay_of = [](std::string url) {
    db::dbq::RelayConfig c;
    c.url = std::move(url);
    c.access_token = db::dbq::SecretBytes(std::vector<std::uint8_t>{1, 2});
    return c;
  };
  setup.configured.push_back(relay_of("wss://c1.example"));
  setup.supplied.emplace_back(a, relay_of("wss://other.example"));
  setup.supplied.emplace_back(b, relay_of("wss://b.example"));
  auto plan = dialer::relay_plan(a, b, setup, 10 * hour_ms);
  ASSERT_TRUE(plan);
  ASSERT_EQ(plan->relays.size(), 2u);
  EXPECT_EQ(plan->relays[0].url, "wss://b.example");
  EXPECT_EQ(plan->relays[1].url, "wss://c1.example");
  EXPECT_TRUE(plan->rendezvous == at);
}

// A dial task over fakes: what it asked for is counted, what the fakes answer is set per test.
struct FakeWorld {
  weftline_async::Runtime rt{{.workers = 2}};
  std::shared_ptr<weftline_async::VirtualClock> clock = std::make_shared<weftline_async::VirtualClock>();
  weftline_async::WatchSender<bool> shutdown = weftline_async::make_watch<bool>(false).first;
  weftline_async::WatchSender<std::uint64_t> changes = weftline_async::make_watch<std::uint64_t>(0).first;
  // The hub's command queue: the pending attempts' ends land here, nobody reads them.
  std::pair<weftline_async::Sender<session::hub::Cmd>, weftline_async::Receiver<session::hub::Cmd>> hub_queue =
      weftline_async::unbounded_channel<session::hub::Cmd>();

  std::mutex mutex;
  Trust trust = Trust::Trusted;
  bool up = false;
  std::vector<db::dbq::Candidate> stored;
  bool with_plan = false;
  bool setup_fails = false;
  std::optional<std::uint8_t> begin_error;
  InitiatorOutcome::Kind outcome = InitiatorOutcome::Kind::Failed;
  bool connect_ok = true;
  std::shared_ptr<weftline_async::Notify> connect_gate;  // set: each connect waits for it

  std::atomic<int> passes{0}, connects{0}, relays{0}, candidate_queries{0}, connecting_on{0}, successes{0};
  std::atomic<bool> connecting{false};

  std::shared_ptr<dialer::DialSeams> seams() {
    auto s = std::make_shared<dialer::DialSeams>();
    s->clock = clock;
    s->executor = rt.executor();
    s->shutdown = [this] { return shutdown.subscribe(); };
    s->changes = [this] { return changes.subscribe(); };
    s->trust = [this](std::string) -> asio::awaitable<Trust> {
      ++passes;
      std::lock_guard lock(mutex);
      co_return trust;
    };
    s->is_up = [this](const std::string&) {
      std::lock_guard lock(mutex);
      return up;
    };
    s->set_connecting = [this](const std::string&, bool on) {
      if (on) ++connecting_on;
      return connecting.exchange(on) != on;
    };
    s->publish = [](const std::string&) {};
    s->own_addresses = []() -> asio::awaitable<std::vector<netmon::IpAddr>> { co_return std::vector<netmon::IpAddr>{}; };
    s->candidates = [this](std::string) -> asio::awaitable<std::optional<std::vector<db::dbq::Candidate>>> {
      ++candidate_queries;
      std::lock_guard lock(mutex);
      co_return stored;
    };
    s->relay_plan = [this](std::string) -> asio::awaitable<dialer::RelayPlanRead> {
      std::lock_guard lock(mutex);
      if (setup_fails) co_return std::unexpected(dialer::RelaySetupUnread{});
      if (!with_plan) co_return std::nullopt;
      dialer::RelayPlan plan;
      plan.relays.push_back(dialer::RelayTry{"wss://relay.example", {}});
      co_return std::move(plan);
    };
    s->begin_attempt = [this](std::string peer)
        -> asio::awaitable<std::expected<session::hub::PendingAttempt, HubError>> {
      std::optional<std::uint8_t> error;
      {
        std::lock_guard lock(mutex);
        error = begin_error;
      }
      if (error) co_return std::unexpected(HubError{*error});
      session::hub::HubHandle hub(hub_queue.first, nullptr, rt.executor(), clock, seconds(15));
      session::hub::AttemptTicket ticket{{}, 1, weftline_async::channel<std::monostate>(1).second};
      co_return session::hub::PendingAttempt(std::move(peer), hub, std::move(ticket));
    };
    s->connect = [this](net::SocketAddr) -> asio::awaitable<std::optional<dialer::Direct>> {
      ++connects;
      std::shared_ptr<weftline_async::Notify> gate;
      bool ok = false;
      {
        std::lock_guard lock(mutex);
        gate = connect_gate;
        ok = connect_ok;
      }
      if (gate) co_await gate->notified();
      if (!ok) co_return std::nullopt;
      co_return dialer::Direct{};
    };
    s->relay = [this](const dialer::RelayTry&, const weftline_protocol::secret::Secret<32>&)
        -> asio::awaitable<std::optional<weftline_transport::ByteStream>> {
      ++relays;
      co_return std::nullopt;
    };
    s->initiate = [this](session::hub::PendingAttempt attempt, weftline_transport::ByteStream, net::Instant,
                         bool) -> asio::awaitable<InitiatorOutcome> {
      attempt.mark_completed();
      std::lock_guard lock(mutex);
      co_return InitiatorOutcome{outcome, std::nullopt};
    };
    s->record_success = [this](std::string, net::SocketAddr) { ++successes; };
    return s;
  }

  weftline_async::TaskHandle<void> start() {
    return weftline_async::spawn(rt.executor(), dialer::dial_loop(seams(), std::string(32, 'p'), wake));
  }
  void set(auto f) {
    std::lock_guard lock(mutex);
    f(*this);
  }
  // `rounds` passes found no address and no relay (each made its two candidate queries).
  bool asleep_without_address(int rounds = 1) {
    return poll_until([&] { return candidate_queries.load() == 2 * rounds; });
  }
  std::shared_ptr<weftline_async::Notify> wake = std::make_shared<weftline_async::Notify>();
  // The tasks go before what their fakes use.
  ~FakeWorld() { rt.stop(); }
};

db::dbq::Candidate one_address() { return db::dbq::Candidate{*db::dbq::SocketAddress::parse("10.0.0.2:47017"), {}, {}}; }

TEST(DialTask, NoAddressNoRelaySleepsWithoutATimerUntilWokenAndCountsNoFailure) {
  FakeWorld w;
  auto task = w.start();
  ASSERT_TRUE(w.asleep_without_address());
  EXPECT_EQ(w.connecting_on.load(), 0);
  w.clock->advance(std::chrono::hours(1));
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(w.passes.load(), 1);
  EXPECT_EQ(w.clock->sleepers(), 0u);
  // An address appears and wakes the task; the failure count is still 0, so the back-off after
  // the failed attempt is 0.5 to 1 s.
  w.set([](FakeWorld& f) {
    f.stored = {one_address()};
    f.connect_ok = false;
  });
  w.wake->notify_one();
  ASSERT_TRUE(poll_until([&] { return w.passes.load() == 2 && w.clock->sleepers() == 1; }));
  EXPECT_EQ(w.connects.load(), 1);
  w.clock->advance(milliseconds(1000));
  EXPECT_TRUE(poll_until([&] { return w.passes.load() == 3; }));
}

// A relay setup that could not be read gives no plan; but where a peer without any relay has
// nothing to wait for but a wake-up, nothing announces that the setup reads again: a peer
// without an address is looked at again after the recheck wait.
TEST(DialTask, AnUnreadRelaySetupIsLookedAtAgainAfterTheRecheckWait) {
  FakeWorld w;
  w.set([](FakeWorld& f) { f.setup_fails = true; });
  auto task = w.start();
  ASSERT_TRUE(w.asleep_without_address());
  ASSERT_TRUE(w.clock->wait_for_sleepers(1));
  EXPECT_EQ(w.connecting_on.load(), 0);
  w.clock->advance(seconds(59));
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(w.passes.load(), 1);
  w.set([](FakeWorld& f) {
    f.setup_fails = false;
    f.with_plan = true;
  });
  w.clock->advance(seconds(1));
  EXPECT_TRUE(poll_until([&] { return w.passes.load() == 2 && w.relays.load() == 1; }));
}

TEST(DialTask, WakeUpDuringAttemptsIsKeptAndEndsTheBackOffAtOnce) {
  FakeWorld w;
  w.set([](FakeWorld& f) {
    f.stored = {one_address()};
    f.connect_gate = std::make_shared<weftline_async::Notify>();
  });
  auto gate = w.connect_gate;
  auto task = w.start();
  ASSERT_TRUE(poll_until([&] { return w.connects.load() == 1; }));
  w.wake->notify_one();  // while connecting
  w.set([](FakeWorld& f) { f.connect_ok = false; });
  gate->notify_one();
  // The back-off wait returns at once: a second pass and a second connect without time moving.
  ASSERT_TRUE(poll_until([&] { return w.connects.load() == 2; }));
  EXPECT_EQ(w.passes.load(), 2);
  gate->notify_one();
}

TEST(DialTask, HubCodeTwelveMeansNoConnectNoRelayAndAWaitForTheSession) {
  FakeWorld w;
  w.set([](FakeWorld& f) {
    f.stored = {one_address()};
    f.with_plan = true;
    f.begin_error = session::hub::kBusy;
  });
  auto task = w.start();
  ASSERT_TRUE(w.clock->wait_for_sleepers(1));
  EXPECT_EQ(w.connects.load(), 0);
  EXPECT_EQ(w.relays.load(), 0);
  // The session shows up within the 10 s: the task waits on the registry, with no timer.
  w.set([](FakeWorld& f) { f.up = true; });
  w.changes.send(1);
  ASSERT_TRUE(poll_until([&] { return w.passes.load() == 2 && w.clock->sleepers() == 0; }));
}

TEST(DialTask, HubAnswerNoWithTheSessionUpGivesNoBackOff) {
  FakeWorld w;
  w.set([](FakeWorld& f) {
    f.stored = {one_address()};
    f.outcome = InitiatorOutcome::Kind::No;
  });
  auto task = w.start();
  ASSERT_TRUE(w.clock->wait_for_sleepers(1));  // the 10 s after the hand-over
  EXPECT_EQ(w.successes.load(), 0);
  w.set([](FakeWorld& f) { f.up = true; });
  w.changes.send(1);
  ASSERT_TRUE(poll_until([&] { return w.passes.load() == 2 && w.clock->sleepers() == 0; }));
  // The session goes down; the next failure waits the smallest back-off (the count was reset).
  w.set([](FakeWorld& f) {
    f.up = false;
    f.outcome = InitiatorOutcome::Kind::Failed;
  });
  w.changes.send(2);
  ASSERT_TRUE(poll_until([&] { return w.passes.load() == 3 && w.clock->sleepers() == 1; }));
  w.clock->advance(seconds(1));
  EXPECT_TRUE(poll_until([&] { return w.passes.load() == 4; }));
}

TEST(DialTask, SuccessfulDialRecordsTheAddress) {
  FakeWorld w;
  w.set([](FakeWorld& f) {
    f.stored = {one_address()};
    f.outcome = InitiatorOutcome::Kind::Yes;
  });
  auto task = w.start();
  ASSERT_TRUE(poll_until([&] { return w.successes.load() == 1; }));
}

TEST(DialTask, RelayOnlyPlanMarksConnectingTriesRelaysAndBacksOffWithoutRequery) {
  FakeWorld w;
  w.set([](FakeWorld& f) { f.with_plan = true; });
  auto task = w.start();
  // (The relay attempt's own time limit is a sleeper too: wait for the back-off's alone.)
  ASSERT_TRUE(poll_until([&] { return w.relays.load() == 1 && !w.connecting.load() && w.clock->sleepers() == 1; }));
  EXPECT_EQ(w.connecting_on.load(), 1);
  EXPECT_EQ(w.connects.load(), 0);
  EXPECT_EQ(w.relays.load(), 1);
  EXPECT_EQ(w.candidate_queries.load(), 1);
  w.clock->advance(seconds(1));  // the first back-off is at most 1 s
  EXPECT_TRUE(poll_until([&] { return w.relays.load() == 2; }));
}

TEST(DialTask, EndsWhenRevokedOrWhenTheHubIsGone) {
  {
    FakeWorld w;
    auto task = w.start();
    ASSERT_TRUE(w.asleep_without_address());
    w.set([](FakeWorld& f) { f.trust = Trust::NotTrusted; });
    w.wake->notify_one();
    ASSERT_TRUE(poll_until([&] { return task.is_finished(); }));
    EXPECT_EQ(w.connects.load(), 0);
  }
  {
    FakeWorld w;
    w.set([](FakeWorld& f) {
      f.stored = {one_address()};
      f.begin_error = session::hub::kNotTrusted;
    });
    auto task = w.start();
    ASSERT_TRUE(poll_until([&] { return task.is_finished(); }));
    EXPECT_FALSE(w.connecting.load());
  }
  {
    // A store failure (18) is any other refusal: the task goes on.
    FakeWorld w;
    w.set([](FakeWorld& f) {
      f.stored = {one_address()};
      f.begin_error = session::hub::kStoreFailure;
    });
    auto task = w.start();
    ASSERT_TRUE(w.clock->wait_for_sleepers(1));
    EXPECT_FALSE(task.is_finished());
  }
}

// Tasks over one engine's seams share one forwarding of the registry and of shutdown.
TEST(DialTask, TasksSharingSignalsAllSeeRegistryChangesAndShutdown) {
  FakeWorld w;
  w.set([](FakeWorld& f) { f.up = true; });
  auto shared = w.seams();
  shared->signals = dialer::shared_signals(w.rt.executor(), w.shutdown.subscribe(), w.changes.subscribe());
  std::vector<weftline_async::TaskHandle<void>> tasks;
  for (char c : std::string("abc"))
    tasks.push_back(weftline_async::spawn(w.rt.executor(), dialer::dial_loop(shared, std::string(32, c),
                                                                              std::make_shared<weftline_async::Notify>())));
  shared.reset();
  ASSERT_TRUE(poll_until([&] { return w.passes.load() == 3; }));
  // Up: each waits on the registry alone; one change gives each one new pass.
  w.changes.send(1);
  ASSERT_TRUE(poll_until([&] { return w.passes.load() == 6; }));
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(w.passes.load(), 6);
  w.shutdown.send(true);
  EXPECT_TRUE(poll_until(
      [&] { return std::all_of(tasks.begin(), tasks.end(), [](const auto& t) { return t.is_finished(); }); }));
}

// A relay's listener registered again wakes the dial tasks that back off after trying relays
// (all of them for a configured relay, the supplier's alone for a supplied one), and no task
// that has no relay to try.
TEST(DialEnsure, ARelayBackWakesOnlyTheTasksThatWaitOnARelay) {
  FakeWorld relayed;
  FakeWorld bare;
  relayed.set([](FakeWorld& f) { f.with_plan = true; });
  auto [shutdown_tx, shutdown_rx] = weftline_async::make_watch<bool>(false);
  auto [stop_tx, stop_rx] = weftline_async::make_watch<bool>(false);
  auto inner = std::make_shared<Inner>(std::make_shared<weftline_async::Semaphore>(64), std::move(shutdown_tx),
                                       std::move(stop_tx));
  inner->runtime = relayed.rt.executor();
  const std::string p(32, 'p'), q(32, 'q');
  dialer::ensure(inner, p, [&]() -> std::shared_ptr<const dialer::DialSeams> {
    auto s = relayed.seams();
    s->limits.backoff_unit = std::chrono::hours(1);  // nothing but a wake-up ends the back-off here
    return s;
  });
  dialer::ensure(inner, q, [&]() -> std::shared_ptr<const dialer::DialSeams> { return bare.seams(); });
  auto backing_off = [&](int relays) {
    return poll_until([&] {
      return relayed.relays.load() == relays && !relayed.connecting.load() && relayed.clock->sleepers() == 1;
    });
  };
  ASSERT_TRUE(backing_off(1));
  ASSERT_TRUE(bare.asleep_without_address());

  inner->wake_relay_dialers(std::nullopt);  // a configured relay is back
  EXPECT_TRUE(backing_off(2));
  inner->wake_relay_dialers(std::string(32, 'x'));  // a relay another peer supplied
  inner->wake_relay_dialers(p);                     // the one p supplied
  EXPECT_TRUE(backing_off(3));
  std::this_thread::sleep_for(milliseconds(20));
  EXPECT_EQ(relayed.relays.load(), 3);
  EXPECT_EQ(bare.passes.load(), 1);

  std::map<std::string, DialHandle> dialers;
  {
    std::lock_guard lock(inner->dialers_mutex);
    dialers = std::exchange(inner->dialers, {});
  }
  for (auto& [id, d] : dialers) d.task.abort();
  for (auto& [id, d] : dialers) (void)weftline_async::block_on(relayed.rt.executor(), d.task.join());
}

TEST(DialEnsure, OneTaskPerPeerNoneAfterShutdownANewOneAfterTheEnd) {
  FakeWorld w;
  auto [shutdown_tx, shutdown_rx] = weftline_async::make_watch<bool>(false);
  auto [stop_tx, stop_rx] = weftline_async::make_watch<bool>(false);
  auto inner = std::make_shared<Inner>(std::make_shared<weftline_async::Semaphore>(64), std::move(shutdown_tx),
                                       std::move(stop_tx));
  inner->runtime = w.rt.executor();
  std::atomic<int> made{0};
  auto make = [&]() -> std::shared_ptr<const dialer::DialSeams> {
    ++made;
    return w.seams();
  };
  const std::string peer(32, 'p');
  dialer::ensure(inner, peer, make);
  dialer::ensure(inner, peer, make);
  EXPECT_EQ(made.load(), 1);
  // The second ensure's wake-up is kept: it gives one more pass.
  ASSERT_TRUE(w.asleep_without_address(2));

  // The task ends (revoked); the next ensure starts a new one in its place.
  w.set([](FakeWorld& f) { f.trust = Trust::NotTrusted; });
  inner->wake_dialer(peer);
  ASSERT_TRUE(poll_until([&] {
    std::lock_guard lock(inner->dialers_mutex);
    return inner->dialers.at(peer).task.is_finished();
  }));
  dialer::ensure(inner, peer, make);
  EXPECT_EQ(made.load(), 2);

  inner->shutdown_flag.send(true);
  dialer::ensure(inner, std::string(32, 'q'), make);
  EXPECT_EQ(made.load(), 2);
  std::map<std::string, DialHandle> dialers;
  {
    std::lock_guard lock(inner->dialers_mutex);
    dialers = std::exchange(inner->dialers, {});
  }
  EXPECT_EQ(dialers.size(), 1u);
  // As shutdown does: abort, then await.
  for (auto& [id, d] : dialers) d.task.abort();
  for (auto& [id, d] : dialers) (void)weftline_async::block_on(w.rt.executor(), d.task.join());
}

}  // namespace
}  // namespace weftline_core::engine
