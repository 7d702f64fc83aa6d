// Two devices pairing end to end: each with its own identity, state.db and store, QUIC on
// 127.0.0.1, the inviter's sessions behind a test accept loop, the joiner's race, scripted SAS
// hooks; every pairing deadline on the virtual clock.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <thread>

#include "db_support.hpp"
#include "session_support.hpp"
#include "weftline_async/runtime.hpp"
#include "weftline_async/task.hpp"
#include "weftline_core/pairing/inviter.hpp"
#include "weftline_core/pairing/race.hpp"
#include "weftline_crypto/hash.hpp"
#include "weftline_transport/quic.hpp"

namespace weftline_core::pairing {
namespace {

namespace asio = boost::asio;
namespace quic = weftline_transport::quic;
using R = std::expected<PairingOutcome, PairingError>;
using Kind = PairingError::Kind;

// What one side's SAS hook saw, and how it answers.
struct SasScript {
  std::optional<bool> answer;  // none: the user never decides
  std::mutex mutex;
  std::vector<std::string> shown;
};

asio::awaitable<bool> decide(std::shared_ptr<SasScript> script, SasDetails details,
                             std::shared_ptr<weftline_async::Clock> clock) {
  std::optional<bool> answer;
  {
    std::lock_guard held(script->mutex);
    script->shown.push_back(details.sas);
    answer = script->answer;
  }
  if (!answer) co_await clock->sleep_for(std::chrono::hours(24));
  co_return answer.value_or(false);
}

struct Device {
  test::TempDir dir;
  std::shared_ptr<engine::dbq::SharedStateDb> db;
  Identity identity;
  std::optional<SqlitePairingStore> store;
  std::shared_ptr<SasScript> sas = std::make_shared<SasScript>();

  std::int64_t count(std::string sql) {
    std::int64_t n = 0;
    (void)db->with_db([&](db::StateDb& d) -> db::StateResult<void> {
      n = test::query_int(d.connection(), sql);
      return {};
    });
    return n;
  }
  std::vector<std::uint8_t> rendezvous(const std::string& peer_id) {
    std::vector<std::uint8_t> out;
    (void)db->with_db([&](db::StateDb& d) -> db::StateResult<void> {
      auto st = d.connection().prepare("SELECT relay_rendezvous_key_enc FROM peers WHERE peer_id = ?1");
      EXPECT_TRUE(st->bind(1, std::string_view(peer_id)));
      EXPECT_TRUE(st->step_row());
      auto plain = d.open_sealed("peers", "relay_rendezvous_key_enc", peer_id, st->column_blob_view(0));
      if (plain) out.assign(plain->bytes().begin(), plain->bytes().end());
      return {};
    });
    return out;
  }
};

class PairingEndToEnd : public ::testing::Test {
 protected:
  PairingEndToEnd() {
    clock = std::make_shared<weftline_async::VirtualClock>();
    setup(inviter_dev, 21);
    setup(joiner_dev, 22);
    auto l = quic::QuicListener::bind(rt.executor(), quic::SocketAddr(asio::ip::make_address("127.0.0.1"), 0));
    listener.emplace(std::move(*l));
    address = listener->local_addr().value();
  }
  // Lets every task end on its own before the run time stops: the links' drains run out on
  // the virtual clock, a dropped QUIC stream's closing wait (2 s, real time) passes.
  void TearDown() override {
    if (acceptor.valid()) acceptor.abort();
    for (int i = 0; i < 22; ++i) {
      clock->advance(std::chrono::seconds(3));
      std::this_thread::sleep_for(std::chrono::milliseconds(100));
    }
    weftline_async::block_on(rt.executor(), listener->close());
    rt.stop();
  }

