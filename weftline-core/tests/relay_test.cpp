// Relay management: wanted relays, the provisioner's back-off in virtual time, and the relay
// manager, reconcile and token renewal against the test relay and token service on loopback.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <atomic>
#include <thread>

#include "bus_support.hpp"
#include "db_support.hpp"
#include "test_relay.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"
#include "weftline_core/db/dbq/job.hpp"
#include "weftline_core/engine/provision_request.hpp"
#include "weftline_core/engine/relay.hpp"
#include "weftline_core/engine/relay_gate.hpp"
#include "weftline_crypto/hash.hpp"
#include "weftline_crypto/identity.hpp"
#include "weftline_crypto/labels.hpp"
#include "weftline_log/log.hpp"
#include "weftline_protocol/base64url.hpp"
#include "weftline_transport/byte_stream.hpp"

namespace weftline_core::test {
namespace {

using namespace std::chrono_literals;
namespace relay = engine::relay;
namespace provision = engine::provision;
namespace relay_gate = engine::relay_gate;
using provision::Failure;
using provision::FailureClass;
using provision::Provisioner;
using provision::ProvisionState;
using relay::RelayKey;
using weftline_protocol::ipc::IpcEvent;
using weftline_protocol::ipc::RelayInfo;
using weftline_protocol::ipc::RelayLinkStatus;
using weftline_protocol::ipc::events::RelayChanged;
using weftline_protocol::secret::Secret;
using weftline_protocol::secret::SecretBytes;

// The span borrows the characters of `s` and copies nothing, so the string behind it must outlive
// each use of the result. The tests pass literals or named locals for that reason.
std::span<const std::uint8_t> bytes_of(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

// Polls in real time until `pred` holds (the engine's tasks run on other threads).
template <typename P>
bool eventually(P pred, std::chrono::milliseconds limit = 20s) {
  // The limit runs on the real steady clock, not on the harness's virtual one. `pred` is called
  // before the first look at the deadline, and the deadline is looked at only between calls, so a
  // slow predicate can overrun it. Predicates may have side effects: several tests step the
  // virtual clock or drain events inside one.
  const auto end = std::chrono::steady_clock::now() + limit;
  while (!pred()) {
    if (std::chrono::steady_clock::now() > end) return false;
    std::this_thread::sleep_for(5ms);
  }
  return true;
}

// ---- provisioner -----------------------------------------------------------------------------

std::optional<std::uint64_t> zero_random() { return 0; }
// Stands for a random source that has nothing to give. The provisioner then takes the middle of a
// range instead of failing: 300 s of jitter and a 30 s renewal delay with the default timings.
std::optional<std::uint64_t> failing_random() { return std::nullopt; }

// A provisioner with one record under owner 1, at a fixed instant.
struct OneRecord {
  // The record is put in by hand under the records mutex, the way `records_locked()` is meant to
  // be reached. `generation()` is called once on a fresh provisioner, which yields the owner
  // number 1 that `wait_after` and the tests pass; an earlier call would shift it, and their
  // updates would be ignored as a foreign owner's.
  explicit OneRecord(provision::RandomSource random = &zero_random) : p({}, random) {
    std::lock_guard lock(p.records_mutex());
    provision::Rec r;
    r.key = "wss://r.example";
    r.owner = p.generation();
    p.records_locked().emplace(r.key, std::move(r));
  }
  // Records one failure as owner 1 and gives the wait it led to, read back from `retry_at`. With
  // `zero_random` the jitter is zero, so the waits come out exact and can be compared with whole
  // steps. Failures add up in the record, so successive calls on one `OneRecord` climb the
  // back-off.
  std::chrono::seconds wait_after(const Failure& f) {
    p.fail(key, 1, f, now);
    return std::chrono::duration_cast<std::chrono::seconds>(*p.record(key)->retry_at - now);
  }
  Provisioner p;
  std::string key = "wss://r.example";
  // Far from both ends of the instant's range, so adding a day's wait is plain addition. It never
  // moves, so a wait is simply `retry_at` minus this value.
  provision::Instant now = provision::Instant{} + 1000h;
};

TEST(Provisioner, BackOffByFailureClass) {
  {
    OneRecord r;
    std::vector<std::chrono::seconds> waits;
    for (int i = 0; i < 5; ++i) waits.push_back(r.wait_after({FailureClass::General, false, {}}));
    // The step is picked by the failure count before it is raised, and the count stops at 3. Five
    // failures see counts 0, 1, 2, 3, 3 and so wait 15 min, 1 h, 6 h, 24 h and 24 h; afterwards
    // the count reads 3, not 5.
    EXPECT_EQ(waits, (std::vector<std::chrono::seconds>{15min, 1h, 6h, 24h, 24h}));
    EXPECT_EQ(r.p.record(r.key)->failures, 3u);
    EXPECT_EQ(r.p.state(r.key), ProvisionState::Failed);
  }
  {
    OneRecord r;
    // With the flag set, the first failure already waits the third step, 6 h, and leaves the count
    // at 3. The next failure is therefore at the 24 h ceiling, where an unflagged one would have
    // waited 1 h.
    EXPECT_EQ(r.wait_after({FailureClass::General, true, {}}), 6h);
    EXPECT_EQ(r.p.record(r.key)->failures, 3u);
    EXPECT_EQ(r.wait_after({FailureClass::General, true, {}}), 24h);
  }
  // The third member of a failure is the wait the service asked for, and each class bounds it
  // differently. Rate limited: 0 is raised to 15 min and 48 h cut to 24 h. Issuance off: 1 h is
  // raised to 6 h and 30 h cut to 24 h. Busy takes 1 h and 10 h as they are.
  const struct {
    Failure failure;
    std::chrono::seconds wait;
    ProvisionState state;
  } cases[] = {
      {{FailureClass::RateLimited, false, 0ms}, 15min, ProvisionState::RateLimited},
      {{FailureClass::RateLimited, false, 48h}, 24h, ProvisionState::RateLimited},
      {{FailureClass::Busy, false, 10h}, 10h, ProvisionState::Busy},
      {{FailureClass::Busy, false, 1h}, 1h, ProvisionState::Busy},
      {{FailureClass::IssuanceOff, false, 1h}, 6h, ProvisionState::IssuanceOff},
      {{FailureClass::IssuanceOff, false, 30h}, 24h, ProvisionState::IssuanceOff},
  };
  for (const auto& c : cases) {
    // A fresh record for each case, so that failures counted in an earlier case can't lengthen
    // this one's wait.
    OneRecord r;
    EXPECT_EQ(r.wait_after(c.failure), c.wait) << static_cast<int>(c.failure.cls);
    EXPECT_EQ(r.p.state(r.key), c.state);
  }
}

TEST(Provisioner, FailingRandomSourceGivesTheMiddle) {
  Provisioner p({}, &failing_random);
  // The middle of the jitter is 300 s and that of the renewal delay 30 s, while a source that
  // gives zero lands on the low end, 0 s. Later tests lean on both: `zero_random` renews without
  // moving the clock, `failing_random` leaves a 30 s gap to act in.
  EXPECT_EQ(p.jitter(p.timings()), 300s);
  EXPECT_EQ(p.renew_delay(p.timings()), 30s);
  Provisioner fixed({}, &zero_random);
  EXPECT_EQ(fixed.renew_delay(fixed.timings()), 0s);
}

TEST(Provisioner, ForeignOwnerChangesNothingAndWakeInstants) {
  OneRecord r;
  // A copy of the record, not a view of it, so the calls below can't alter what the later state is
  // compared with.
  const auto before = *r.p.record(r.key);
  // The record belongs to owner 1, so these calls made as owner 2 must leave it alone. This is
  // what keeps a flow that has been superseded from overwriting the record of the one that took
  // its place.
  r.p.fail(r.key, 2, {}, r.now);
  r.p.defer_check(r.key, 2, r.now, 1h);
  r.p.need_renewal(r.key, 2);
  r.p.renewing(r.key, 2);
  EXPECT_FALSE(r.p.connected_in_flow(r.key, 2));
  const auto after = *r.p.record(r.key);
  EXPECT_EQ(after.retry_at, before.retry_at);
  EXPECT_EQ(after.check_after, before.check_after);
  EXPECT_EQ(after.renew, before.renew);
  EXPECT_EQ(after.state, before.state);

  // Only check_after: `connected` clears nothing; the wake instant is check_after.
  r.p.defer_check(r.key, 1, r.now, 1h);
  // False means there was no failure or renewal to clear. The deferred check survives the call, as
  // the wake instant on the next line shows.
  EXPECT_FALSE(r.p.connected(r.key));
  EXPECT_EQ(r.p.wake_instant(r.key, 1), r.now + 1h);
  // A pending renewal waits for retry_at alone: none arms nothing.
  r.p.need_renewal(r.key, 1);
  // `check_after` is still set from the `defer_check` above, yet the pending renewal hides it, and
  // no `retry_at` was ever stored for this owner. The result is no wake-up at all, not an early
  // one.
  EXPECT_EQ(r.p.wake_instant(r.key, 1), std::nullopt);
  EXPECT_EQ(r.p.wake_instant(r.key, 2), std::nullopt);
  // True this time, because the connection cleared the pending renewal; the state falls back to Ok
  // with it.
  EXPECT_TRUE(r.p.connected(r.key));
  EXPECT_EQ(r.p.state(r.key), ProvisionState::Ok);

  // A key without a record reads as Ok, so callers need not tell an unknown relay from a healthy
  // one.
  EXPECT_EQ(r.p.state("wss://none.example"), ProvisionState::Ok);
  // The first look is granted once for a key and then refused until `cancel` forgets the key. The
  // expiry test further down depends on this pair of calls.
  EXPECT_TRUE(r.p.first_look("k"));
  EXPECT_FALSE(r.p.first_look("k"));
  r.p.cancel("k");
  EXPECT_TRUE(r.p.first_look("k"));
  // On overflow the result is the first operand unchanged, not the largest instant: an hour short
  // of the maximum plus two hours stays an hour short of the maximum.
  EXPECT_EQ(provision::saturating_add(provision::Instant::max() - 1h, 2h), provision::Instant::max() - 1h);
}

// ---- wanted relays ---------------------------------------------------------------------------

Secret<32> key_filled(std::uint8_t b) {
  std::array<std::uint8_t, 32> a{};
  a.fill(b);
  return Secret<32>(a);
}

// Works out the expected rendezvous value independently of the engine: a keyed BLAKE2s over the
// label, one direction byte and the hour as eight big-endian bytes. Hour 500,000 is 0x7A120, so
// its bytes are 00 00 00 00 00 07 A1 20. Both devices must build exactly these bytes or they never
// meet at the relay.
std::array<std::uint8_t, 32> mac(const Secret<32>& key, std::uint8_t direction, std::uint64_t hour) {
  const auto& label = weftline_crypto::labels::relay_rendezvous;
  std::array<std::uint8_t, 8> be{};
  for (int i = 0; i < 8; ++i) be[static_cast<std::size_t>(i)] = static_cast<std::uint8_t>(hour >> (56 - 8 * i));
  return *weftline_crypto::hash::blake2s_mac(std::span<const std::uint8_t>(key.bytes()),
                                              {bytes_of(label), std::span<const std::uint8_t>(&direction, 1), be});
}

// Direction is 0 when the own id sorts before the peer's and 1 otherwise, equal ids included. The
// three hours are the previous, the current and the next, held at the ends of the range instead of
// wrapping: hour 0 gives 0, 0, 1, so its first two values are equal. Index 1 is the current hour,
// which the dialing tests below use.
TEST(WantedRelays, RendezvousValuesTable) {
  const std::string a(32, 'a'), b(32, 'b');
  const struct {
    const std::string& own;
    const std::string& peer;
    std::uint64_t hour;
    std::uint8_t direction;
    std::array<std::uint64_t, 3> hours;
  } cases[] = {
      {b, a, 500'000, 1, {499'999, 500'000, 500'001}},
      {a, b, 500'000, 0, {499'999, 500'000, 500'001}},
      {a, a, 7, 1, {6, 7, 8}},
      {a, b, 0, 0, {0, 0, 1}},
      {b, a, UINT64_MAX, 1, {UINT64_MAX - 1, UINT64_MAX, UINT64_MAX}},
  };
  const auto key = key_filled(7);
  for (const auto& c : cases) {
    auto values = relay::rendezvous_values(c.own, c.peer, key, c.hour);
    ASSERT_EQ(values.size(), 3u);
    for (std::size_t i = 0; i < 3; ++i) {
      const auto want = mac(key, c.direction, c.hours[i]);
      EXPECT_TRUE(std::equal(want.begin(), want.end(), values[i].bytes().begin())) << c.hour << " " << i;
    }
  }
}

db::dbq::RelayConfig relay_config(std::string url, std::string_view token, bool shared = false) {
  db::dbq::RelayConfig c;
  c.url = std::move(url);
  c.access_token = SecretBytes(bytes_of(token));
  c.shared = shared;
  return c;
}

TEST(WantedRelays, DesiredSets) {
  // The own id sorts between the two peers', so the sets cover both directions: 1 towards `p1` and
  // 0 towards `p2`.
  const std::string own(32, 'm'), p1(32, 'b'), p2(32, 'x'), stranger(32, 'z');
  db::dbq::RelaySetup setup;
  // The same URL comes once from the configuration and once from each of two peers, each time with
  // another token. Wanted relays are keyed by URL and supplying peer together, so the three must
  // stay separate entries and not overwrite each other's token.
  setup.configured.push_back(relay_config("wss://one.example", "t1"));
  setup.supplied.emplace_back(p1, relay_config("wss://one.example", "s1"));
  setup.supplied.emplace_back(p2, relay_config("wss://one.example", "s2"));
  setup.supplied.emplace_back(stranger, relay_config("wss://stranger.example", "s3"));

  // No trusted peers: the configured relay alone, with no values.
  auto none = relay::desired_sets(own, setup, 10);
  ASSERT_EQ(none.size(), 1u);
  EXPECT_TRUE(none.at(RelayKey{"wss://one.example", std::nullopt}).rendezvous.empty());

  // A peer's entry in `rendezvous` is what makes its supplied relay wanted. `stranger` never gets
  // one, so its relay stays out of the result.
  setup.rendezvous.emplace_back(p1, key_filled(1));
  setup.rendezvous.emplace_back(p2, key_filled(2));
  auto sets = relay::desired_sets(own, setup, 10);
  ASSERT_EQ(sets.size(), 3u);  // the stranger's relay is not wanted
  const auto& configured = sets.at(RelayKey{"wss://one.example", std::nullopt});
  // The configured relay serves both peers, three hourly values for each, hence six. A supplied
  // relay carries the values of its own peer alone, hence three.
  EXPECT_EQ(configured.rendezvous.size(), 6u);
  EXPECT_TRUE(configured.token.eq(SecretBytes(bytes_of("t1"))));
  EXPECT_TRUE(std::is_sorted(configured.rendezvous.begin(), configured.rendezvous.end(), [](const auto& x, const auto& y) {
    return std::lexicographical_compare(x.bytes().begin(), x.bytes().end(), y.bytes().begin(), y.bytes().end());
  }));
  const auto& first = sets.at(RelayKey{"wss://one.example", p1});
  EXPECT_TRUE(first.token.eq(SecretBytes(bytes_of("s1"))));
  ASSERT_EQ(first.rendezvous.size(), 3u);
  auto own_values = relay::rendezvous_values(own, p1, setup.rendezvous[0].second, 10);
  // Looked up by membership and not by index: the set is sorted by value, so its order is not the
  // order of the hours.
  for (const auto& v : own_values) {
    EXPECT_TRUE(std::any_of(first.rendezvous.begin(), first.rendezvous.end(), [&](const auto& x) { return x == v; }));
  }
  EXPECT_TRUE(sets.contains(RelayKey{"wss://one.example", p2}));
}

// ---- manager, reconcile and renewal against the test relay -----------------------------------

struct FixedWall : transfer::model::Clock {
  // Atomic because engine tasks read it on runtime threads while a test moves it. The start value
  // is exactly 500,000 hours, so adding 3,600,000 ms lands on the start of hour 500,001.
  std::atomic<std::int64_t> ms{1'800'000'000'000};
  std::int64_t now_ms() const override { return ms.load(); }
};

// A relay engine wired to a relay on loopback, with two clocks of its own: `clock` drives timeouts
// and back-offs and stands still until a test advances it, `wall` gives the hour for rendezvous
// values. Nothing is reconciled by itself; a test runs single rounds with `pass()` or the loop
// with `start_tick()`. The runtime and the directory are declared first so that they are destroyed
// last, after the members that use them.
struct Harness {
  weftline_async::Runtime rt{{.workers = 2}};
  TempDir dir;
  std::shared_ptr<weftline_async::VirtualClock> clock = std::make_shared<weftline_async::VirtualClock>();
  std::shared_ptr<FixedWall> wall = std::make_shared<FixedWall>();
  std::unique_ptr<weftline_relay_testing::TestRelay> test_relay;
  std::shared_ptr<relay::RelayEngine> engine;
  engine::events::Client client;
  std::optional<weftline_async::WatchSender<bool>> shutdown_tx;
  weftline_async::TaskHandle<void> tick;

