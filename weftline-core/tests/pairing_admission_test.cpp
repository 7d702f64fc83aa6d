// Invitation admission and the join race, on the virtual clock.
#include <gtest/gtest.h>

#include "db_support.hpp"
#include "session_support.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"
#include "weftline_core/pairing/inviter.hpp"
#include "weftline_core/pairing/race.hpp"

namespace weftline_core::pairing {
namespace {

namespace asio = boost::asio;
using namespace std::chrono_literals;
using Kind = PairingError::Kind;

class Admission : public ::testing::Test {
 protected:
  Admission() : clock(std::make_shared<weftline_async::VirtualClock>()) {
    auto db = std::make_shared<db::dbq::SharedStateDb>(test::open_db(dir));
    InviterConfig cfg{.local_info = {},
                      .identity = std::make_shared<const weftline_crypto::identity::StaticKeypair>(test::keypair(7)),
                      .capability = Secret<16>(),
                      .expiry = clock->now() + 180s,
                      .store = SqlitePairingStore(rt.blocking_executor(), db),
                      .clocks = LinkClocks{clock},
                      .link_limits = {},
                      .handshake_limits = {},
                      .exchange_limits = {},
                      .admission_limits = {}};
    inv = std::make_shared<Inviter>(std::move(cfg));
  }
  static IpAddress ip(const char* text) { return boost::asio::ip::make_address(text); }