  void setup(Device& d, std::uint8_t fill) {
    d.identity = std::make_shared<const weftline_crypto::identity::StaticKeypair>(test::keypair(fill));
    d.db = std::make_shared<engine::dbq::SharedStateDb>(test::open_db(d.dir, fill));
    d.store.emplace(rt.blocking_executor(), d.db);
  }
  LinkClocks clocks() const {
    return LinkClocks{clock, [] { return std::chrono::system_clock::time_point(std::chrono::hours(500'000)); }};
  }
  MachineConfig info(std::string name) const {
    MachineConfig c;
    c.platform = 1;
    c.name = std::move(name);
    c.descriptor = "test";
    return c;
  }
  static SasHook hook_of(std::shared_ptr<SasScript> s, std::shared_ptr<weftline_async::Clock> c) {
    return [s, c](SasDetails d) { return decide(s, std::move(d), c); };
  }

  std::shared_ptr<Inviter> make_invitation(std::uint8_t cap_fill = 9) {
    std::array<std::uint8_t, 16> cap{};
    cap.fill(cap_fill);
    InviterConfig cfg{.local_info = info("Inviter"),
                      .identity = inviter_dev.identity,
                      .capability = Secret<16>(cap),
                      .expiry = clock->now() + std::chrono::seconds(180),
                      .store = *inviter_dev.store,
                      .clocks = clocks(),
                      .link_limits = {},
                      .handshake_limits = {},
                      .exchange_limits = {},
                      .admission_limits = {}};
    return std::make_shared<Inviter>(std::move(cfg));
  }

  // Every accepted stream becomes an inviter session; its result goes to `results`.
  static asio::awaitable<void> accept_loop(quic::QuicListener* l, std::shared_ptr<Inviter> inv, SasHook hook,
                                           std::shared_ptr<weftline_async::VirtualClock> clock,
                                           weftline_async::Sender<R> results) {
    for (;;) {
      auto incoming = co_await l->accept();
      if (!incoming) co_return;
      const auto source = incoming->remote_addr().address();
      auto s = co_await quic::accept_stream(std::move(*incoming));
      if (!s) continue;
      auto ex = co_await asio::this_coro::executor;
      weftline_async::spawn(ex, [](std::shared_ptr<Inviter> i, ByteStream st, IpAddress src, SasHook h, Instant start,
                                   weftline_async::Sender<R> out) -> asio::awaitable<void> {
        auto consumed = std::make_shared<std::atomic<bool>>(false);
        inviter::SessionHooks hooks{std::move(h), [] {}, consumed.get()};
        auto r = co_await inviter::serve(i, std::move(st), std::nullopt, start, src, std::move(hooks));
        (void)out.try_send(std::move(r));
      }(inv, ByteStream(std::move(*s)), source, hook, clock->now(), results));
    }
  }

  weftline_protocol::uri::PairingUri link_for(const Inviter& inv) const {
    weftline_protocol::uri::PairingUri link;
    link.pk = inviter_dev.identity->public_key();
    link.cap = inv.config().capability.clone();
    link.name = "Inviter";
    std::array<std::uint8_t, 4> lo{127, 0, 0, 1};
    link.addrs.push_back(weftline_protocol::uri::SocketAddress::v4(lo, address.port()));
    link.platform = 3;
    return link;
  }

  static asio::awaitable<race::RaceResult> join(std::shared_ptr<const joiner::JoinParts> parts,
                                                std::vector<race::Address> candidates,
                                                std::shared_ptr<weftline_async::Clock> clock) {
    auto claim = std::make_shared<race::ClaimRecord>();
    auto slots = std::make_shared<std::atomic<std::uint32_t>>(0);
    struct Yes final : joiner::BindingGate {
      bool take() override { return true; }
    };
    auto engine_gate = std::make_shared<Yes>();
    race::Starters starters;
    starters.direct = [parts, engine_gate, claim, slots](std::uint64_t n, std::size_t i, race::Address a) {
      return race::direct_attempt(n, i, a, parts, engine_gate, claim, slots);
    };
    co_return co_await race::run(std::move(candidates), std::move(starters), claim, slots, std::move(clock));
  }

  // Runs one pairing: the accept loop serves `inv`; the joiner joins with `link`.
  std::pair<race::RaceResult, R> pair(std::shared_ptr<Inviter> inv, weftline_protocol::uri::PairingUri link) {
    auto [tx, rx] = weftline_async::unbounded_channel<R>();
    acceptor = weftline_async::spawn(rt.executor(), accept_loop(&*listener, inv, hook_of(inviter_dev.sas, clock), clock, tx));
    auto parts = std::make_shared<joiner::JoinParts>(joiner::JoinParts{.link = std::move(link),
                                                                       .own_info = info("Joiner"),
                                                                       .identity = joiner_dev.identity,
                                                                       .store = *joiner_dev.store,
                                                                       .sas = hook_of(joiner_dev.sas, clock),
                                                                       .clocks = clocks(),
                                                                       .link_limits = {},
                                                                       .handshake_limits = {},
                                                                       .exchange_limits = {}});
    auto joined = weftline_async::block_on(rt.executor(), join(parts, {address}, clock));
    auto served = weftline_async::block_on(rt.executor(), [](weftline_async::Receiver<R> r) -> asio::awaitable<R> {
      auto got = co_await r.recv();
      co_return std::move(*got);
    }(std::move(rx)));
    return {std::move(joined), std::move(served)};
  }

  weftline_async::Runtime rt{{.workers = 2}};
  std::shared_ptr<weftline_async::VirtualClock> clock;
  Device inviter_dev;
  Device joiner_dev;
  std::optional<quic::QuicListener> listener;
  quic::SocketAddr address;
  weftline_async::TaskHandle<void> acceptor;
};

TEST_F(PairingEndToEnd, BothAcceptAndEachStoresTheOtherAsTrusted) {
  inviter_dev.sas->answer = true;
  joiner_dev.sas->answer = true;
  auto inv = make_invitation();
  auto [joined, served] = pair(inv, link_for(*inv));
  ASSERT_TRUE(joined.outcome) << joined.outcome.error().message();
  ASSERT_TRUE(served) << served.error().message();
  ASSERT_EQ(inviter_dev.sas->shown.size(), 1u);
  ASSERT_EQ(joiner_dev.sas->shown.size(), 1u);
  EXPECT_EQ(inviter_dev.sas->shown[0], joiner_dev.sas->shown[0]);
  EXPECT_EQ(inviter_dev.sas->shown[0].size(), 6u);

  const auto& [joiner_view, used_address] = *joined.outcome;
  EXPECT_EQ(joiner_view.peer_id, weftline_crypto::identity::peer_id(inviter_dev.identity->public_key()));
  EXPECT_EQ(served->peer_id, weftline_crypto::identity::peer_id(joiner_dev.identity->public_key()));
  EXPECT_EQ(served->display_name, "Joiner");
  EXPECT_EQ(joiner_view.display_name, "Inviter");
  EXPECT_EQ(used_address, address);

  EXPECT_EQ(inviter_dev.count("SELECT count(*) FROM peers WHERE status = 'trusted'"), 1);
  EXPECT_EQ(joiner_dev.count("SELECT count(*) FROM peers WHERE status = 'trusted' AND platform = 3"), 1);
  EXPECT_EQ(joiner_dev.count(fmt::format("SELECT count(*) FROM peer_addresses WHERE source = 'pairing' AND "
                                         "address = '127.0.0.1:{}'", address.port())),
            1);
  EXPECT_EQ(inviter_dev.count("SELECT count(*) FROM peer_addresses"), 0);
  const auto a = inviter_dev.rendezvous(served->peer_id);
  EXPECT_EQ(a.size(), 32u);
  EXPECT_EQ(a, joiner_dev.rendezvous(joiner_view.peer_id));
  EXPECT_FALSE(inv->is_open() && inv->consume());  // spent

  // The next pairing shows other digits.
  auto second = make_invitation(10);
  inviter_dev.sas->shown.clear();
  acceptor.abort();
  auto again = pair(second, link_for(*second));
  ASSERT_TRUE(again.first.outcome);
  EXPECT_EQ(inviter_dev.sas->shown.at(0), joiner_dev.sas->shown.at(1));
  EXPECT_NE(joiner_dev.sas->shown.at(1), joiner_dev.sas->shown.at(0));  // fresh nonces: other digits
}

TEST_F(PairingEndToEnd, NoTrustWithoutBothConfirmations) {
  struct Case {
    const char* name;
    std::optional<bool> inviter_answer;
    std::optional<bool> joiner_answer;
    bool wrong_capability;
    PairingError::Kind joiner_kind;
    PairingError::Kind inviter_kind;
    std::optional<std::uint32_t> code;  // the joiner's and the inviter's code
  };
  const Case cases[] = {
      {"inviter rejects", false, true, false, PairingError::Kind::SasRejectedByPeer,
       PairingError::Kind::SasRejectedLocally, 114},
      {"joiner rejects", true, false, false, PairingError::Kind::SasRejectedLocally,
       PairingError::Kind::SasRejectedByPeer, 114},
      {"wrong capability", true, true, true, PairingError::Kind::PeerEnded, PairingError::Kind::Aborted, 112},
  };
  std::uint8_t fill = 30;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    inviter_dev.sas->answer = c.inviter_answer;
    joiner_dev.sas->answer = c.joiner_answer;
    auto inv = make_invitation(fill++);
    auto link = link_for(*inv);
    if (c.wrong_capability) link.cap.mutable_bytes()[0] ^= 0xff;
    if (acceptor.valid()) acceptor.abort();
    auto [joined, served] = pair(inv, std::move(link));
    ASSERT_FALSE(joined.outcome);
    ASSERT_FALSE(served);
    EXPECT_EQ(joined.outcome.error().kind(), c.joiner_kind) << joined.outcome.error().message();
    EXPECT_EQ(served.error().kind(), c.inviter_kind) << served.error().message();
    EXPECT_EQ(static_cast<std::uint32_t>(*joined.outcome.error().code()), *c.code);
    EXPECT_EQ(static_cast<std::uint32_t>(*served.error().code()), *c.code);
    EXPECT_EQ(inviter_dev.count("SELECT count(*) FROM peers"), 0);
    EXPECT_EQ(joiner_dev.count("SELECT count(*) FROM peers"), 0);
    if (c.wrong_capability) {
      EXPECT_TRUE(inv->is_open());
    }
  }
}


TEST_F(PairingEndToEnd, AUserWhoNeverDecidesEndsBothSidesWithSeven) {
  inviter_dev.sas->answer = std::nullopt;
  joiner_dev.sas->answer = true;
  auto inv = make_invitation(60);
  std::thread advancer([this] {
    auto both_shown = [this] {
      std::scoped_lock held(inviter_dev.sas->mutex, joiner_dev.sas->mutex);
      return !inviter_dev.sas->shown.empty() && !joiner_dev.sas->shown.empty();
    };
    for (int i = 0; i < 1000 && !both_shown(); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    // In steps, so that keep-alives keep both sessions alive until the decision deadline.
    for (int i = 0; i < 125; ++i) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      clock->advance(std::chrono::seconds(1));
    }
  });
  auto [joined, served] = pair(inv, link_for(*inv));
  advancer.join();
  ASSERT_FALSE(served);
  EXPECT_EQ(served.error().kind(), Kind::TimedOut);
  ASSERT_FALSE(joined.outcome);
  // Both deadlines fall on the same virtual instant: the joiner hears the inviter's close 7 or
  // times out itself; either way its code is 7.
  EXPECT_EQ(static_cast<std::uint32_t>(*joined.outcome.error().code()), 7u) << joined.outcome.error().message();
  EXPECT_EQ(inviter_dev.count("SELECT count(*) FROM peers"), 0);
  EXPECT_EQ(joiner_dev.count("SELECT count(*) FROM peers"), 0);
}

}  // namespace
}  // namespace weftline_core::pairing