  // The options go to the relay before it starts, and the random source to the provisioner as it
  // is built, so neither can be changed later. Tests that need the hub, the host's gate or another
  // engine kind set those members on `engine` afterwards, before the first pass.
  explicit Harness(provision::RandomSource random = &zero_random, weftline_relay_testing::RelayOptions options = {}) {
    test_relay = weftline_relay_testing::TestRelay::start(rt.executor(), std::move(options));
    engine = std::make_shared<relay::RelayEngine>();
    engine->executor = rt.executor();
    engine->pool = rt.blocking_executor();
    engine->db = std::make_shared<db::dbq::SharedStateDb>(open_db(dir));
    engine->bus = std::make_shared<engine::events::EventBus>();
    engine->clock = clock;
    engine->wall = wall;
    engine->own_public.fill(9);
    auto [tx, rx] = weftline_async::make_watch<bool>(false);
    // The sending half is kept as a member so that a test can ask the tick task to stop; the
    // engine holds the receiving half.
    shutdown_tx.emplace(std::move(tx));
    engine->shutdown = rx;
    // The relay's certificate comes from its own CA, so that CA has to be among the manager's
    // roots or no listener could finish its TLS handshake.
    std::vector<std::vector<std::uint8_t>> roots{test_relay->ca().der()};
    engine->manager = std::move(*relay::RelayManager::create(roots, clock));
    engine->provisioner = std::make_unique<Provisioner>(provision::Timings{}, random);
    client = engine->bus->open_client();
    // Relay changes are delivered under kind 9, and at minor 2 changes of the provisioning state
    // alone are included. With another mask or a lower minor, `events()` would miss what the tests
    // wait for.
    client.subscription->set(engine::events::Subscription::mask_of({9}));
    client.minor->agree(2);
  }
  // The tick task is stopped before the manager, so that no further round starts a listener while
  // the manager shuts down. The handle is invalid in tests that never called `start_tick()`, hence
  // the guard.
  ~Harness() {
    if (tick.valid()) tick.abort();
    engine->manager->shutdown();
  }

  // Returns when the reconcile round itself is done. Listeners and token checks it started go on
  // in the background, which is why tests poll with `eventually` for their effects.
  void pass() { weftline_async::block_on(rt.executor(), relay::reconcile_relays(engine)); }
  void start_tick() { tick = weftline_async::spawn(rt.executor(), relay::tick_task(engine)); }