  test::TempDir dir;
  weftline_async::Runtime rt{{.workers = 1}};
  std::shared_ptr<weftline_async::VirtualClock> clock;
  std::shared_ptr<Inviter> inv;
};

TEST_F(Admission, InvalidProofsSessionsAndSourcelessSessions) {
  const auto a = ip("10.0.0.5");
  // Three invalid proofs within 60 s refuse the source; a record exactly 60 s old is stale.
  inv->note_invalid_proof(a);
  clock->advance(1s);
  inv->note_invalid_proof(a);
  inv->note_invalid_proof(a);
  EXPECT_EQ(inv->admit(a).error().kind(), Kind::TooManyInvalidProofs);
  EXPECT_TRUE(inv->admit(ip("::ffff:10.0.0.5")));  // the mapped form is another source
  clock->advance(59s);  // the first record is now exactly 60 s old
  EXPECT_TRUE(inv->admit(a));
  inv->note_invalid_proof(std::nullopt);  // relayed: never recorded

  // Four counted sessions at most; sourceless ones are never counted; a released slot counts no more.
  std::vector<inviter::Admission> held;
  for (int i = 0; i < 4; ++i) held.push_back(std::move(*inv->admit(ip("192.168.1.9"))));
  EXPECT_EQ(inv->admit(ip("192.168.1.10")).error().kind(), Kind::TooManySessions);
  auto relayed = inv->admit(std::nullopt);
  ASSERT_TRUE(relayed);
  EXPECT_FALSE(relayed->slot.counted());
  held[0].slot.release();
  held[0].slot.release();  // harmless again
  EXPECT_TRUE(inv->admit(ip("192.168.1.10")));  // dropped at once: its slot comes back
  EXPECT_TRUE(inv->admit(ip("192.168.1.11")));
}

TEST_F(Admission, ConsumeCancelAndTheInstantOfExpiry) {
  auto before = inv->admit(std::nullopt);
  ASSERT_TRUE(before);
  EXPECT_FALSE(before->consumed_at_admission);
  ASSERT_TRUE(inv->consume());
  EXPECT_EQ(inv->consume().error().kind(), Kind::CapabilityConsumed);
  inv->cancel();  // consumed stays consumed
  EXPECT_TRUE(inv->is_open());
  auto after = inv->admit(std::nullopt);
  ASSERT_TRUE(after);
  EXPECT_TRUE(after->consumed_at_admission);
  // The receiver subscribed before the consume saw it; the later one waits for the next change.
  EXPECT_TRUE(weftline_async::block_on(rt.executor(), before->closed.changed()));

  clock->advance(180s);  // the instant of expiry counts as expired
  EXPECT_FALSE(inv->is_open());
  EXPECT_EQ(inv->admit(std::nullopt).error().kind(), Kind::CapabilityExpired);
}

TEST_F(Admission, CancelClosesAnOpenInvitation) {
  ASSERT_TRUE(inv->admit(std::nullopt));
  inv->cancel();
  EXPECT_FALSE(inv->is_open());
  EXPECT_EQ(inv->admit(std::nullopt).error().kind(), Kind::Cancelled);
  EXPECT_EQ(inv->consume().error().kind(), Kind::Cancelled);
}

// ---- the race ----

struct RaceScript {
  std::mutex mutex;
  std::vector<std::pair<std::string, std::chrono::milliseconds>> started;  // "d0", "d1", "relay"
};

asio::awaitable<race::End> scripted(std::shared_ptr<RaceScript> script, std::string name,
                                    std::shared_ptr<weftline_async::Clock> clock, std::chrono::milliseconds fail_after,
                                    std::shared_ptr<race::ClaimRecord> claim, std::uint64_t number, bool claims) {
  const auto t0 = clock->now();
  {
    std::lock_guard held(script->mutex);
    script->started.emplace_back(name, std::chrono::duration_cast<std::chrono::milliseconds>(t0.time_since_epoch()));
  }
  co_await clock->sleep_for(fail_after);
  if (claims) {
    struct Yes final : joiner::BindingGate {
      bool take() override { return true; }
    };
    race::AttemptGate gate(claim, std::make_shared<Yes>(), number);
    EXPECT_TRUE(gate.take());
    co_await clock->sleep_for(1s);
    co_return race::End::fail_with(PairingError::sas_rejected_by_peer());
  }
  co_return race::End::failed(name == "relay" ? std::uint8_t{5} : race::kNoRelayClass);
}

TEST(JoinRace, SpacingRelayDelayEarlyFailureAndClaim) {
  weftline_async::Runtime rt{{.workers = 1}};
  auto clock = std::make_shared<weftline_async::VirtualClock>();
  const std::vector<race::Address> three = {{boost::asio::ip::make_address("10.0.0.1"), 1},
                                            {boost::asio::ip::make_address("10.0.0.2"), 1},
                                            {boost::asio::ip::make_address("10.0.0.3"), 1}};
  auto run_race = [&](std::vector<race::Address> candidates, bool relay, std::chrono::milliseconds direct_fail,
                      std::optional<std::uint64_t> claimer) {
    auto script = std::make_shared<RaceScript>();
    auto claim = std::make_shared<race::ClaimRecord>();
    race::Starters starters;
    starters.direct = [=](std::uint64_t n, std::size_t i, race::Address) {
      return scripted(script, "d" + std::to_string(i), clock, direct_fail, claim, n, claimer == n);
    };
    if (relay) {
      starters.relay = [=](std::uint64_t n) { return scripted(script, "relay", clock, 3s, claim, n, false); };
    }
    auto task = weftline_async::spawn(rt.executor(), race::run(candidates, starters, claim,
                                                               std::make_shared<std::atomic<std::uint32_t>>(0), clock));
    // Time moves only once the race and its attempts are all waiting again: the count of
    // sleepers has held still for a while, and is not zero (a race not yet begun has none;
    // a loaded machine must not skip a start).
    auto settle = [&] {
      auto last = clock->sleepers();
      for (int still = 0, tries = 0; still < 4 && !task.is_finished() && tries < 2000; ++tries) {
        std::this_thread::sleep_for(5ms);
        const auto now = clock->sleepers();
        still = now == last && now > 0 ? still + 1 : 0;
        last = now;
      }
    };
    for (int i = 0; i < 400 && !task.is_finished(); ++i) {
      settle();
      clock->advance(50ms);
    }
    auto result = weftline_async::block_on(rt.executor(), task.join()).value();
    auto starts = script->started;  // relative to the first start
    for (auto& st : starts) st.second -= script->started.front().second;
    return std::pair(std::move(result), starts);
  };
  using Starts = std::vector<std::pair<std::string, std::chrono::milliseconds>>;

  // Nobody answers quickly: 0, 250 and 500 ms, the relay 1,500 ms after the first.
  auto [slow, slow_starts] = run_race(three, true, 5s, std::nullopt);
  EXPECT_EQ(slow_starts, (Starts{{"d0", 0ms}, {"d1", 250ms}, {"d2", 500ms}, {"relay", 1500ms}}));
  EXPECT_EQ(slow.outcome.error().kind(), Kind::NoAuthenticatedAnswer);
  EXPECT_EQ(slow.relay_class, 5);  // the relay's class is kept

  // An early failure starts the next direct attempt at once; without a relay nothing is left.
  auto [early, early_starts] = run_race(three, false, 100ms, std::nullopt);
  EXPECT_EQ(early_starts, (Starts{{"d0", 0ms}, {"d1", 100ms}, {"d2", 200ms}}));
  EXPECT_EQ(early.relay_class, race::kNoRelayClass);

  // No usable address: the relay at once.
  auto [relay_only, relay_starts] = run_race({}, true, 5s, std::nullopt);
  ASSERT_EQ(relay_starts.size(), 1u);
  EXPECT_EQ(relay_starts[0].first, "relay");

  // A claim drops the others and starts nothing more; the claimed attempt's error ends the race.
  auto [claimed, claimed_starts] = run_race(three, true, 300ms, std::uint64_t{0});
  EXPECT_EQ(claimed.outcome.error().kind(), Kind::SasRejectedByPeer);
  EXPECT_EQ(claimed_starts.size(), 2u);  // d0 at 0, d1 at 250; the claim at 300 stops the rest
}

// An attempt that claims the pairing and fails in the same step, with nothing between that
// suspends (the browser kind's host ledger allows it): the race, waiting meanwhile, finds both
// the claim and the end ready and may take the end first; it must still end as interrupted
// instead of waiting for the claimed attempt's end a second time. Which ready branch the
// race's wait takes is random, so the race runs many times.
TEST(JoinRace, AnAttemptThatClaimsAndFailsAtOnceEndsTheRaceAsInterrupted) {
  weftline_async::Runtime rt{{.workers = 1}};  // the attempt ends before the race looks again
  auto clock = std::make_shared<weftline_async::VirtualClock>();
  const std::vector<race::Address> two = {{boost::asio::ip::make_address("10.0.0.1"), 1},
                                          {boost::asio::ip::make_address("10.0.0.2"), 1}};
  for (int round = 0; round < 24; ++round) {
    auto claim = std::make_shared<race::ClaimRecord>();
    auto starts = std::make_shared<std::atomic<int>>(0);
    race::Starters starters;
    starters.direct = [=](std::uint64_t n, std::size_t, race::Address) -> asio::awaitable<race::End> {
      return [](std::shared_ptr<race::ClaimRecord> record, std::uint64_t number, std::shared_ptr<std::atomic<int>> started,
                std::shared_ptr<weftline_async::VirtualClock> clk) -> asio::awaitable<race::End> {
        ++*started;
        co_await clk->sleep_for(100ms);  // the race waits meanwhile
        struct Yes final : joiner::BindingGate {
          bool take() override { return true; }
        };
        race::AttemptGate gate(record, std::make_shared<Yes>(), number);
        EXPECT_TRUE(gate.take());
        co_return race::End::failed();
      }(claim, n, starts, clock);
    };
    auto task = weftline_async::spawn(
        rt.executor(), race::run(two, starters, claim, std::make_shared<std::atomic<std::uint32_t>>(0), clock));
    // The race's timer for the next start (250 ms) and the attempt's sleep.
    ASSERT_TRUE(clock->wait_for_sleepers(2));
    clock->advance(100ms);
    bool ended = false;
    for (int i = 0; i < 1000 && !ended; ++i) {
      ended = task.is_finished();
      if (!ended) std::this_thread::sleep_for(5ms);
    }
    if (!ended) task.abort();
    auto result = weftline_async::block_on(rt.executor(), task.join());
    ASSERT_TRUE(ended) << "round " << round << ": the race still waits for the claimed attempt";
    ASSERT_TRUE(result);
    EXPECT_EQ(result->outcome.error().kind(), Kind::Interrupted) << "round " << round;
    EXPECT_EQ(starts->load(), 1);  // nothing starts after the claim
  }
}

TEST(JoinClaim, ARefusedEngineGateLeavesItOpenAndAClaimedOneAsksItNoMore) {
  struct EngineGate final : joiner::BindingGate {
    bool take() override {
      ++asked;
      return answer;
    }
    bool answer = false;
    int asked = 0;
  };
  auto engine = std::make_shared<EngineGate>();
  auto record = std::make_shared<race::ClaimRecord>();
  const auto take = [&](std::uint64_t number) { return race::AttemptGate(record, engine, number).take(); };
  const auto claimed = [&] {
    std::lock_guard held(record->mutex);
    return std::pair(record->claimed, record->winner);
  };
  // The engine's gate refuses (the join was cancelled, or has left dialing): nothing is
  // claimed, and the next attempt asks it again.
  EXPECT_FALSE(take(0));
  EXPECT_FALSE(take(1));
  EXPECT_EQ(engine->asked, 2);
  EXPECT_FALSE(claimed().first);
  // Once it grants, the first attempt to ask wins; a later claimant is refused without asking it.
  engine->answer = true;
  EXPECT_TRUE(take(2));
  EXPECT_FALSE(take(3));
  EXPECT_EQ(engine->asked, 3);
  EXPECT_EQ(claimed(), std::pair(true, std::uint64_t{2}));
}

TEST(JoinRace, ConnectDeadlineByAddress) {
  const race::RaceLimits limits;
  auto at = [&](const char* text) { return race::connect_deadline({boost::asio::ip::make_address(text), 1}, limits); };
  for (const char* p : {"10.1.2.3", "100.64.0.1", "100.127.255.1", "172.16.0.1", "172.31.9.9", "192.168.0.1", "fd00::1"}) {
    EXPECT_EQ(at(p), 3s) << p;
  }
  for (const char* p : {"127.0.0.1", "100.128.0.1", "172.32.0.1", "8.8.8.8", "fe80::1", "2001:db8::1"}) {
    EXPECT_EQ(at(p), 10s) << p;
  }
}

}  // namespace
}  // namespace weftline_core::pairing