  template <typename F>
  auto with_db(F f) {
    return engine->db->with_db(f);
  }
  // Adding a URL that is already there replaces its token, which the lifecycle test uses. The row
  // counts as entered by hand, not provisioned. A failed assertion here ends this helper and marks
  // the test failed, but the test itself carries on.
  void add_relay(const std::string& url, std::span<const std::uint8_t> token, bool shared = false) {
    ASSERT_TRUE(with_db([&](db::StateDb& db) { return db::dbq::relay_add(db, url, token, shared, 1); }));
  }
  // Empties the outbox, so each event is returned once and a call whose result is dropped serves
  // to clear earlier ones. Events of other types are thrown away in the same sweep.
  std::vector<RelayChanged> events() {
    std::vector<RelayChanged> out;
    for (auto& e : drain(*client.outbox)) {
      if (auto* r = std::get_if<RelayChanged>(&e.event)) out.push_back(*r);
    }
    return out;
  }
  // Upgrades the relay saw at its control endpoint, with the bearer each carried.
  std::vector<std::optional<std::string>> upgrades() const {
    std::vector<std::optional<std::string>> out;
    // Counts sockets opened by dialers and accepts as well as the listener's. Refused upgrades are
    // counted too if they offered a protocol.
    for (const auto& s : test_relay->seen()) {
      if (s.target == "/relay/v1" && s.protocols) out.push_back(s.authorization);
    }
    return out;
  }
  // The key of the configured relay. With a peer id in place of `nullopt` it would name the relay
  // that peer supplied, a separate entry even at the same URL.
  RelayKey key() const { return RelayKey{test_relay->url(), std::nullopt}; }
};

std::string bearer(std::span<const std::uint8_t> token) {
  std::string out = "Bearer ";
  weftline_protocol::base64url::append(out, token);
  return out;
}

TEST(RelayManager, ListenerLifecycleAndEvents) {
  Harness h;
  // A relay the manager does not know reads like one that is not connected: status 1, no reason.
  // Status 2 is the connected one, as seen further down.
  EXPECT_EQ(h.engine->manager->status(h.key()), 1);
  EXPECT_EQ(h.engine->manager->reason(h.key()), std::nullopt);
  EXPECT_FALSE(h.engine->manager->signal(h.key()).connected);

  const auto token = h.test_relay->issue_token();
  h.add_relay(h.test_relay->url(), token, true);
  h.pass();
  auto first = h.events();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].relay.status, RelayLinkStatus::Disconnected);
  EXPECT_EQ(first[0].relay.reason, std::nullopt);
  EXPECT_TRUE(first[0].relay.shared);
  EXPECT_FALSE(first[0].removed);

  // The status task publishes the confirmation.
  std::vector<RelayChanged> later;
  // `events()` empties the outbox at each poll, so the predicate collects into `later`; otherwise
  // the events of a poll would be gone by the time they are checked.
  ASSERT_TRUE(eventually([&] {
    for (auto& e : h.events()) later.push_back(std::move(e));
    return !later.empty();
  }));
  ASSERT_EQ(later.size(), 1u);
  EXPECT_EQ(later[0].relay.status, RelayLinkStatus::Connected);
  EXPECT_EQ(later[0].relay.reason, std::nullopt);
  h.pass();
  h.pass();  // two passes change nothing
  EXPECT_EQ(h.upgrades().size(), 1u);
  EXPECT_EQ(h.upgrades()[0], bearer(token));
  EXPECT_EQ(h.engine->manager->status(h.key()), 2);

  // `shared` alone publishes nothing.
  ASSERT_TRUE(h.with_db([&](db::StateDb& db) {
    // Written straight to the row so that nothing but this column changes. The pass that follows
    // must not take it for a new relay or a new token.
    auto r = db.connection().execute_batch("UPDATE relays SET shared = 0");
    return r ? db::StateResult<void>{} : db::StateResult<void>(std::unexpected(db::StateError::io_other("update")));
  }));
  h.events();
  h.pass();
  EXPECT_TRUE(h.events().empty());

  // A replaced token: the old connection goes, a new upgrade carries the new bearer.
  const auto second = h.test_relay->issue_token();
  h.add_relay(h.test_relay->url(), second);
  h.pass();
  ASSERT_TRUE(eventually([&] { return h.upgrades().size() == 2; }));
  EXPECT_EQ(h.upgrades()[1], bearer(second));
  // One entry, because the replacement keeps its key: the listener is swapped under the same URL
  // and does not appear beside the old one.
  EXPECT_EQ(h.engine->manager->entries_locked().size(), 1u);

  // Removal: one removed event carrying the last record.
  ASSERT_TRUE(eventually([&] { return h.engine->manager->any_connected(); }));
  relay::emit_changes(*h.engine);  // whatever the status task has not published yet
  h.events();
  ASSERT_TRUE(h.with_db([&](db::StateDb& db) { return db::dbq::relay_remove(db, h.test_relay->url()); }));
  h.pass();
  auto removed = h.events();
  ASSERT_EQ(removed.size(), 1u);
  EXPECT_TRUE(removed[0].removed);
  // The event repeats the record as last published, so it says Connected although the listener is
  // gone. A subscriber has to go by `removed`, not by the status.
  EXPECT_EQ(removed[0].relay.status, RelayLinkStatus::Connected);
  relay::emit_changes(*h.engine);
  EXPECT_TRUE(h.events().empty());
  EXPECT_FALSE(h.engine->manager->any_connected());
}

TEST(RelayManager, ShutdownLeavesNothingConnected) {
  Harness h;
  h.add_relay(h.test_relay->url(), h.test_relay->issue_token());
  h.start_tick();
  ASSERT_TRUE(eventually([&] { return h.engine->manager->any_connected(); }));
  // The tick task is expected to end by itself on this signal, without being aborted. The manager
  // is then shut down here and once more by the harness's destructor, so a second shutdown has to
  // be harmless.
  h.shutdown_tx->send(true);
  ASSERT_TRUE(eventually([&] { return h.tick.is_finished(); }));
  h.engine->manager->shutdown();
  EXPECT_FALSE(h.engine->manager->any_connected());
  EXPECT_EQ(h.engine->manager->status(h.key()), 1);
}

TEST(Renewal, RefusedTokenIsCheckedRenewedAndReplaced) {
  // Lowered to trace so that even the finest log lines reach the sink. The sink is created before
  // the harness to catch lines from its start-up as well. The filter is not tied to the harness,
  // so the end of the test sets it back to info.
  weftline_log::set_filter(*weftline_log::Filter::parse("trace"));
  weftline_log::CaptureSink sink;
  Harness h;
  // A token the relay never issued, so it is refused. The stored expiry, 4,000,000,000 s, lies far
  // beyond the wall clock's 1,800,000,000 s, so the refusal and not the expiry is what sets off
  // the check.
  const std::string stale(32, 's');
  ASSERT_TRUE(h.with_db([&](db::StateDb& db) {
    return db::dbq::relay_insert_provisioned(db, h.test_relay->url(), bytes_of(stale), 4'000'000'000, 1);
  }));
  h.start_tick();
  // The relay refuses the stale token; the tick checks it, renews it and restarts the listener.
  ASSERT_TRUE(eventually([&] { return h.engine->manager->any_connected(); }));
  std::vector<std::pair<std::string, std::optional<std::string>>> requests;
  for (const auto& s : h.test_relay->seen()) requests.emplace_back(s.method + " " + s.target, s.authorization);
  const auto stale_bearer = bearer(bytes_of(stale));
  // Exactly four requests: the refused upgrade, the check with the same token, the registration
  // without any bearer, and the upgrade with the new token. The clock is never advanced, because
  // `zero_random` makes the renewal delay 0 s; with a longer delay this would hang at the third.
  ASSERT_EQ(requests.size(), 4u);
  EXPECT_EQ(requests[0], (std::pair<std::string, std::optional<std::string>>{"GET /relay/v1", stale_bearer}));
  EXPECT_EQ(requests[1], (std::pair<std::string, std::optional<std::string>>{"GET /relay/v1/token", stale_bearer}));
  EXPECT_EQ(requests[2].first, "POST /relay/v1/token");
  EXPECT_EQ(requests[2].second, std::nullopt);
  EXPECT_EQ(h.test_relay->seen()[2].body, std::string("\xA0", 1));
  EXPECT_EQ(requests[3].first, "GET /relay/v1");

  // The new token replaced the old one in the row, sealed, and the state is back to 0.
  auto row = h.with_db([&](db::StateDb& db) { return db::dbq::relay_provisioned_token(db, h.test_relay->url()); });
  // Two layers: the query must have worked, and the row must hold a provisioned token.
  ASSERT_TRUE(row && *row);
  EXPECT_EQ(requests[3].second, bearer((*row)->bytes()));
  EXPECT_NE(std::string(reinterpret_cast<const char*>((*row)->data()), (*row)->size()), stale);
  auto sealed = h.with_db([&](db::StateDb& db) -> db::StateResult<std::string> {
    return query_text(db.connection(), "SELECT hex(access_token_enc) || ':' || provisioned || ':' || shared FROM relays");
  });
  ASSERT_TRUE(sealed);
  // In capitals to match what SQLite's `hex()` returns. With lower-case digits the search would
  // find nothing even if the token were stored in the clear.
  std::string plain_hex;
  for (auto b : (*row)->bytes()) plain_hex += fmt::format("{:02X}", b);
  EXPECT_EQ(sealed->find(plain_hex), std::string::npos);
  // The tail reads provisioned 1, shared 0: a renewal keeps the row marked as provisioned, so it
  // can be renewed again.
  EXPECT_TRUE(sealed->ends_with(":1:0"));
  EXPECT_TRUE(eventually([&] { return h.engine->provisioner->state(h.test_relay->url()) == ProvisionState::Ok; }));

  // Nothing logged carries either token, raw or in base64url; relay management logs nothing.
  std::string fresh_b64;
  weftline_protocol::base64url::append(fresh_b64, (*row)->bytes());
  std::string stale_b64;
  weftline_protocol::base64url::append(stale_b64, bytes_of(stale));
  const std::string fresh_raw(reinterpret_cast<const char*>((*row)->data()), (*row)->size());
  for (const auto& r : sink.records()) {
    for (const auto& secret : {fresh_b64, stale_b64, fresh_raw, stale}) EXPECT_EQ(r.line.find(secret), std::string::npos);
    EXPECT_FALSE(r.target.starts_with("weftline_core::engine")) << r.line;
  }
  weftline_log::set_filter(weftline_log::Filter::info());
}

TEST(Renewal, AConnectionDuringTheRenewalDelayMeansNoRegistration) {
  Harness h(&failing_random);  // a renewal delay of 30 s
  const auto token = h.test_relay->issue_token();
  ASSERT_TRUE(h.with_db([&](db::StateDb& db) {
    return db::dbq::relay_insert_provisioned(db, h.test_relay->url(), token, 4'000'000'000, 1);
  }));
  // The relay refuses the first upgrade and the check, then takes the token again.
  std::atomic<int> refusals{2};
  h.test_relay->set_script([&](const weftline_relay_testing::SeenRequest& r) -> std::optional<weftline_relay_testing::Script> {
    if (r.method != "GET" || refusals.load() == 0) return std::nullopt;
    --refusals;
    weftline_relay_testing::Script s;
    s.kind = weftline_relay_testing::Script::Kind::raw;
    s.raw = "HTTP/1.1 401 Unauthorized\r\nContent-Length: 0\r\n\r\n";
    return s;
  });
  const auto url = h.test_relay->url();
  h.start_tick();
  ASSERT_TRUE(eventually([&] { return h.engine->provisioner->state(url) == ProvisionState::Renewing; }));
  // The listener's back-off runs out before the delay does: it connects again.
  ASSERT_TRUE(eventually([&] {
    // A third request is the listener's second attempt. The clock goes in steps of 1 s with 20 ms
    // of real time after each, so that the attempt can complete before the virtual time reaches
    // the 30 s of the renewal delay.
    if (h.test_relay->seen().size() >= 3) return true;
    h.clock->advance(1s);
    std::this_thread::sleep_for(20ms);
    return false;
  }));
  ASSERT_TRUE(eventually([&] { return h.engine->manager->any_connected(); }));
  // Goes on stepping the clock until the delay has run out or the connection has cleared the
  // state. Either way the flow must end in Ok without having registered.
  ASSERT_TRUE(eventually([&] {
    if (h.engine->provisioner->state(url) == ProvisionState::Ok) return true;
    h.clock->advance(1s);
    std::this_thread::sleep_for(20ms);
    return false;
  }));
  for (const auto& r : h.test_relay->seen()) EXPECT_NE(r.method, "POST");
}

TEST(Renewal, ACheckAnsweredRateLimitedWaitsItsRetryAfter) {
  Harness h;
  const std::string stale(32, 's');
  ASSERT_TRUE(h.with_db([&](db::StateDb& db) {
    return db::dbq::relay_insert_provisioned(db, h.test_relay->url(), bytes_of(stale), 4'000'000'000, 1);
  }));
  // Checks are refused as rate limited with a retry-after of 3,600 s; upgrades stay refused.
  h.test_relay->set_script([](const weftline_relay_testing::SeenRequest& r) -> std::optional<weftline_relay_testing::Script> {
    // The listener's upgrades are left to the relay, which refuses the unknown token each time. So
    // there is a constant reason to check, and the rate limit alone holds the checks back.
    if (r.target != "/relay/v1/token") return std::nullopt;
    const std::string body{'\xA2', '\x01', '\x01', '\x02', '\x19', '\x0E', '\x10'};
    weftline_relay_testing::Script s;
    s.kind = weftline_relay_testing::Script::Kind::raw;
    s.raw = fmt::format("HTTP/1.1 429 Too Many Requests\r\nContent-Type: application/cbor\r\nContent-Length: {}\r\n\r\n{}",
                        body.size(), body);
    return s;
  });
  // Counts registrations as well as checks, so a renewal started by mistake would show up here
  // too.
  auto checks = [&] {
    std::size_t n = 0;
    for (const auto& r : h.test_relay->seen()) n += r.target == "/relay/v1/token" ? 1 : 0;
    return n;
  };
  h.start_tick();
  // The answer is taken in before the clock moves: moved while the check still waits for it,
  // the clock would end that exchange as unreachable instead.
  const auto key = db::dbq::record_key(h.test_relay->url());
  const auto interval = h.engine->provisioner->timings().check_interval;
  ASSERT_TRUE(eventually([&] {
    // A check puts the next one an interval away as it starts; the answer, an hour.
    const auto rec = h.engine->provisioner->record(key);
    // Starting a check sets `check_after` to now plus the interval, and the rate-limited answer
    // then moves it to an hour from now. Strictly more than the interval is therefore proof that
    // the answer has been handled, not just that the request was seen.
    return checks() == 1 && rec && rec->check_after && *rec->check_after > h.clock->now() + interval;
  }));
  // 59 minutes on: the listener keeps being refused, and nothing is checked again.
  for (int i = 0; i < 118; ++i) {
    h.clock->advance(30s);
    std::this_thread::sleep_for(5ms);
  }
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(checks(), 1u);
  EXPECT_NE(h.engine->provisioner->state(h.test_relay->url()), ProvisionState::Renewing);
  // Past the hour, the next look checks again. Each step gives a check that began a second of
  // real time to reach the relay: the clock moved on under a connection still being made would
  // end it as unreachable before its request went out (a loaded machine takes that long).
  EXPECT_TRUE(eventually(
      [&] {
        // One step each time the outer poll comes round. Two steps complete the hour; the rest are
        // spare, for when the next look comes a little later.
        h.clock->advance(30s);
        return eventually([&] { return checks() == 2; }, 1s);
      },
      60s));
}

// The relay's token requests seen so far (checks and registrations).
std::size_t token_requests(Harness& h, std::string_view method) {
  std::size_t n = 0;
  for (const auto& r : h.test_relay->seen()) n += r.target == "/relay/v1/token" && r.method == method ? 1 : 0;
  return n;
}

// A renewal whose store finds another token in the row (stored meanwhile, between the
// registration and its answer) changes nothing: the other token stays, the state stays 1.
TEST(Renewal, AStoreThatFindsAnotherTokenChangesNothing) {
  Harness h;
  const std::string stale(32, 's');
  const auto url = h.test_relay->url();
  ASSERT_TRUE(h.with_db([&](db::StateDb& db) {
    return db::dbq::relay_insert_provisioned(db, url, bytes_of(stale), 4'000'000'000, 1);
  }));
  const auto other = h.test_relay->issue_token();
  std::atomic<bool> replaced{false};
  h.test_relay->set_script([&](const weftline_relay_testing::SeenRequest& r) -> std::optional<weftline_relay_testing::Script> {
    // `exchange` makes the swap happen on the first registration only. The script runs before the
    // relay answers, so the row already holds `other` when the renewal comes to store its new
    // token.
    if (r.method == "POST" && !replaced.exchange(true)) {
      // `relay_renew` replaces the token only if the row still holds the one named as old. It
      // succeeds here with `stale`, and for that same reason the renewal's own store, which also
      // names `stale`, finds no match.
      auto stored = h.with_db([&](db::StateDb& db) { return db::dbq::relay_renew(db, url, bytes_of(stale), other, 5'000'000'000); });
      EXPECT_TRUE(stored && *stored);
    }
    return std::nullopt;  // the token service answers as usual: a new token
  });
  h.start_tick();
  const auto key = db::dbq::record_key(url);
  ASSERT_TRUE(eventually([&] {
    const auto rec = h.engine->provisioner->record(key);
    // A registration seen by the relay is not enough: `running` goes false when the flow has
    // finished, and only then is it settled whether the store changed the row.
    return token_requests(h, "POST") == 1 && rec && !rec->running;
  }));
  EXPECT_EQ(h.engine->provisioner->state(url), ProvisionState::Renewing);
  auto row = h.with_db([&](db::StateDb& db) { return db::dbq::relay_provisioned_token(db, url); });
  ASSERT_TRUE(row && *row);
  EXPECT_TRUE((*row)->eq(SecretBytes(std::span<const std::uint8_t>(other))));
}

// A stored expiry that has passed starts a check at the first look after start only; later
// passes do not look at it (here the relay is unreachable, never refusing the token).
TEST(Renewal, APassedExpiryIsCheckedAtTheFirstLookOnly) {
  Harness h;
  h.test_relay->set_script([](const weftline_relay_testing::SeenRequest& r) -> std::optional<weftline_relay_testing::Script> {
    // Upgrades get a 503, which is a failed connection but no refusal of the token. That leaves
    // the stored expiry as the one possible cause of a check.
    if (r.target != "/relay/v1") return std::nullopt;
    weftline_relay_testing::Script s;
    s.kind = weftline_relay_testing::Script::Kind::raw;
    s.raw = "HTTP/1.1 503 Service Unavailable\r\nContent-Length: 0\r\n\r\n";
    return s;
  });
  const auto url = h.test_relay->url();
  const auto key = db::dbq::record_key(url);
  const auto token = h.test_relay->issue_token();
  const auto expire = [&] {
    ASSERT_TRUE(h.with_db([&](db::StateDb& db) -> db::StateResult<void> {
      test::exec(db.connection(), "UPDATE relays SET token_expires_at = 1000");
      return {};
    }));
  };
  ASSERT_TRUE(h.with_db([&](db::StateDb& db) { return db::dbq::relay_insert_provisioned(db, url, token, 1000, 1); }));
  const auto settled = [&] {
    // A check runs in the background after the pass returns, so request counts are compared only
    // once no flow is running. The record must exist as well; none means nothing has been started
    // yet.
    const auto rec = h.engine->provisioner->record(key);
    return rec && !rec->running;
  };
  h.pass();
  ASSERT_TRUE(eventually([&] { return token_requests(h, "GET") == 1 && settled(); }));
  // The relay's answer stored a later expiry; put the passed one back, and let the interval
  // between checks pass.
  expire();
  // One second past the interval, so that it can't be what holds a second check back. If the count
  // still stays at 1, it is the first-look rule that does it.
  h.clock->advance(h.engine->provisioner->timings().check_interval + 1s);
  for (int i = 0; i < 2; ++i) {
    h.pass();
    ASSERT_TRUE(eventually(settled));
  }
  EXPECT_EQ(token_requests(h, "GET"), 1u);
  EXPECT_EQ(h.engine->manager->signal(h.key()).refused, false);

  // A relay removed and added again is looked at afresh, as at start.
  h.engine->provisioner->cancel(url);
  h.pass();
  EXPECT_TRUE(eventually([&] { return token_requests(h, "GET") == 2 && settled(); }));
}

// A change of the provisioning state alone reaches subscribers of minor 2 or more; the record
// published is the new one either way, so nothing follows.
TEST(RelayManager, AProvisioningStateChangeAloneReachesOnlyMinorTwo) {
  Harness h;
  // A second subscriber with the same mask but minor 1, so that any difference between the two
  // outboxes comes from the minor alone.
  auto minor1 = h.engine->bus->open_client();
  minor1.subscription->set(engine::events::Subscription::mask_of({9}));
  minor1.minor->agree(1);
  const auto url = h.test_relay->url();
  ASSERT_TRUE(h.with_db([&](db::StateDb& db) {
    return db::dbq::relay_insert_provisioned(db, url, h.test_relay->issue_token(), 4'000'000'000, 1);
  }));
  h.pass();
  ASSERT_TRUE(eventually([&] { return h.engine->manager->any_connected(); }));
  // Publishes whatever is still pending and clears both outboxes, so that the events below come
  // from the failure alone.
  relay::emit_changes(*h.engine);
  h.events();
  (void)drain(*minor1.outbox);

  const auto key = db::dbq::record_key(url);
  const auto rec = h.engine->provisioner->record(key);
  ASSERT_TRUE(rec);
  // The owner is read from the record, because a failure reported under another owner would be
  // ignored and nothing would be published. The relay's link is not touched, so the provisioning
  // state changes while the status stays Connected.
  h.engine->provisioner->fail(key, rec->owner, Failure{FailureClass::Busy, false, 60s}, h.clock->now());
  relay::emit_changes(*h.engine);
  const auto seen = h.events();
  ASSERT_EQ(seen.size(), 1u);
  EXPECT_EQ(seen[0].relay.provision, ProvisionState::Busy);
  EXPECT_EQ(seen[0].relay.status, RelayLinkStatus::Connected);
  EXPECT_TRUE(drain(*minor1.outbox).empty());
  // Nothing new for either subscriber: the change counts as published although minor 1 was never
  // sent it, so it is not held back for later.
  relay::emit_changes(*h.engine);
  EXPECT_TRUE(h.events().empty());
  EXPECT_TRUE(drain(*minor1.outbox).empty());
}

TEST(Renewal, ABrowserHostedEngineChecksOnlyAfterThreeFailures) {
  Harness h;
  // Set before the tick starts, so that the first round already goes by the browser rule.
  h.engine->kind = engine::EngineKind::Browser;
  const std::string stale(32, 's');
  ASSERT_TRUE(h.with_db([&](db::StateDb& db) {
    return db::dbq::relay_insert_provisioned(db, h.test_relay->url(), bytes_of(stale), 4'000'000'000, 1);
  }));
  auto checks = [&] {
    std::size_t n = 0;
    for (const auto& r : h.test_relay->seen()) n += r.target == "/relay/v1/token" ? 1 : 0;
    return n;
  };
  h.start_tick();
  // A refused upgrade is a failure like any other there: the first one starts no check.
  ASSERT_TRUE(eventually([&] { return h.engine->manager->signal(h.key()).failure_count >= 1; }));
  // Real time for a check to arrive if one had been started wrongly. The virtual clock stands
  // still meanwhile, so no second upgrade can add to the failures.
  std::this_thread::sleep_for(300ms);
  EXPECT_EQ(checks(), 0u);
  ASSERT_TRUE(eventually([&] {
    if (checks() > 0) return true;
    h.clock->advance(1s);
    std::this_thread::sleep_for(10ms);
    return false;
  }));
  // Three refused upgrades came before the first check.
  std::size_t upgrades_first = 0;
  // Walks the requests in the order they arrived and stops at the first token request. The bound
  // is at least 3, as another upgrade may arrive between the third refusal and the check.
  for (const auto& r : h.test_relay->seen()) {
    if (r.target == "/relay/v1/token") break;
    upgrades_first += r.target == "/relay/v1" ? 1 : 0;
  }
  EXPECT_GE(upgrades_first, 3u);
}

// A trusted peer with a rendezvous key, inserted directly.
void add_trusted_peer(Harness& h, const std::string& id, std::uint8_t key_fill) {
  auto r = h.with_db([&](db::StateDb& db) -> db::StateResult<void> {
    // The 64 hex digits give a 32-byte blob for the public key. The id is pasted into the
    // statement as text, which works for the plain letters used here; one with a quote in it would
    // break the SQL.
    auto ins = db.connection().execute_batch(fmt::format(
        "INSERT INTO peers(peer_id, static_public, display_name, status, paired_at) "
        "VALUES ('{}', x'{}', 'Peer', 'trusted', 1)",
        id, std::string(64, 'a')));
    if (!ins) return std::unexpected(db::StateError::io_other("insert"));
    std::array<std::uint8_t, 32> key{};
    key.fill(key_fill);
    // Sealed under the table, the column and the peer's id, so the same three have to be used when
    // it is opened. The id must therefore be the one the row was inserted with.
    auto sealed = db.seal("peers", "relay_rendezvous_key_enc", id, key);
    if (!sealed) return std::unexpected(sealed.error());
    auto st = db.connection().prepare("UPDATE peers SET relay_rendezvous_key_enc = ?1 WHERE peer_id = ?2");
    if (!st || !st->bind(1, std::span<const std::uint8_t>(*sealed)) || !st->bind(2, std::string_view(id)) ||
        !st->execute())
      return std::unexpected(db::StateError::io_other("update"));
    return {};
  });
  ASSERT_TRUE(r);
}

// With the host's admission, a supplied relay whose origin is neither confirmed nor configured
// gets no listener and is never contacted, and the host hears of its origin once; without it
// every supplied relay is kept.
TEST(RelayReconcile, SuppliedRelaysPassTheHostsGate) {
  struct Case {
    const char* what;
    bool host;
    bool confirmed;
    bool kept;
  };
  for (const auto& c : {Case{"no host", false, false, true}, Case{"host, unconfirmed", true, false, false},
                        Case{"host, confirmed", true, true, true}}) {
    SCOPED_TRACE(c.what);
    Harness h;
    const std::string peer(32, 's');
    add_trusted_peer(h, peer, 5);
    const auto url = h.test_relay->url();
    const auto token = h.test_relay->issue_token();
    ASSERT_TRUE(h.with_db([&](db::StateDb& db) -> db::StateResult<void> {
      auto sealed = db.seal("peers", "supplied_relay_token_enc", peer, token);
      if (!sealed) return std::unexpected(sealed.error());
      auto st = db.connection().prepare(
          "UPDATE peers SET supplied_relay_url = ?1, supplied_relay_token_enc = ?2 WHERE peer_id = ?3");
      if (!st || !st->bind(1, std::string_view(url)) || !st->bind(2, std::span<const std::uint8_t>(*sealed)) ||
          !st->bind(3, std::string_view(peer)) || !st->execute())
        return std::unexpected(db::StateError::io_other("update"));
      return {};
    }));
    relay_gate::OriginSet confirmed;
    // The gate works on origins and not on whole URLs, so the confirmed entry is derived with
    // `origin_of`, as is the one expected in `asked`.
    if (c.confirmed) confirmed.insert(*db::dbq::origin_of(url));
    relay_gate::RelayGate gate(std::move(confirmed));
    std::vector<std::string> asked;
    if (c.host)
      h.engine->host = relay::HostAdmission{
          &gate, [&](const std::string& origin, const std::string& from) { asked.push_back(origin + " " + from); },
          [] { return false; }};
    // Two passes, so that a host asked again at each pass would show as a second entry in `asked`.
    h.pass();
    h.pass();
    const RelayKey key{url, peer};
    {
      std::lock_guard lock(h.engine->manager->entries_mutex());
      EXPECT_EQ(h.engine->manager->entries_locked().contains(key), c.kept);
    }
    if (c.kept) {
      EXPECT_TRUE(eventually([&] { return !h.upgrades().empty(); }));
    } else {
      // That nothing is contacted can't be polled for, so a listener started by mistake gets 200
      // ms to show itself.
      std::this_thread::sleep_for(200ms);
      EXPECT_TRUE(h.upgrades().empty());
    }
    // A question is expected in just one case, host present and origin unconfirmed: a single entry
    // with the origin and the supplying peer's id.
    EXPECT_EQ(asked, c.host && !c.confirmed ? std::vector<std::string>{*db::dbq::origin_of(url) + " " + peer}
                                            : std::vector<std::string>{});
  }
}

TEST(RelayedIncoming, SessionStreamReachesTheHubWithItsPermit) {
  namespace rc = weftline_relay_client;
  namespace rm = weftline_protocol::relay;
  Harness h;
  h.engine->inbound = std::make_shared<weftline_async::Semaphore>(64);
  std::mutex handed_mutex;
  std::vector<std::pair<std::uint8_t, std::size_t>> handed;  // kind, permits left
  std::vector<relay::RelayedStream> streams;
  // Runs on an engine thread, hence the mutex. The permit is a parameter and lives until the
  // callback returns, so `available()` read inside sees 63 of 64. The streams are stored so that
  // they are not closed as the callback ends.
  h.engine->sessions = [&](relay::RelayedStream s, weftline_async::SemaphorePermit) {
    std::lock_guard lock(handed_mutex);
    handed.emplace_back(s.kind, h.engine->inbound->available());
    streams.push_back(std::move(s));
  };
  const std::string peer(32, 'q');
  add_trusted_peer(h, peer, 5);
  const auto token = h.test_relay->issue_token();
  h.add_relay(h.test_relay->url(), token);
  h.pass();
  ASSERT_TRUE(eventually([&] { return h.engine->manager->any_connected(); }));

  // A dialer finds this device under the value of the current hour.
  const auto own = weftline_crypto::identity::peer_id(h.engine->own_public);
  // Uses the same key filling as `add_trusted_peer` above and the id derived from the engine's
  // public key. If either differed, the value would match none that the listener registered, and
  // the dial would find nobody.
  const auto values = relay::rendezvous_values(own, peer, key_filled(5), relay::hour_of(h.wall->now_ms()));
  // Plays the other device: opens a data connection, names the rendezvous value, waits for the
  // relay's answer and then writes a single byte, 2. That byte is what reaches the hub as the
  // stream's kind. A true result means just that the byte was written, so the hand-over is polled
  // for separately.
  auto dial = [&]() -> boost::asio::awaitable<bool> {
    std::vector<std::vector<std::uint8_t>> roots{h.test_relay->ca().der()};
    auto client = rc::connect::RelayClient::create(roots, h.clock);
    rc::connect::RelayTarget target;
    target.url = h.test_relay->url();
    target.token.emplace(std::span<const std::uint8_t>(token));
    std::vector<std::string> offers{"weftline.v1"};
    auto opening = rc::connect::open_socket(*client, target, std::move(offers), true);
    auto dialed = co_await std::move(opening);
    if (!dialed) co_return false;
    rm::Dial d;
    std::copy(values[1].bytes().begin(), values[1].bytes().end(), d.rendezvous.begin());
    const rm::RelayMessage message = d;
    auto sending = rc::connect::send_message(dialed->socket, message);
    if (!co_await std::move(sending)) co_return false;
    auto joining = rc::connect::expect_message(std::chrono::seconds(25), dialed->socket);
    if (!co_await std::move(joining)) co_return false;
    weftline_transport::ByteStream a(weftline_transport::ws::WsStream::dialing(std::move(dialed->socket)));
    const std::array<std::byte, 1> selector{std::byte{2}};
    auto writing = weftline_transport::write_all(a, selector);
    co_return static_cast<bool>(co_await std::move(writing));
  };
  ASSERT_TRUE(weftline_async::block_on(h.rt.executor(), dial()));
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(handed_mutex);
    return !handed.empty();
  }));
  std::lock_guard lock(handed_mutex);
  EXPECT_EQ(handed[0].first, 2);
  EXPECT_EQ(handed[0].second, 63u);  // the permit went with the stream
  auto ups = h.test_relay->seen();
  // The listener's upgrade, the dialer's, and the one this device opened to accept. The accept
  // comes last and offers the protocol the dialer asked for.
  ASSERT_GE(ups.size(), 3u);
  EXPECT_EQ(ups.back().protocols, std::optional<std::string>("weftline.v1"));
}

using ProvisionAnswer = std::expected<weftline_protocol::ipc::RelayProvisionResult, weftline_core::ipc::ApiError>;
using weftline_protocol::ipc::ProvisionOutcome;

ProvisionAnswer request(Harness& h, std::string url) {
  return weftline_async::block_on(h.rt.executor(), provision::provision_relay(h.engine, std::move(url)));
}

TEST(ProvisionRequest, RefusalsBeforeAnyNetworkUse) {
  Harness h;
  const auto port = std::to_string(h.test_relay->port());
  // Rejected for their form: no host, a scheme in capitals, a query, a fragment, and a scheme
  // other than wss. These are errors with a text for the user, unlike the URL with a path below,
  // which is well formed and gets an outcome.
  for (const std::string url : {"wss://", "WSS://127.0.0.1", "wss://127.0.0.1?x", "wss://127.0.0.1/#x", "ws://127.0.0.1"}) {
    auto r = request(h, url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().code, weftline_protocol::error::ErrorCode::IpcInvalidParams);
    EXPECT_EQ(r.error().message, std::string(provision::kUrlFormText));
  }
  auto path = request(h, "wss://127.0.0.1:" + port + "/x");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->outcome, ProvisionOutcome::Unsupported);
  EXPECT_EQ(path->relay, std::nullopt);

  h.add_relay(h.test_relay->url(), bytes_of("typed"));
  // A token typed in by hand is not replaced by a provisioned one. The form with a trailing slash
  // is refused too, because it stands for the same relay.
  for (const auto& url : {h.test_relay->url(), h.test_relay->url() + "/"}) {
    auto r = request(h, url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(r.error().message, std::string(provision::kEnteredTokenText));
  }
  EXPECT_TRUE(h.test_relay->seen().empty());
}

TEST(ProvisionRequest, ConcurrentFormsMakeOneRegistration) {
  Harness h;
  // The two spellings differ by the trailing slash alone and must come down to one key. Whichever
  // request is first owns the registration; the other joins it or finds its stored result, so the
  // relay sees a single POST in either case.
  auto one = weftline_async::spawn(h.rt.executor(), provision::provision_relay(h.engine, h.test_relay->url()));
  auto two = weftline_async::spawn(h.rt.executor(), provision::provision_relay(h.engine, h.test_relay->url() + "/"));
  auto a = weftline_async::block_on(h.rt.executor(), one.join());
  auto b = weftline_async::block_on(h.rt.executor(), two.join());
  ASSERT_TRUE(a && *a && b && *b);
  ASSERT_EQ((*a)->outcome, ProvisionOutcome::Registered);
  ASSERT_EQ((*b)->outcome, ProvisionOutcome::Registered);
  EXPECT_EQ((*a)->relay, (*b)->relay);
  ASSERT_TRUE((*a)->relay);
  EXPECT_FALSE((*a)->relay->shared);
  EXPECT_EQ((*a)->relay->provision, ProvisionState::Ok);
  // Provisioning stores the row but opens no connection. The listener starts with the next pass,
  // at the end of this test.
  EXPECT_EQ((*a)->relay->status, RelayLinkStatus::Disconnected);
  const auto seen = h.test_relay->seen();
  ASSERT_EQ(seen.size(), 1u);
  // The request is compared byte for byte, so a reordered or added header fails here.
  EXPECT_EQ(seen[0].raw_head + seen[0].body,
            "POST /relay/v1/token HTTP/1.1\r\nHost: 127.0.0.1:" + std::to_string(h.test_relay->port()) +
                "\r\nContent-Type: application/cbor\r\nContent-Length: 1\r\nConnection: close\r\n\r\n\xA0");
  {
    std::lock_guard lock(h.engine->provisioner->inflight_mutex());
    // The entry must go once the registration is over, or later requests for this relay would join
    // one that no longer runs.
    EXPECT_TRUE(h.engine->provisioner->inflight_locked().empty());
  }
  auto row = h.with_db([&](db::StateDb& db) -> db::StateResult<std::string> {
    return query_text(db.connection(), "SELECT provisioned || ':' || shared FROM relays");
  });
  EXPECT_EQ(*row, "1:0");

  // Provisioned before: answered at once, without a request; then the listener connects with
  // the issued token.
  auto again = request(h, h.test_relay->url());
  ASSERT_TRUE(again);
  EXPECT_EQ(again->outcome, ProvisionOutcome::Registered);
  // Still the one request from before: the answer came from the stored row.
  EXPECT_EQ(h.test_relay->seen().size(), 1u);
  h.pass();
  EXPECT_TRUE(eventually([&] { return h.engine->manager->any_connected(); }));
}

// A token service answer: status line and a CBOR error body {1: code, 2: retry}.
std::string token_refusal(int status, std::string_view reason, std::uint8_t code) {
  // The cast is needed because a braced list does not allow narrowing from `uint8_t` to `char` for
  // a value known only at run time.
  const std::string body{'\xA2', '\x01', static_cast<char>(code), '\x02', '\x00'};
  return fmt::format("HTTP/1.1 {} {}\r\nContent-Type: application/cbor\r\nContent-Length: {}\r\n\r\n{}", status,
                     reason, body.size(), body);
}

// A failed query gives -1, so that it can't pass for an empty table when a test expects 0.
std::int64_t relay_rows(Harness& h) {
  auto n = h.with_db([&](db::StateDb& db) -> db::StateResult<std::int64_t> {
    return query_int(db.connection(), "SELECT count(*) FROM relays");
  });
  return n ? *n : -1;
}

TEST(ProvisionRequest, OutcomesOfRefusalsAndUnexpectedAnswersStoreNothing) {
  Harness h;
  // The code in the body decides, not the HTTP status alone: 429 means rate limited with code 1
  // but busy with code 4, and 503 splits into three outcomes. An answer without such a body, like
  // the 404 and the 418, counts as a relay without a token service.
  const struct {
    std::string answer;
    ProvisionOutcome outcome;
  } cases[] = {
      {token_refusal(429, "Too Many Requests", 1), ProvisionOutcome::RateLimited},
      {token_refusal(429, "Too Many Requests", 4), ProvisionOutcome::Busy},
      {token_refusal(503, "Service Unavailable", 2), ProvisionOutcome::IssuanceOff},
      {token_refusal(503, "Service Unavailable", 3), ProvisionOutcome::Busy},
      {token_refusal(503, "Service Unavailable", 5), ProvisionOutcome::Overloaded},
      {"HTTP/1.1 404 Not Found\r\nContent-Length: 0\r\n\r\n", ProvisionOutcome::Unsupported},
      {"HTTP/1.1 418 Teapot\r\nContent-Length: 0\r\n\r\n", ProvisionOutcome::Unsupported},
  };
  for (const auto& c : cases) {
    h.test_relay->set_script([raw = c.answer](const weftline_relay_testing::SeenRequest&) {
      weftline_relay_testing::Script s;
      s.kind = weftline_relay_testing::Script::Kind::raw;
      s.raw = raw;
      return std::optional(s);
    });
    // The same URL in every case: a refusal does not put off the next request a user makes, or the
    // later cases would repeat an earlier outcome.
    auto r = request(h, h.test_relay->url());
    ASSERT_TRUE(r) << c.answer;
    EXPECT_EQ(r->outcome, c.outcome) << c.answer;
    EXPECT_EQ(r->relay, std::nullopt);
    EXPECT_EQ(relay_rows(h), 0);
  }
  // A path: no token API, no connection.
  const auto connections = h.test_relay->connections();
  auto path = request(h, h.test_relay->url() + "/x");
  ASSERT_TRUE(path);
  EXPECT_EQ(path->outcome, ProvisionOutcome::Unsupported);
  EXPECT_EQ(h.test_relay->connections(), connections);
}

TEST(ProvisionRequest, AFailingStoreAnswers302AndStoresNothing) {
  Harness h;
  ASSERT_TRUE(h.with_db([&](db::StateDb& db) -> db::StateResult<void> {
    // The trigger makes each insert fail, so the relay does register a token but it can't be
    // stored. The caller must get the storage error, not the Registered outcome.
    auto r = db.connection().execute_batch(
        "CREATE TRIGGER no_relays BEFORE INSERT ON relays BEGIN SELECT RAISE(ABORT, 'refused'); END;");
    if (!r) return std::unexpected(db::StateError::io_other("trigger"));
    return {};
  }));
  auto r = request(h, h.test_relay->url());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().code, weftline_protocol::error::ErrorCode::StorageFailure);
  EXPECT_EQ(r.error().message, std::nullopt);
  EXPECT_EQ(relay_rows(h), 0);
  std::lock_guard lock(h.engine->provisioner->inflight_mutex());
  EXPECT_TRUE(h.engine->provisioner->inflight_locked().empty());
}

TEST(ProvisionRequest, AnAbandonedOwnerGivesItsJoinersUnreachableAndTheNextRequestRegisters) {
  Harness h;
  // The first registration is never answered; later ones are.
  std::atomic<int> posts{0};
  h.test_relay->set_script([&](const weftline_relay_testing::SeenRequest& r) -> std::optional<weftline_relay_testing::Script> {
    // `posts` is raised for POSTs alone, as the method is tested first. The first finds 0 and gets
    // silence; a later one finds 1 or more and is served normally.
    if (r.method != "POST" || posts++ > 0) return std::nullopt;
    weftline_relay_testing::Script s;
    s.kind = weftline_relay_testing::Script::Kind::silence;
    return s;
  });
  auto owner = weftline_async::spawn(h.rt.executor(), provision::provision_relay(h.engine, h.test_relay->url()));
  ASSERT_TRUE(eventually([&] { return posts.load() == 1; }));
  auto joiner = weftline_async::spawn(h.rt.executor(), provision::provision_relay(h.engine, h.test_relay->url() + "/"));
  // The joiner's look-up and join take far less than this; it then waits on the owner.
  std::this_thread::sleep_for(1s);
  // Aborting the owner destroys its flow in the middle of the exchange. The joiner must be
  // released with Unreachable and neither wait forever nor register in the owner's place, hence
  // still one POST.
  owner.abort();
  auto joined = weftline_async::block_on(h.rt.executor(), joiner.join());
  ASSERT_TRUE(joined && *joined);
  EXPECT_EQ((*joined)->outcome, ProvisionOutcome::Unreachable);
  EXPECT_EQ((*joined)->relay, std::nullopt);
  EXPECT_EQ(posts.load(), 1);
  // The owner's entry goes as its task unwinds, which may be just after the joiner answered.
  ASSERT_TRUE(eventually([&] {
    std::lock_guard lock(h.engine->provisioner->inflight_mutex());
    return h.engine->provisioner->inflight_locked().empty();
  }));
  auto next = request(h, h.test_relay->url());
  ASSERT_TRUE(next);
  EXPECT_EQ(next->outcome, ProvisionOutcome::Registered);
  EXPECT_EQ(posts.load(), 2);
}

TEST(ProvisionRequest, AnExpiryBeyondTheLargestSignedValueIsStoredAsIt) {
  Harness h;
  h.test_relay->set_script([](const weftline_relay_testing::SeenRequest&) {
    // {1: 32 bytes of 7, 2: 2^64 - 1}
    std::string body{'\xA2', '\x01', '\x58', '\x20'};
    body += std::string(32, '\x07');
    body += std::string{'\x02', '\x1B'} + std::string(8, '\xFF');
    weftline_relay_testing::Script s;
    s.kind = weftline_relay_testing::Script::Kind::raw;
    s.raw = fmt::format("HTTP/1.1 201 Created\r\nContent-Type: application/cbor\r\nContent-Length: {}\r\n\r\n{}",
                        body.size(), body);
    return std::optional(s);
  });
  auto r = request(h, h.test_relay->url());
  ASSERT_TRUE(r);
  EXPECT_EQ(r->outcome, ProvisionOutcome::Registered);
  auto expiry = h.with_db([&](db::StateDb& db) -> db::StateResult<std::int64_t> {
    return query_int(db.connection(), "SELECT token_expires_at FROM relays");
  });
  ASSERT_TRUE(expiry);
  // The largest unsigned value is cut to the largest signed one. A plain conversion would store
  // -1, an expiry long past, and the token would be checked as expired at the first look after a
  // start.
  EXPECT_EQ(*expiry, std::numeric_limits<std::int64_t>::max());
}

// ---- relayed incoming refusals ---------------------------------------------------------------

// A dialer at the test relay: opens a data connection offering `protocol`, dials `value`, and
// gives the relay's first answer.
std::optional<weftline_protocol::relay::RelayMessage> dial_once(Harness& h, std::span<const std::uint8_t> token,
                                                               std::string protocol,
                                                               const weftline_relay_client::listener::RendezvousValue& value) {
  namespace rc = weftline_relay_client;
  namespace rm = weftline_protocol::relay;
  auto dial = [&]() -> boost::asio::awaitable<std::optional<rm::RelayMessage>> {
    std::vector<std::vector<std::uint8_t>> roots{h.test_relay->ca().der()};
    auto client = rc::connect::RelayClient::create(roots, h.clock);
    rc::connect::RelayTarget target;
    target.url = h.test_relay->url();
    target.token.emplace(token);
    std::vector<std::string> offers{protocol};
    auto opening = rc::connect::open_socket(*client, target, std::move(offers), true);
    auto dialed = co_await std::move(opening);
    if (!dialed) co_return std::nullopt;
    rm::Dial d;
    std::copy(value.bytes().begin(), value.bytes().end(), d.rendezvous.begin());
    const rm::RelayMessage message = d;
    auto sending = rc::connect::send_message(dialed->socket, message);
    if (!co_await std::move(sending)) co_return std::nullopt;
    // Waiting answers are passed over, so the result is the relay's decision on the dial. An empty
    // result means the connection, the send or the receive failed, not that the relay refused. The
    // socket is gone when this returns, so a joined stream ends without a byte written.
    for (;;) {
      auto receiving = rc::connect::recv_message(std::chrono::seconds(25), dialed->socket);
      auto got = co_await std::move(receiving);
      if (!got) co_return std::nullopt;
      if (got->kind() != rm::Kind::Waiting) co_return std::move(*got);
    }
  };
  return weftline_async::block_on(h.rt.executor(), dial());
}

TEST(RelayManager, CrossingAnHourReRegistersWithoutReconnecting) {
  Harness h;
  add_trusted_peer(h, std::string(32, 'q'), 5);
  h.add_relay(h.test_relay->url(), h.test_relay->issue_token());
  h.pass();
  ASSERT_TRUE(eventually([&] { return h.engine->manager->any_connected(); }));
  auto values = [&] {
    std::lock_guard lock(h.engine->manager->entries_mutex());
    // Gives a handle on the list as it stands, taken under the entries mutex. `before` is a
    // reference into it, so `before_list` has to stay in scope while the two lists are compared.
    return h.engine->manager->entries_locked().at(h.key()).rendezvous->borrow();
  };
  const auto before_list = values();
  const auto& before = *before_list;
  ASSERT_EQ(before.size(), 3u);
  // One hour on, the hours go from 499,999, 500,000 and 500,001 to 500,000, 500,001 and 500,002.
  // Two values stay, so a dialer whose clock is slightly off still finds the device across the
  // change.
  h.wall->ms += 3'600'000;
  h.pass();
  const auto after_list = values();
  const auto& after = *after_list;
  ASSERT_EQ(after.size(), 3u);
  std::size_t kept = 0;
  for (const auto& v : after) kept += static_cast<std::size_t>(std::count(before.begin(), before.end(), v));
  EXPECT_EQ(kept, 2u);  // one value out, one in
  EXPECT_TRUE(std::is_sorted(after.begin(), after.end(), [](const auto& x, const auto& y) {
    return std::lexicographical_compare(x.bytes().begin(), x.bytes().end(), y.bytes().begin(), y.bytes().end());
  }));
  // Still the first upgrade: the new list reached the relay over the open connection.
  EXPECT_EQ(h.upgrades().size(), 1u);
  EXPECT_TRUE(h.engine->manager->any_connected());
}

// A listener's registration tells the dial side once per time it is registered after it was
// not; re-registering under new values on the same connection is no return.
TEST(RelayManager, ARegisteredListenerIsReportedBackOnceWhileItStaysRegistered) {
  Harness h;
  std::mutex mutex;
  std::vector<RelayKey> back;
  // Set before the first pass so that the first registration is not missed. It is called from the
  // engine's side, so the list is guarded, and `reported` hands out a copy.
  h.engine->relay_back = [&](const RelayKey& key) {
    std::lock_guard lock(mutex);
    back.push_back(key);
  };
  auto reported = [&] {
    std::lock_guard lock(mutex);
    return back;
  };
  add_trusted_peer(h, std::string(32, 'q'), 5);
  h.add_relay(h.test_relay->url(), h.test_relay->issue_token());
  h.pass();
  ASSERT_TRUE(eventually([&] { return reported().size() == 1; }));
  EXPECT_EQ(reported()[0], h.key());
  h.wall->ms += 3'600'000;  // new values, registered on the same connection
  h.pass();
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  relay::emit_changes(*h.engine);
  EXPECT_EQ(reported().size(), 1u);
  EXPECT_TRUE(h.engine->manager->any_connected());
}

// Relayed streams of one trusted peer, with 64 permits; `handed` counts what reaches the hub.
std::string serve_relayed(Harness& h, std::atomic<int>& handed) {
  h.engine->inbound = std::make_shared<weftline_async::Semaphore>(64);
  // The permit is released as soon as this returns, since nothing keeps it. Permits that tests
  // find missing are therefore held by handlings that have not reached the hub. Call this before
  // the first `pass()`, as the tests do, so that the semaphore is in place when the listener
  // starts.
  h.engine->sessions = [&handed](relay::RelayedStream, weftline_async::SemaphorePermit) { ++handed; };
  std::string peer(32, 'q');
  add_trusted_peer(h, peer, 5);
  return peer;
}

TEST(RelayedIncoming, UnknownProtocolsAndMissingPermitsAreRefusedWithoutASocket) {
  namespace rm = weftline_protocol::relay;
  weftline_relay_testing::RelayOptions passed_on;
  passed_on.extra_protocols = {"weftline.v2", "weftline.v1x"};  // the relay passes them on
  Harness h(&zero_random, passed_on);
  std::atomic<int> handed{0};
  const auto peer = serve_relayed(h, handed);
  const auto token = h.test_relay->issue_token();
  h.add_relay(h.test_relay->url(), token);
  h.pass();
  ASSERT_TRUE(eventually([&] { return h.engine->manager->any_connected(); }));
  const auto own = weftline_crypto::identity::peer_id(h.engine->own_public);
  const auto values = relay::rendezvous_values(own, peer, key_filled(5), relay::hour_of(h.wall->now_ms()));
  auto upgrades_offering = [&](std::string_view protocol) {
    std::size_t n = 0;
    for (const auto& s : h.test_relay->seen()) n += s.protocols == std::optional<std::string>(protocol) ? 1 : 0;
    return n;
  };

  for (const std::string protocol : {"weftline.v2", "weftline.v1x"}) {
    auto answer = dial_once(h, token, protocol, values[1]);
    ASSERT_TRUE(answer) << protocol;
    const auto* report = answer->get<rm::ErrorReport>();
    ASSERT_NE(report, nullptr) << protocol;
    // The relay let the protocol through, so the refusal comes from this device. `weftline.v1x`
    // shows that names are matched whole and not by their beginning.
    EXPECT_EQ(report->reason, rm::RefuseReason::Unsupported);
    EXPECT_EQ(upgrades_offering(protocol), 1u);  // the dialer's own: no accepting socket
  }

  // Every permit held: refused as busy; one released, the next notice is served.
  std::vector<weftline_async::SemaphorePermit> held;
  while (auto p = h.engine->inbound->try_acquire()) held.push_back(std::move(*p));
  auto busy = dial_once(h, token, "weftline.v1", values[1]);
  ASSERT_TRUE(busy);
  ASSERT_NE(busy->get<rm::ErrorReport>(), nullptr);
  EXPECT_EQ(busy->get<rm::ErrorReport>()->reason, rm::RefuseReason::Busy);
  held.pop_back();
  auto served = dial_once(h, token, "weftline.v1", values[1]);
  ASSERT_TRUE(served);
  EXPECT_EQ(served->kind(), rm::Kind::Joined);
  // The dialer never writes its first byte: the handling ends at 15 s and gives its permit back.
  EXPECT_TRUE(eventually([&] {
    h.clock->advance(1s);
    // 63 permits stay in `held`, so 1 is as many as can be free. It drops to 0 while the joined
    // stream waits for its first byte, and comes back when that wait ends.
    return h.engine->inbound->available() == 1;
  }));
  EXPECT_EQ(handed.load(), 0);
}

// A dialer at the test relay that stays: dials `value`, and once joined writes `first` (when
// given) and reads until the other side goes. Gives the relay's last answer kind (0: none).
boost::asio::awaitable<int> staying_dialer(Harness* h, std::vector<std::uint8_t> token, std::array<std::uint8_t, 32> value,
                                           std::optional<std::uint8_t> first) {
  namespace rc = weftline_relay_client;
  namespace rm = weftline_protocol::relay;
  // The token and the value are taken by copy because this runs as a spawned task and may outlive
  // the caller's variables. The harness is passed as a pointer and must outlive the task.
  std::vector<std::vector<std::uint8_t>> roots{h->test_relay->ca().der()};
  auto client = rc::connect::RelayClient::create(roots, h->clock);
  rc::connect::RelayTarget target;
  target.url = h->test_relay->url();
  target.token.emplace(std::span<const std::uint8_t>(token));
  auto opening = rc::connect::open_socket(*client, target, {"weftline.v1"}, true);
  auto dialed = co_await std::move(opening);
  if (!dialed) co_return 0;
  rm::Dial d;
  d.rendezvous = value;
  const rm::RelayMessage message = d;
  auto sending = rc::connect::send_message(dialed->socket, message);
  auto sent = co_await std::move(sending);
  if (!sent) co_return 0;
  int kind = 0;
  for (;;) {
    // An hour is far more than the 15 s or so by which the test moves the clock, so the dialer
    // does not give up first and end the handling from its side.
    auto receiving = rc::connect::recv_message(std::chrono::hours(1), dialed->socket);
    auto got = co_await std::move(receiving);
    if (!got) co_return kind;
    kind = static_cast<int>(got->kind());
    if (got->kind() != rm::Kind::Waiting) break;
  }
  weftline_transport::ByteStream stream(weftline_transport::ws::WsStream::dialing(std::move(dialed->socket)));
  if (first) {
    const std::array<std::byte, 1> byte{std::byte{*first}};
    auto writing = weftline_transport::write_all(stream, byte);
    (void)co_await std::move(writing);
  }
  std::array<std::byte, 64> buf{};
  // Keeps the socket open and reads until the other side closes. So when the task ends after a
  // join, it was the device that dropped the stream.
  for (;;) {
    auto reading = stream.read_some(buf);
    auto got = co_await std::move(reading);
    if (!got || *got == 0) co_return kind;
  }
}

// A relayed handling ends, gives its permit back and hands nothing on when the first byte is
// 1, when the relay answers the accept with anything but 17, or when it does not answer
// within 15 s.
TEST(RelayedIncoming, OddFirstBytesAndAcceptAnswersEndTheHandling) {
  namespace rm = weftline_protocol::relay;
  Harness h;
  std::atomic<int> handed{0};
  const auto peer = serve_relayed(h, handed);
  const auto token = h.test_relay->issue_token();
  // The dialer has a token of its own, so that the script can tell this device's sockets from the
  // dialer's by their bearer.
  const auto dialer_token = h.test_relay->issue_token();
  const auto own_bearer = bearer(token);
  // How the relay answers this device's accepting sockets (its upgrades after the first).
  enum class Answer : std::uint8_t { Faithful, Waiting, Silent };
  std::atomic<Answer> answer{Answer::Faithful};
  std::atomic<int> own_upgrades{0};
  std::atomic<int> accepts_read{0};
  h.test_relay->set_script([&](const weftline_relay_testing::SeenRequest& r) -> std::optional<weftline_relay_testing::Script> {
    // The order of the conditions matters: `fetch_add` is reached only by this device's own
    // upgrades. The first is the listener's and goes through untouched; the ones after it are
    // accepts, answered as `answer` says.
    if (r.target != "/relay/v1" || r.authorization != own_bearer || own_upgrades.fetch_add(1) == 0) return std::nullopt;
    if (answer.load() == Answer::Faithful) return std::nullopt;
    weftline_relay_testing::Script s;
    s.protocol = "weftline.v1";
    const bool waiting = answer.load() == Answer::Waiting;
    // `waiting` is captured by value, so a socket keeps the behaviour it was opened with when the
    // test changes `answer` for the next dial.
    s.run = [&accepts_read, waiting](weftline_relay_testing::ServerSocket& socket) -> boost::asio::awaitable<void> {
      auto accept = co_await socket.read();
      if (!accept) co_return;
      ++accepts_read;
      if (waiting) {
        auto sending = socket.send_binary(rm::RelayMessage(rm::Waiting{0}).encode_zeroizing());
        (void)co_await std::move(sending);
      }
      // Holds the relay's end open until the device closes its own. Were it to close first, the
      // handling would end for that reason and not for the answer or the timeout under test.
      for (;;) {
        auto more = co_await socket.read();
        if (!more) co_return;
      }
    };
    return s;
  });
  h.add_relay(h.test_relay->url(), token);
  h.pass();
  ASSERT_TRUE(eventually([&] { return h.engine->manager->any_connected(); }));
  const auto own = weftline_crypto::identity::peer_id(h.engine->own_public);
  const auto values = relay::rendezvous_values(own, peer, key_filled(5), relay::hour_of(h.wall->now_ms()));
  std::array<std::uint8_t, 32> value{};
  std::copy(values[1].bytes().begin(), values[1].bytes().end(), value.begin());
  const auto dial = [&](std::optional<std::uint8_t> first) {
    return weftline_async::spawn(h.rt.executor(), staying_dialer(&h, dialer_token, value, first));
  };
  const auto permits_back = [&] { return h.engine->inbound->available() == 64; };

  // Joined, then a first byte of 1: the handling drops the stream at once.
  auto pairing_byte = dial(std::uint8_t{1});
  // The join returns only after the device has dropped the stream, as the dialer reads until then.
  // Joined shows that the accept itself went through and that it was the byte that ended it.
  EXPECT_EQ(weftline_async::block_on(h.rt.executor(), pairing_byte.join()).value(), static_cast<int>(rm::Kind::Joined));
  EXPECT_TRUE(eventually(permits_back));

  // The relay answers the accept with WAITING: ended at once.
  answer = Answer::Waiting;
  auto waiting = dial(std::nullopt);
  ASSERT_TRUE(eventually([&] { return accepts_read.load() == 1; }));
  EXPECT_TRUE(eventually(permits_back));

  // No answer: the permit is held until 15 s have passed.
  answer = Answer::Silent;
  auto silent = dial(std::nullopt);
  ASSERT_TRUE(eventually([&] { return accepts_read.load() == 2; }));
  std::this_thread::sleep_for(300ms);  // the accept's answer wait starts as its message is sent
  // 14 s in, the permit must still be out, so 63 are free; the next second makes 15 and it
  // returns. The two steps pin the limit from both sides.
  h.clock->advance(14s);
  std::this_thread::sleep_for(200ms);
  EXPECT_EQ(h.engine->inbound->available(), 63u);
  h.clock->advance(1s);
  EXPECT_TRUE(eventually(permits_back));
  EXPECT_EQ(handed.load(), 0);
  // Neither dialer got past Waiting, so both would go on listening for up to their hour. They are
  // stopped here while the harness they point to still exists.
  waiting.abort();
  silent.abort();
}

}  // namespace
}  // namespace weftline_core::test
